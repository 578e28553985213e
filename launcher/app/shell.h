// The window shell as the backend sees it: the one seam between the engine and a window.
//
// The GTK shell, the web shell and the recording shell of the tests implement it. Every call may
// come from any thread; implementations hop to their own main thread where they must.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "platform/platform.h"

namespace quorvane {

// A word to the player outside the window, such as a task's end.
struct Notice {
  std::string tag;  // a later notice with the same tag replaces the one still shown
  std::string title;
  std::string body;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Sends a named event to the page; a null payload means "no payload".
  virtual void emit(const std::string& event, const Json& payload) = 0;
  // Asks a question with the given buttons and answers the chosen button's label (empty when the
  // question was dismissed without a choice).
  virtual std::string ask(const std::string& title, const std::string& message,
                          const std::vector<std::string>& buttons) = 0;
  // Lets the player choose a folder; none when cancelled.
  virtual std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) = 0;
  // Opens an address in the system browser.
  virtual void openUrl(const std::string& url) = 0;
  // Restores the window if minimised and brings it to the front.
  virtual void showWindow() = 0;
  // Quits through the normal close path.
  virtual void quit() = 0;
  // Tells the player through the desktop's notifications, when the window is not the one they are
  // looking at; nothing when it is. None by default: the web shell has none, since its page's
  // origin takes a new port at each start and the browser would ask for the permission each time.
  virtual void notify(const Notice& notice) { (void)notice; }
  // What the launcher that replaces this one after a self-update is started with, so that the
  // player carries on where this shell stands (its own options, its address): nothing by default.
  [[nodiscard]] virtual StartWith restartWith() const { return {}; }
};

}  // namespace quorvane
