// One web shell per configuration folder: the first start holds a lock file and listens on a
// Unix socket beside it; a later start hands its arguments and working directory over that
// socket and ends.
//
// Why not GApplication, as the native window does: the web shell runs on machines without a
// display and without a D-Bus session bus, and the page tests run several web shells side by side,
// each with a configuration folder of its own. Two launchers on one configuration folder are what
// must not happen (they would write the same settings), so that folder names the lock.
#pragma once

#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"

namespace quorvane {

class SingleInstance {
 public:
  using Forwarded = std::function<void(const std::vector<std::string>& args, const std::string& cwd)>;

  // The lock for a configuration folder: files in the user's runtime folder (XDG_RUNTIME_DIR, or
  // a private folder of the user's in the temporary folder) named after the folder's path.
  [[nodiscard]] static std::filesystem::path socketFor(const std::filesystem::path& configFolder);

  explicit SingleInstance(std::filesystem::path socketPath);
  ~SingleInstance();
  // Holds a descriptor and a thread that uses `this`: neither copied nor moved.
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  enum class Role { first, handedOver };
  // Takes the lock (first), or hands `args` and `cwd` to the process that holds it and answers
  // handedOver once that process has received them.
  [[nodiscard]] Result<Role> claim(const std::vector<std::string>& args, const std::string& cwd);

  // While first: calls `forwarded` on a thread of its own for every later start, until stop().
  void listen(Forwarded forwarded);
  void stop();

 private:
  void acceptLoop();

  std::filesystem::path socketPath_;
  int lockFd_ = -1;
  int listenFd_ = -1;
  int wakeFds_[2] = {-1, -1};
  Forwarded forwarded_;
  std::thread thread_;
};

}  // namespace quorvane
