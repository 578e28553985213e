// Moving an installed game to another folder: by one rename when both folders are on the same
// file system, else by copying every file (each one the install record lists checked against its
// digest as it passes), writing the record at the new place and removing the old copy last.
//
// A kill or a power cut at any moment leaves the game whole in one of the two places. A small
// journal in the configuration folder names both while the move runs; the next start settles it:
// a complete record at the new place means the copy was finished and only the switch and the
// removal of the old copy remain, anything less means the new place is cleared and the game
// stays where it was. Only names that also stand in the other place are removed, so the player's
// own files (saved games, settings, anything the record does not list) are never lost.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "engine/task.h"

namespace quorvane {

// mudanzas/<game>.json in the configuration folder while a move of that game runs.
struct MoveJournal {
  std::string Game;
  std::string From;  // the game's folder before the move, UTF-8
  std::string To;    // its folder after it
};
template <class V>
void describe(V& v, MoveJournal& j) {
  v("game", j.Game);
  v("from", j.From);
  v("to", j.To);
}

inline constexpr const char* kMoveJournalFolder = "mudanzas";

// The moments of a move, told to the caller's watch as they are reached (the crash tests stop
// the process at each of them).
enum class MoveStep : uint8_t {
  journal,   // the journal is written; nothing else has changed
  renamed,   // the folder has its new name (same file system)
  copied,    // every file is copied and on the disk, the record not yet written
  recorded,  // the record at the new place is written
  switched,  // the caller recorded the new folder
  removing,  // the old copy is being removed (told once, after its first file)
};

struct MoveOptions {
  int workers = 4;  // files copied at once
  // Free bytes for a folder; empty for the platform's `freeSpace`.
  std::function<Result<int64_t>(const std::filesystem::path&)> freeSpace;
  std::function<void(MoveStep)> watch;
};

// Whether `to` may receive the game of `from`: "not_empty" when it is the same folder, lies
// inside it or holds it, or is anything but a missing name or an empty folder.
[[nodiscard]] Status checkMoveTarget(const std::filesystem::path& from, const std::filesystem::path& to);

// Moves the game `gameID` installed in `from` to `to`. `switchTo` records the new folder once the
// game is whole and on the disk there; until it succeeds the old copy is untouched, and its
// failure (like a cancel of `ctx` before it) undoes the move. The task counts the bytes moved,
// in the "moving" phase. Fails "not_installed" when `from` holds no install record.
[[nodiscard]] Status moveGame(const Ctx& ctx, Task& task, const std::string& gameID, const std::filesystem::path& from,
                              const std::filesystem::path& to, const std::function<Status()>& switchTo,
                              const MoveOptions& options = {});

// The journals of moves that a kill or a power cut interrupted.
[[nodiscard]] std::vector<MoveJournal> unfinishedMoves();

// Settles one interrupted move: finishes it when the new place holds the complete game, else
// clears the new place. `record` is told the folder the game is in from now on, before anything
// of the other folder is removed; the journal goes last. A failure leaves the journal for the
// next start.
[[nodiscard]] Status settleMove(const MoveJournal& journal,
                                const std::function<Status(const std::filesystem::path&)>& record);

}  // namespace quorvane
