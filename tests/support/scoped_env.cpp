#include "support/scoped_env.h"

#include <cstdlib>

#ifdef _WIN32
#include "base/win32.h"
#endif

namespace quorvane::testing {

namespace {
#ifdef _WIN32
// _wputenv_s changes the C runtime's copy and the system's (GetEnvironmentVariableW), in UTF-16
// so that a value such as a folder with "ñ" arrives whole; an empty value removes the variable.
void apply(const std::string& name, const std::optional<std::string>& value) {
  (void)_wputenv_s(widen(name).c_str(), value ? widen(*value).c_str() : L"");
}
#else
void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
#endif
}  // namespace

void ScopedEnv::set(const std::string& name, const std::optional<std::string>& value) {
  if (!saved_.contains(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old != nullptr ? std::optional<std::string>(old) : std::nullopt;
  }
  apply(name, value);
}

ScopedEnv::~ScopedEnv() {
  for (const auto& [name, value] : saved_) apply(name, value);
}

}  // namespace quorvane::testing
