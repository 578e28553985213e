// One of the tests' driver programs (tests/tools: an install, a move), which the crash tests kill
// at chosen moments, run to its end.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace quorvane::testing {

struct DriverExit {
  bool killed = false;  // ended by SIGKILL
  int code = -1;        // the exit code otherwise
  std::string out;
};

// Runs the program `name` of the build's bin folder with `args`, its standard output written to
// `outFile`. Bounded: a driver still running after a minute is killed and the test fails.
[[nodiscard]] DriverExit runDriver(const std::string& name, const std::vector<std::string>& args,
                                   const std::filesystem::path& outFile);

}  // namespace quorvane::testing
