#include "base/win32.h"
// base/win32.h first: bcrypt.h uses the types of windows.h.
#include <bcrypt.h>

#include <atomic>
#include <cstdlib>
#include <string_view>

#include "base/digest.h"
#include "base/log.h"
#include "shell/web_system.h"

namespace quorvane {

std::string randomToken() {
  unsigned char bytes[32];
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, sizeof bytes, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return {};
  return toHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

namespace {

// The console's handler runs on a thread the system starts; it only raises this flag, which the
// watching thread polls, so that the shutdown runs on a thread the shell owns and joins.
std::atomic<bool> endRequested{false};

BOOL WINAPI onConsoleEvent(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT && event != CTRL_CLOSE_EVENT) return FALSE;
  endRequested.store(true);
  return TRUE;
}

}  // namespace

std::jthread watchEndRequests(std::function<void()> end) {
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  return std::jthread([end = std::move(end)](const std::stop_token& stop) {
    while (!stop.stop_requested()) {
      if (endRequested.exchange(false)) {
        logf("web: el usuario pidió cerrar, cerrando");
        end();
        break;
      }
      Sleep(200);
    }
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
  });
}

std::optional<std::string> takeEnvironmentVariable(const char* name) {
  const std::wstring wide = widen(name);
  DWORD size = GetEnvironmentVariableW(wide.c_str(), nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(wide.c_str(), value.data(), size);
  if (got == 0 || got >= size) return std::nullopt;
  value.resize(got);
  // The programs started later (the games) take the system's block; the C runtime keeps a copy
  // of its own, cleared as well.
  SetEnvironmentVariableW(wide.c_str(), nullptr);
  _wputenv_s(wide.c_str(), L"");
  return narrow(value);
}

}  // namespace quorvane
