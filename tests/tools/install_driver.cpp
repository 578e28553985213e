// Runs one install in a process of its own, for the crash tests: the test kills this process at a
// chosen moment and starts it again.
//
//   install_driver --server URL --token TOKEN --game ID --dir DIR [--limit BYTES_PER_SECOND]
//                  [--die-at downloading:BYTES | placing | record]
//
// --die-at makes the process kill itself (SIGKILL, no clean-up of any kind) when the install
// reaches that moment: after BYTES are downloaded; once the first staged file has been moved into
// place; once the staging folder is gone, that is right before or while the record is written.
// The record of a small release is written within a few milliseconds, which a busy machine may
// not give the watching thread: an install that ends before it looks dies at once after, with
// its record written (a kill a moment later, which the next run must take just as well).
// On success it prints "total N" (the bytes the run had to download, staged part included).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "engine/install.h"
#include "store/state.h"

namespace fs = std::filesystem;
using namespace quorvane;

namespace {

size_t entriesIn(const fs::path& folder) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = fs::directory_iterator(folder, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) ++n;
  return n;
}

[[noreturn]] void die() {
  ::kill(::getpid(), SIGKILL);
  std::abort();
}

}  // namespace

int main(int argc, char** argv) {
  std::string server, token, game, dir, dieAt;
  double limit = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string key = argv[i], value = argv[i + 1];
    if (key == "--server")
      server = value;
    else if (key == "--token")
      token = value;
    else if (key == "--game")
      game = value;
    else if (key == "--dir")
      dir = value;
    else if (key == "--limit")
      limit = std::atof(value.c_str());
    else if (key == "--die-at")
      dieAt = value;
  }
  if (server.empty() || game.empty() || dir.empty()) {
    std::fprintf(stderr, "uso: install_driver --server URL --token T --game ID --dir DIR\n");
    return 2;
  }

  Server api(server);
  api.setToken(token);
  Installer installer(api, InstallOptions{.retryStep = std::chrono::milliseconds(50), .speedLimit = limit});
  Task task(game);
  std::atomic<bool> finished{false};

  std::jthread monitor;
  if (!dieAt.empty()) {
    monitor = std::jthread([&] {
      const fs::path staging = fs::path(dir) / kStateFolder / kStagingFolder;
      int64_t bytes = dieAt.starts_with("downloading:") ? std::atoll(dieAt.c_str() + 12) : -1;
      size_t stagedAtPlacing = 0;
      bool placing = false;
      while (!finished.load()) {
        Phase phase = task.phase.load();
        if (bytes >= 0 && phase == Phase::downloading && task.done.load() >= bytes) die();
        if (phase == Phase::installing) {
          if (dieAt == "placing") {
            if (!placing) {
              placing = true;
              stagedAtPlacing = entriesIn(staging);
            } else if (entriesIn(staging) < stagedAtPlacing) {
              die();
            }
          }
          if (dieAt == "record" && !fs::exists(staging)) die();
        }
        std::this_thread::yield();
      }
    });
  }

  auto result = installer.install(Context::background(), task, game, dir, Verify::byRecord);
  if (dieAt == "record" && result) die();
  finished = true;
  if (!result) {
    std::fprintf(stderr, "instalar %s: %s\n", game.c_str(), result.error().message().c_str());
    return 1;
  }
  std::printf("total %lld\n", static_cast<long long>(task.total.load()));
  return 0;
}
