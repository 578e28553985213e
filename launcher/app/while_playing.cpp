// The while-playing rule and the application object's following of it: the activity watch tells,
// each period, whether any game runs; a change of the settings (this program's, or another's seen
// in the settings file at that look) retunes the downloads under way.
#include "app/while_playing.h"

#include <algorithm>

#include "app/app.h"
#include "base/log.h"

namespace quorvane {

DownloadMode downloadMode(const Settings& settings, bool gameRuns) {
  DownloadMode mode{.rate = static_cast<double>(std::max<int64_t>(settings.DownloadLimit, 0))};
  if (!gameRuns) return mode;
  mode.priority = WorkPriority::background;
  switch (playingChoice(settings)) {
    case WhilePlaying::continue_:
      break;
    case WhilePlaying::limit:
      if (settings.PlayingLimit > 0 && (mode.rate == 0 || settings.PlayingLimit < mode.rate)) {
        mode.rate = static_cast<double>(settings.PlayingLimit);
      }
      break;
    case WhilePlaying::pause:
      mode.hold = true;
      break;
  }
  return mode;
}

void App::applyDownloadSettings() {
  followGames(gameRuns_.load());
}

void App::followGames(bool gameRuns) {
  gameRuns_.store(gameRuns);
  DownloadMode mode;
  std::vector<std::shared_ptr<Task>> pausing;
  std::map<std::string, Verify> resuming;
  {
    std::lock_guard lock(mu_);
    takeNewerSettings();
    mode = downloadMode(settings_, gameRuns);
    // Tasks the player starts while the game runs step aside too, at the next look.
    if (mode.hold) {
      pausing = holdBackTasks();
    } else {
      resuming.swap(heldBack_);
    }
  }
  installer_->limitDownloads(mode.rate);
  if (!installer_->prioritize(mode.priority)) {
    // The system let the install's threads step aside but not come back (a player without the
    // right to raise a priority): the tasks are taken up again at the next look on new threads,
    // which start at this program's priority.
    std::lock_guard lock(mu_);
    pausing = holdBackTasks();
  }
  // The existing pause: what is staged stays, and the next run resumes it with a range request.
  for (const auto& task : pausing) task->cancel();
  for (const auto& [id, verify] : resuming) {
    if (!resumeHeld(id, verify)) continue;
    std::lock_guard lock(mu_);
    heldBack_.try_emplace(id, verify);
  }
}

std::vector<std::shared_ptr<Task>> App::holdBackTasks() {
  std::vector<std::shared_ptr<Task>> held;
  for (const auto& task : activity_.tasks()) {
    auto install = installing_.find(task->game);
    if (install == installing_.end()) continue;
    heldBack_.insert_or_assign(task->game, install->second);
    held.push_back(task);
  }
  return held;
}

bool App::resumeHeld(const std::string& id, Verify verify) {
  const GameActivity now = activityOf(id);
  // Still ending (a game that ran for less than a look), or taken up again by the player: the
  // next look sees how it ended.
  if (now.task) return true;
  // Discarded, or ended another way meanwhile: nothing of it is this rule's to take up.
  if (!now.paused) return false;
  if (auto resumed = startTask(id, verify); !resumed) {
    logf("reanudar %s: %s", id.c_str(), resumed.error().message().c_str());
  }
  return false;
}

}  // namespace quorvane
