// File helpers of the install engine that the rest of the launcher uses too: the containment
// check, file digests, copies, free-space ancestors, the cleanup of emptied folders and the
// removal of an installed game.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string_view>

#include "base/context.h"
#include "base/digest.h"
#include "base/error.h"
#include "records/records.h"

namespace quorvane {

struct Task;

// The parent under which default game folders are made; removed by `uninstall` once empty.
inline constexpr const char* kGamesParentName = "Quorvane";

// The path on disk of a manifest path inside `folder`, or "bad_path" when it is absolute, holds a
// "\" or ":" or a control character (NUL included), holds a character Windows forbids in names
// (on Windows), names the folder itself, climbs out of it, or is the state folder ".quorvane" or
// lies below it. Lexical: the disk is not consulted.
[[nodiscard]] Result<std::filesystem::path> inside(const std::filesystem::path& folder, std::string_view manifestPath);
// The path of the program a folder's release starts, cleaned as `inside` cleans it ("/" between
// names), once the disk shows that starting or moving it reaches that file and no other: "bad_path"
// when `inside` refuses it, when a folder on the way is a link, or when anything but a regular
// file stands there (a link above all, which reaches wherever it points). Examined without
// following links. Nothing at all there passes: starting or moving it fails with its own reason.
[[nodiscard]] Result<std::string> launchPath(const std::filesystem::path& folder, std::string_view launch);

// The digest of a file in lower-case hex, read in 1 MiB blocks; `progress` gets every block's
// byte count (also the final 0). Empty text when the file cannot be read or `ctx` ends, which
// never equals a manifest digest.
[[nodiscard]] std::string hashFile(const Ctx& ctx, const std::filesystem::path& file,
                                   const std::function<void(int64_t)>& progress);
// Feeds a whole file into `digest`.
[[nodiscard]] Status hashInto(Sha256& digest, const std::filesystem::path& file);
// Ends `digest` and compares it with the entry's. On a mismatch the staging file is deleted, its
// length is taken off the task's `done`, and the answer is "corrupt".
[[nodiscard]] Status checkSum(Task& task, Sha256& digest, const std::filesystem::path& staging, const File& entry);
// Copies a file's bytes to `to` (created or emptied, permissions 0666 less the umask).
[[nodiscard]] Status copyFile(const std::filesystem::path& from, const std::filesystem::path& to);
// The path itself when it exists, else its nearest existing ancestor ("." for a relative path
// none of whose ancestors exists).
[[nodiscard]] std::filesystem::path existingParent(std::filesystem::path path);
// Removes `folder` and then each of its parents while they are empty, up to but never including
// `root`. Does nothing for a folder that is not below `root`.
void removeEmptyParents(const std::filesystem::path& root, std::filesystem::path folder);
// Removes what a game folder's install record lists, the state folder, and then the game folder
// and a parent named "Quorvane" when they are left empty. Files the record does not list (saved
// games, the game's own settings) stay. Fails ("disk") only when the state folder stays.
[[nodiscard]] Status uninstall(const std::filesystem::path& gameDir);

}  // namespace quorvane
