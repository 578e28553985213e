#include "shell/start_environment.h"

#include <cstdlib>
#include <filesystem>
#include <system_error>

namespace quorvane {

namespace {

// The first render node, as WebKit would find it; a path that is no device where there is none
// (a virtual display): WebKit then takes it as the answer instead of asking EGL, and the page,
// painted without compositing, never opens it.
std::string renderNode() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/dev/dri", ec)) {
    if (entry.path().filename().string().starts_with("renderD")) return entry.path().string();
  }
  return "/dev/null";
}

}  // namespace

StartEnvironment::StartEnvironment(const Variables& variables) {
  for (const auto& [name, value] : variables) {
    if (std::getenv(name.c_str()) != nullptr) continue;
    if (setenv(name.c_str(), value.c_str(), 0) == 0) set_.push_back(name);
  }
}

StartEnvironment::~StartEnvironment() {
  end();
}

StartEnvironment::StartEnvironment(StartEnvironment&& other) noexcept : set_(std::move(other.set_)) {
  other.set_.clear();
}

StartEnvironment& StartEnvironment::operator=(StartEnvironment&& other) noexcept {
  if (this != &other) {
    end();
    set_ = std::move(other.set_);
    other.set_.clear();
  }
  return *this;
}

// Other threads exist by now (GLib's, WebKit's). glibc's unsetenv moves the later entries of the
// environment down in place and frees nothing, so a getenv running beside it reads only valid
// entries; it could at worst miss one that moved, which none of those threads asks for then.
void StartEnvironment::end() {
  for (const auto& name : set_) unsetenv(name.c_str());
  set_.clear();
}

StartEnvironment::Variables nativeWindowStart() {
  return {
      {"GDK_GL", "disable"},
      {"WEBKIT_DISABLE_DMABUF_RENDERER", "1"},
      {"WEBKIT_WEB_RENDER_DEVICE_FILE", renderNode()},
      {"JSC_useJIT", "0"},
  };
}

}  // namespace quorvane
