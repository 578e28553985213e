// Runs a real program to its end, with standard input given and both outputs captured, under a
// time limit: a program still running at the limit is killed and the run reports it.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace quorvane::testing {

struct ProcessResult {
  int exitCode = -1;  // -1 when killed by a signal or not started
  std::string out;
  std::string err;
  bool timedOut = false;
};

// `argv[0]` is the program's path. The environment is the test's.
ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace quorvane::testing
