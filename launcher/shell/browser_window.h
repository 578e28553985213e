// The web shell's page in a window of its own: an app-mode window (`--app`, no tabs and no
// address bar) of the installed Chromium-based browser, with a private profile folder of the
// launcher's, so that the browser process started for it is the window's own and ends when the
// window closes. Without such a browser, the system's default browser shows the page.
//
// The browser is looked up at each opening: on Windows Microsoft Edge (every Windows 10 and 11
// has it), else Google Chrome, by their registered program paths (App Paths, the user's then the
// machine's) and their usual install folders; on Linux chromium, chromium-browser or
// google-chrome along PATH. browser_window_windows.cpp and browser_window_linux.cpp hold those
// parts; this file the arguments, the lifetime and the thread that watches it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "platform/platform.h"
#include "shell/page_window.h"
#include "shell/shell_options.h"

namespace quorvane {

// ---------------------------------------------------------------------------------------------
// Each system's part

// The Chromium-based browser to open the window in; none when no such browser is installed.
[[nodiscard]] std::optional<std::filesystem::path> installedBrowser();
// What the browser is told to open for the page at `address`. On Windows the address itself: no
// other user may read a program's arguments there. On Linux every user can (/proc/PID/cmdline),
// and the address holds the bridge's token: a page in the private profile folder that leads to the
// address instead.
[[nodiscard]] Result<std::string> startAddress(const std::string& address, const std::filesystem::path& profile);
// Shows `address` in the system's default browser; does not wait for it. On Linux the opener's
// process, which the caller reaps once it ends.
[[nodiscard]] Result<std::optional<Process>> openInDefaultBrowser(const std::string& address);
// Restores and raises the top-level windows of the process `pid`; false when it shows none (or,
// on Linux, where no call of ours can raise another program's window).
[[nodiscard]] bool raiseWindowsOf(int64_t pid);
// Lets the running launcher, to which a later start hands its arguments, bring its window to the
// front: Windows gives the foreground only to the program the player started last.
void allowForegroundHandOver();

// ---------------------------------------------------------------------------------------------
// What every system shares

// The browser's profile folder for the window: "navegador" in the launcher's folder of
// LOCALAPPDATA (never the roaming one: a browser profile is large and of this machine), else in
// the configuration folder.
[[nodiscard]] std::filesystem::path browserProfile();

// The browser's arguments for an app-mode window on `start`, with the profile folder and the
// window's initial size.
[[nodiscard]] std::vector<std::string> appWindowArguments(const std::string& start,
                                                          const std::filesystem::path& profile,
                                                          const WindowSettings& window);

// What decides that the window has closed.
struct WindowFacts {
  using Duration = std::chrono::steady_clock::duration;
  bool browserRunning = false;  // the browser process started for the window still runs
  bool pageShown = false;       // a page connected while that process ran
  size_t pages = 0;             // pages connected now
  bool everConnected = false;   // a page has connected since the window was (last) opened
  Duration sinceLastPage{};     // since the last page left (with everConnected and no page now)
  Duration sinceOpened{};       // since the window was (last) opened
};

// A page that reloads reconnects within this; so long without one, it has gone.
inline constexpr std::chrono::seconds kPageGoneAfter{5};
// A page that never arrives: the browser ended at once or never showed it.
inline constexpr std::chrono::seconds kFirstPageWithin{120};

// Closed once the browser process has ended after showing the page, or runs on without any page
// of ours for kPageGoneAfter after showing it (a browser that stays in the background once its
// windows have closed). A process that ended before any page connected handed the window to a
// browser already running on the profile (or failed), and the default browser gives no process
// at all: then the window lives while a page is connected, and is closed when none has been for
// kPageGoneAfter, or none came within kFirstPageWithin.
[[nodiscard]] bool windowClosed(const WindowFacts& facts);

// Opens the window when the shell serves the page, and ends the shell once the window has
// closed. A later start raises the window, or opens it again if it has gone.
class BrowserWindow final : public PageWindow {
 public:
  explicit BrowserWindow(WindowSettings settings);
  ~BrowserWindow() override;
  // The watching thread holds this object's address: it is neither copied nor moved.
  BrowserWindow(const BrowserWindow&) = delete;
  BrowserWindow& operator=(const BrowserWindow&) = delete;

  // Before open(): the page at `address` is already shown, in a window that the launcher this one
  // replaced after a self-update opened. When open() is given that address it opens no other
  // window, and the window lives while that page is connected; given another (the old address was
  // taken meanwhile), it opens one.
  void adoptOpenPage(const std::string& address);

  void open(const std::string& address, std::function<void()> closed) override;
  void pagesConnected(size_t count) override;
  void bringForward() override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace quorvane
