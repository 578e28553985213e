// One web shell per configuration folder: the first start holds a lock file and listens on a
// Unix socket beside it; a later start hands its arguments and working directory over that
// socket and ends.
//
// Why not GApplication, as the native window does: the web shell runs on machines without a
// display and without a D-Bus session bus, and the page tests run several web shells side by side,
// each with a configuration folder of its own. Two launchers on one configuration folder are what
// must not happen (they would write the same settings), so that folder names the lock.
#pragma once

#ifndef _WIN32
#include <sys/un.h>
#endif

#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#ifndef _WIN32
#include "base/fd.h"
#endif

namespace quorvane {

// FNV-1a of a configuration folder's path, which names its lock: stable across builds and runs,
// unlike std::hash, so that two builds of the launcher agree on the lock of one folder.
[[nodiscard]] inline uint64_t folderHash(std::string_view text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) {
    h ^= c;
    h *= 1099511628211ULL;
  }
  return h;
}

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
  // Stops listening and removes the socket; the lock stays held until the object ends.
  void stop();

 private:
#ifdef _WIN32
  // Windows (single_instance_windows.cpp): a named mutex per configuration folder, held while the
  // shell runs, and a named pipe on which later starts hand their arguments over.
  [[nodiscard]] Result<Role> handOver(const std::string& message);
  void acceptLoop();
  void serveOne();

  std::filesystem::path socketPath_;
  void* mutex_ = nullptr;
  void* pipe_ = nullptr;
  void* stopEvent_ = nullptr;  // set by stop(): ends the accept loop's waits
  Forwarded forwarded_;
  // Last, so that it is joined before the handles it uses close.
  std::jthread thread_;
#else
  enum class Lock { taken, heldElsewhere };
  [[nodiscard]] Result<Lock> takeLock();
  [[nodiscard]] Status listenOnSocket(const sockaddr_un& addr);
  [[nodiscard]] Result<Role> handOver(const sockaddr_un& addr, std::string_view message);
  void acceptLoop(const std::stop_token& stop);
  void serveOne(UniqueFd client);

  std::filesystem::path socketPath_;
  UniqueFd lock_;
  UniqueFd listening_;
  // acceptLoop's poll() watches the read end; a stop request writes a byte to the other.
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
  Forwarded forwarded_;
  // Last, so that it is joined before the descriptors it uses close.
  std::jthread thread_;
#endif
};

}  // namespace quorvane
