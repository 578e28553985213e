#include "support/driver.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <thread>

#include "support/build_paths.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvane::testing {

DriverExit runDriver(const std::string& name, const std::vector<std::string>& args,
                     const std::filesystem::path& outFile) {
  using namespace std::chrono_literals;
  std::vector<std::string> argv = {binDir() + "/" + name};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, cargv[0], &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  DriverExit exit;
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << argv[0];
    return exit;
  }
  int status = 0;
  auto until = std::chrono::steady_clock::now() + 60s;
  while (::waitpid(pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > until) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the driver ran for more than a minute";
      return exit;
    }
    std::this_thread::sleep_for(5ms);
  }
  exit.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
  exit.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  exit.out = readFile(outFile);
  return exit;
}

}  // namespace quorvane::testing
