// The launcher updating itself, the parts that need no application object: comparing versions,
// where the running program lies, swapping the downloaded program in and the clean-up at the
// next start. The application object's side (the check, the download, the restart) is in
// update.cpp too.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "net/server.h"

namespace quorvane {

// The identifier under which the service publishes the launcher's own releases.
inline constexpr const char* kLauncherGameID = kLauncherReleaseID;
// The folder beside the program where the new launcher is downloaded.
inline constexpr const char* kUpdateStageFolder = ".quorvane-actualizacion";
// The running program moved aside into the stage folder is named this followed by its own name.
inline constexpr const char* kOldProgramPrefix = "anterior-";

// True when version `a` is older than `b`: compared part by part at the dots, as numbers where
// both parts are whole numbers and byte by byte otherwise; the first differing part decides.
[[nodiscard]] bool olderVersion(std::string_view a, std::string_view b);

// Where the running program lies, when a self-update may replace it.
struct ProgramLocation {
  std::filesystem::path folder;
  std::filesystem::path name;
};
// The location of `program` (empty: the running program, as the system reports it) with its links
// resolved; none when the system cannot say or the file does not qualify (platform.h,
// `replaceableProgram`).
[[nodiscard]] std::optional<ProgramLocation> selfLocation(const std::filesystem::path& program = {});

// Moves the program `folder`/`name` aside into the stage folder (as "anterior-" + name) and the
// downloaded launcher into its place; puts the old one back when the new one cannot be moved in.
// A download that is not newer than `runningVersion` is never moved in. The path now holding the
// new program, or the failure ("nothing downloaded", "not newer", "bad_path", disk).
[[nodiscard]] Result<std::filesystem::path> swapSelf(const std::filesystem::path& folder,
                                                     const std::filesystem::path& name,
                                                     const std::string& runningVersion);

// The start-up clean-up of a stage folder: removes the programs moved aside, and the whole folder
// once its download is the version now running. Failures are ignored.
void cleanStage(const std::filesystem::path& stage, const std::string& runningVersion);

}  // namespace quorvane
