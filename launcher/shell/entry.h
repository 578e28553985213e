// What both entry points and the application object share about starting and closing the
// launcher: the service address read from the environment and the question asked before the
// window closes while downloads run.
//
// Kept in the engine library (not in the shells) so that the close guard can be tested with the
// recording shell, without a window. (QUORVANE_DEV_LIMIT_MB is the install engine's:
// devSpeedLimit in install.h; the language of native texts is language.h's.)
#pragma once

#include <cstddef>
#include <string>

namespace quorvane {

class Shell;

// QUORVANE_SERVER, or the service's own address when it is empty or not set. Read once, by the
// entry point.
[[nodiscard]] std::string serverBaseFromEnv();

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
