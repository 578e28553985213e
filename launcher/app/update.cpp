// The launcher updating itself: the announced release, its download into the update stage
// folder, the swap of the program files and the relaunch, and the clean-up at the next start.
#include "app/app.h"

namespace quorvane {

SelfUpdate App::SelfUpdateState() const {
  std::lock_guard lock(mu_);
  return self_;
}

Status App::RestartToUpdate() {
  return fail(Error(ErrorKind::other, "not_ready"));
}

void App::checkSelf(const std::optional<SelfRelease>&) {}

void App::downloadSelf(const std::filesystem::path&, const std::string&) {}

void App::cleanSelf() const {}

void App::bindSelfUpdate(Bridge& bridge) {
  bridge.add("SelfUpdateState", [this](const Json&) -> Result<Json> { return toJson(SelfUpdateState()); });
  bridge.add("RestartToUpdate", [this](const Json&) -> Result<Json> {
    if (auto restarted = RestartToUpdate(); !restarted) return fail(restarted.error());
    return Json(nullptr);
  });
}

}  // namespace quorvane
