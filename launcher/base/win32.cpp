/*
 * Converts text between UTF-8 and UTF-16 in two passes: a first call to the system's converter
 * measures, a second fills a string of that size. Paths, arguments and system error texts go
 * through these same converters. Buffers the system allocates for arguments and error texts are
 * copied, then released with LocalFree.
 */
#include "base/win32.h"
// base/win32.h first: shellapi.h uses the types of windows.h.
#include <shellapi.h>

#include <climits>
#include <filesystem>

#include "base/utf8_path.h"

namespace quorvane {

namespace {

// The system's converters take int lengths; texts beyond that are cut to what fits, which no
// path or argument of the launcher comes near.
int clampedSize(size_t size) {
  return size > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
}

std::optional<std::wstring> toWide(std::string_view text, DWORD flags) {
  // The converter fails on a zero length, so empty text is answered first; otherwise widenExact
  // would take it for invalid UTF-8.
  if (text.empty()) return std::wstring();
  const int inSize = clampedSize(text.size());
  const int size = MultiByteToWideChar(CP_UTF8, flags, text.data(), inSize, nullptr, 0);
  if (size <= 0) return std::nullopt;
  std::wstring out(static_cast<size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, flags, text.data(), inSize, out.data(), size);
  return out;
}

}  // namespace

std::wstring widen(std::string_view text) {
  return toWide(text, 0).value_or(std::wstring());
}

std::optional<std::wstring> widenExact(std::string_view text) {
  return toWide(text, MB_ERR_INVALID_CHARS);
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int inSize = clampedSize(text.size());
  // With an explicit input length no terminating null is counted, so the size is exactly that of
  // the string.
  const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), inSize, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), inSize, out.data(), size, nullptr, nullptr);
  return out;
}

std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(widen(text));
}

std::string utf8FromPath(const std::filesystem::path& path) {
  return narrow(path.native());
}

std::string utf8GenericPath(const std::filesystem::path& path) {
  return narrow(path.generic_wstring());
}

std::vector<std::string> utf8Arguments() {
  int count = 0;
  LPWSTR* args = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> out;
  if (args == nullptr) return out;
  out.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) out.push_back(narrow(args[i]));
  LocalFree(args);
  return out;
}

// "<what>: <the system's text for the GetLastError() code>".
Error windowsError(std::string_view what, DWORD code) {
  wchar_t* text = nullptr;
  // With FORMAT_MESSAGE_ALLOCATE_BUFFER the system stores the address of its own buffer in text,
  // hence the cast. IGNORE_INSERTS leaves placeholders such as %1 alone, as no arguments are
  // passed.
  DWORD length =
      FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message(text != nullptr ? text : L"", length);
  if (text != nullptr) LocalFree(text);
  // System texts usually end in a line break, which would split the error's text.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  // A code without a system text still shows its number, as in "<what>: error 5".
  if (message.empty()) message = L"error " + std::to_wstring(code);
  return {ErrorKind::other, std::string(what) + ": " + narrow(message)};
}

}  // namespace quorvane
