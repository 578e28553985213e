#include "support/scoped_env.h"

#include <cstdlib>

namespace quorvane::testing {

namespace {
void apply(const std::string& name, const std::optional<std::string>& value) {
  if (value) {
    ::setenv(name.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name.c_str());
  }
}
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
