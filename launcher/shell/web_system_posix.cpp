/*
 * Supplies the web shell's random token, one-time environment values and orderly end on POSIX
 * systems; the end callback runs on an ordinary thread, not inside a signal handler.
 */
#include <openssl/rand.h>
#include <signal.h>

#include <cstdlib>
#include <string_view>

#include "base/digest.h"
#include "base/log.h"
#include "base/signals.h"
#include "shell/web_system.h"

namespace quorvane {

std::string randomToken() {
  unsigned char bytes[32];
  if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
  return toHex(std::string_view(reinterpret_cast<const char*>(bytes), sizeof bytes));
}

std::jthread watchEndRequests(std::function<void()> end) {
  // Blocked in every thread (main blocks them first), so only this one takes them.
  const sigset_t signals = blockEndSignals();
  return std::jthread([signals, end = std::move(end)](const std::stop_token& stop) {
    // A stop request does not wake sigtimedwait, so the 200 ms limit bounds how long joining this
    // thread waits. A timeout returns -1, which matches neither signal.
    timespec step{0, 200'000'000};
    while (!stop.stop_requested()) {
      int sig = sigtimedwait(&signals, nullptr, &step);
      if (sig == SIGINT || sig == SIGTERM) {
        logf("web: señal %d, cerrando", sig);
        end();
        return;
      }
    }
  });
}

std::optional<std::string> takeEnvironmentVariable(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  // Copied before unsetenv, since getenv's pointer refers to the environment itself.
  std::string text(value);
  ::unsetenv(name);
  return text;
}

}  // namespace quorvane
