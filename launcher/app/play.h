// The game's command line: what starts an installed game, apart from the checks before it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane {

struct GameCommand {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path workingDir;
};

// The command that starts the program `launch` (relative to `folder`, "/" separated as the
// install record holds it) with the launcher's `args`, in the game folder. "--" comes before the
// arguments when there are any: games read what follows it as the launcher's, never as options of
// their own. Windows gets its own separator in the program's path; Linux keeps the "/".
[[nodiscard]] GameCommand gameCommand(const std::filesystem::path& folder, const std::string& launch,
                                      const std::vector<std::string>& args);

}  // namespace quorvane
