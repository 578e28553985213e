// Moving an installed game to another folder, as a task of its own: claimed like an install, with
// its progress reported like one, and the game's folder in the settings switched once the game is
// whole at the new place. The start-up hook settles what a move cut short by a kill left.
#include "app/app.h"
#include "app/language.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "engine/move.h"
#include "store/game_lock.h"
#include "store/progress_record.h"
#include "store/running_lock.h"

namespace quorvane {
namespace fs = std::filesystem;

Result<std::string> App::Move(const std::string& id) {
  auto g = game(id);
  if (!g) return fail(Error::coded(PageCode::not_found));
  const fs::path current = dirFor(id, g->Name);
  if (installedVersion(current).empty()) return fail(Error::coded(PageCode::not_installed));
  // No folder asked for a game that cannot move now; the claim below decides for good.
  if (runningGame(id)) return fail(Error::coded(PageCode::running));
  if (Working(id) || GameLock::taken(id)) return fail(Error::coded(PageCode::busy));

  std::string title = (nativeSpanish() ? "Elige adónde mover " : "Choose where to move ") + g->Name;
  std::optional<std::string> chosen;
  if (shell_ != nullptr) chosen = shell_->chooseFolder(title, utf8FromPath(existingParent(current.parent_path())));
  if (!chosen || chosen->empty()) return utf8FromPath(current);
  // The game's own folder inside the one chosen, by the rule of "Cambiar carpeta de instalación".
  const fs::path picked = cleanFolder(pathFromUtf8(*chosen));
  const fs::path name = pathFromUtf8(folderName(g->Name));
  const fs::path target = picked.filename() == name ? picked : picked / name;
  if (target == cleanFolder(current)) return utf8FromPath(current);
  if (auto free = checkMoveTarget(current, target); !free) return fail(free.error());

  Ctx ctx = ctx_->child();
  auto task = std::make_shared<Task>(id, [ctx] { ctx->cancel(); });
  Answer claim = Answer::go;
  {
    std::lock_guard lock(mu_);
    claim = activity_.claimTask(task);
  }
  if (claim != Answer::go) {
    ctx->cancel();
    // A task under way does something else than moving: the move waits for it to end.
    return fail(refusal(claim == Answer::absorbed ? Answer::busy : claim));
  }
  auto held = GameLock::take(id);
  if (!held || runningGame(id)) {
    dropClaim(task);
    ctx->cancel();
    return fail(held ? Error::coded(PageCode::running) : held.error());
  }
  emit("library");
  if (!threads_.start([this, ctx, task, current, target, held = std::move(*held)]() mutable {
        runMove(ctx, task, current, target, held);
      })) {
    ctx->cancel();
    dropClaim(task);
    return fail(*ctx->err());
  }
  return utf8FromPath(target);
}

void App::runMove(const Ctx& ctx, const std::shared_ptr<Task>& task, const fs::path& from, const fs::path& to,
                  GameLock& held) {
  const std::string& id = task->game;
  auto moved = moveGame(
      ctx, *task, id, from, to, [&] { return keepFolder(id, to); },
      MoveOptions{.freeSpace = options_.install.freeSpace});
  withdrawProgress(id);
  held = GameLock();
  {
    // A move stopped halfway leaves nothing to resume: no pause mark.
    std::lock_guard lock(mu_);
    activity_.endTask(task, false);
  }
  if (!moved && !isCancellation(moved.error())) {
    logf("mover %s: %s", id.c_str(), moved.error().message().c_str());
    emit("failed", failedPayload(id, errorCode(moved.error())));
  }
  emit("library");
}

Status App::keepFolder(const std::string& id, const fs::path& folder) {
  SettingsCopy copy;
  {
    std::lock_guard lock(mu_);
    takeNewerSettings();
    settings_.Dirs[id] = utf8FromPath(folder);
    copy = settingsChanged();
  }
  // Unlike other changes of the settings, one the move depends on: the old copy goes only once the
  // settings name the new one.
  return settingsFile_.save(copy.settings, copy.change);
}

void App::settleMoves() {
  for (const MoveJournal& journal : unfinishedMoves()) {
    // Taken by a program that is moving the game right now: its move is not over.
    auto held = GameLock::take(journal.Game);
    if (!held) continue;
    auto settled = settleMove(journal, [&](const fs::path& folder) { return keepFolder(journal.Game, folder); });
    if (!settled) logf("mover %s: %s", journal.Game.c_str(), settled.error().message().c_str());
  }
}

}  // namespace quorvane
