// Playing a game: the checks before the start, the one-time ticket, the game's command line and
// the wait for its exit.
#include "app/app.h"

namespace quorvane {

Status App::Play(const std::string&) {
  return fail(Error(ErrorKind::other, "launch"));
}

void App::bindPlay(Bridge& bridge) {
  bridge.add("Play", [this](const Json& args) -> Result<Json> {
    auto id = textArg(args, 0);
    if (!id) return fail(id.error());
    if (auto played = Play(*id); !played) return fail(played.error());
    return Json(nullptr);
  });
}

}  // namespace quorvane
