// The question asked before the window closes while downloads run, shared by both shells and the
// application object.
//
// Kept below the shells so that the close guard can be tested with the recording shell, without a
// window. (The service address from QUORVANE_SERVER is net/server.h's; the language of native
// texts is language.h's.)
#pragma once

#include <cstddef>
#include <string>

namespace quorvane {

class Shell;

struct CloseQuestion {
  std::string title;
  std::string message;
  std::string close;  // the first button: the only answer that closes the window
  std::string stay;   // the second button: default and cancel
};
[[nodiscard]] CloseQuestion closeQuestion(bool spanish);

// The before-close decision: with no running task the window closes at once, without a
// question; otherwise the shell asks and only the close button closes it. True keeps the window
// open. Does not stop any task: closing ends the process, and the downloads resume next time.
[[nodiscard]] bool keepWindowOpen(Shell& shell, size_t runningTasks, bool spanish);

}  // namespace quorvane
