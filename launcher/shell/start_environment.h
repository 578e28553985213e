// Environment variables that GTK and WebKitGTK read only while the native window starts, set for
// that start alone.
//
// Some of their choices have no call of their own: whether GDK probes GLX for its visuals, whether
// WebKit's UI process opens an EGL display to choose a renderer and a render node for the web
// process, and whether JavaScriptCore compiles the page's scripts to machine code. Each probe loads
// Mesa's driver, and with it LLVM's 8 MB of relocated data and its code, into the launcher for
// nothing: the page is painted without compositing (gtk_shell.cpp). The JIT's code and its
// profiles cost the web process about 7 MB for a page whose scripts react to a click or an event
// and never run long. The variables are taken out again once the window's web process has started,
// so that nothing else the launcher starts later (a game, the browser, the file manager, the next
// launcher after an update) inherits them.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace quorvane {

class StartEnvironment {
 public:
  using Variables = std::vector<std::pair<std::string, std::string>>;

  StartEnvironment() = default;
  // Sets each variable the environment does not hold yet (a value the player set stays, and stays
  // after the start). Call while the process has a single thread: setenv is not safe beside
  // another thread's getenv.
  explicit StartEnvironment(const Variables& variables);
  ~StartEnvironment();
  StartEnvironment(StartEnvironment&& other) noexcept;
  StartEnvironment& operator=(StartEnvironment&& other) noexcept;
  StartEnvironment(const StartEnvironment&) = delete;
  StartEnvironment& operator=(const StartEnvironment&) = delete;

  // Unsets what this object set, at once; the destructor does nothing more.
  void end();

  // The names this object set and will unset.
  [[nodiscard]] const std::vector<std::string>& names() const { return set_; }

 private:
  std::vector<std::string> set_;
};

// The native window's start: GDK without GL (read by gtk_init), WebKit's UI process without the
// DMA-BUF renderer and told the render node rather than asking EGL for it (read when its web
// context is made and its web process starts), JavaScriptCore without its JIT (read by each process
// as it starts JavaScriptCore). bench/README.md, "Memory at rest", has what each one saves.
[[nodiscard]] StartEnvironment::Variables nativeWindowStart();

}  // namespace quorvane
