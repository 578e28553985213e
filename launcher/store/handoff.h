// launcher.json: the file in the configuration folder that tells a game started by hand which
// launcher program to start with its hand-off request.
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace quorvane {

inline constexpr const char* kLauncherFile = "launcher.json";

// launcher.json in the configuration folder, worked out again at every call.
[[nodiscard]] std::filesystem::path launcherFile();

// The file's text: {"app": program, "version": version}, one member a line indented by two
// spaces, no line break after the closing brace. Games read it with simple parsers, so the
// layout is part of the file's form.
[[nodiscard]] std::string launcherFileText(const std::string& program, const std::string& version);

// Writes launcherFile() atomically with the bits 0644, creating its folders; a failed write leaves
// an earlier file as it was.
[[nodiscard]] Status saveLauncherFile(const std::string& program, const std::string& version);

}  // namespace quorvane
