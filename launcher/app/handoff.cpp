// The hand-off from a game started by hand: the file that tells games where this launcher is,
// the request on the command line or from a second start, and acting on it.
#include "app/app.h"

namespace quorvane {

void App::writeLauncherFile() const {}

void App::secondInstance(const std::vector<std::string>&, const std::string&) {
  focus();
}

void App::openWanted(const std::vector<GameView>&) {}

}  // namespace quorvane
