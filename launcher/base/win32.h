// The one boundary between the launcher's UTF-8 text and the UTF-16 of the Windows API, with the
// system's error texts and an owner for kernel handles. Windows builds only.
//
// Every text handed to a "W" function of the system, and every text it hands back, goes through
// widen and narrow here. Never the ANSI ("A") functions, nor std::filesystem's own conversion of a
// char string: on mingw that reads each byte as one character, so "ñ" in UTF-8 would become "Ã±".
#pragma once

#ifndef _WIN32_WINNT
#define _WIN32_WINNT 0x0A00
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quorvane {

// UTF-8 to UTF-16 and back; never through the ANSI code page. What is not valid in the source
// (a stray byte, an unpaired surrogate) becomes U+FFFD, as the system's own conversions do.
[[nodiscard]] std::wstring widen(std::string_view text);
[[nodiscard]] std::string narrow(std::wstring_view text);
// The same, but none when the text is not valid UTF-8: for names that must reach the system
// exactly as given (a file name with a stray byte must not become another, existing name).
[[nodiscard]] std::optional<std::wstring> widenExact(std::string_view text);

// "<what>: <the system's text for the GetLastError() code>".
[[nodiscard]] Error windowsError(std::string_view what, DWORD code);

// Closes a kernel handle when it goes out of scope.
class Handle {
 public:
  explicit Handle(HANDLE h = nullptr) : h_(h) {}
  ~Handle() {
    if (h_ != nullptr && h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  [[nodiscard]] HANDLE get() const { return h_; }

 private:
  HANDLE h_;
};

}  // namespace quorvane
