// The native window: GTK 3 and WebKitGTK 4.1.
//
// The page is served from the custom scheme "quorvane://app/" (the embedded page files, and the
// art route for every other path, answered later on the main thread once a worker has fetched the
// picture). The bridge is a user script injected at document start into that page only, calling
// through a promise-returning script message handler; each call runs on a thread of its own and
// its answer, like every event, goes back to the main thread with g_main_context_invoke. Only the
// GTK main thread touches GTK and WebKit.
//
// One launcher per session bus: the shell is a GApplication with a fixed id that handles its
// command line, so a second start forwards its arguments and working directory to the running
// launcher and ends with status 0.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"
#include "base/error.h"
#include "shell/shell_options.h"
#include "shell/start_environment.h"

namespace quorvane {

// The single-instance identifier (the GApplication id on the session bus).
inline constexpr const char* kApplicationId = "com.quorvane.Launcher";
// The page's address space.
inline constexpr const char* kPageRoot = "quorvane://app/";

class GtkShell final : public Shell {
 public:
  // `start` (start_environment.h) is ended once the window's web process has started.
  explicit GtkShell(ShellOptions options, StartEnvironment start = {});
  ~GtkShell() override;
  // GTK and WebKit callbacks hold this object's address: it is neither copied nor moved.
  GtkShell(const GtkShell&) = delete;
  GtkShell& operator=(const GtkShell&) = delete;

  // Runs the window until it has closed and every thread of the shell has ended; answers the
  // process's exit status (0 also for a start that was handed to a running launcher). Fails when
  // no display can be opened. Call once, from the thread that becomes the GTK main thread.
  [[nodiscard]] Result<int> run(int argc, char** argv);

  // Shell. Safe from any thread. `ask` makes the last button the default and the cancel choice;
  // closing the question answers "".
  void emit(const std::string& event, const Json& payload) override;
  std::string ask(const std::string& title, const std::string& message,
                  const std::vector<std::string>& buttons) override;
  std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) override;
  void openUrl(const std::string& url) override;
  void showWindow() override;
  void quit() override;
  // Through the desktop's notifications (desktop_notice.h), unless the window is the active one.
  void notify(const Notice& notice) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
