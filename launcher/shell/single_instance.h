// One web shell per configuration folder: the first start holds a lock file in that folder and
// listens on a channel of its own (a Unix socket in the user's runtime folder; a named pipe on
// Windows), whose name it writes into the lock file; a later start reads the name there, hands
// its arguments and working directory over that channel, and ends.
//
// Why not GApplication, as the native window does: the web shell runs on machines without a
// display and without a D-Bus session bus, and the page tests run several web shells side by side,
// each with a configuration folder of its own. Two launchers on one configuration folder are what
// must not happen (they would write the same settings), so that folder holds the lock. The lock
// file lives where only its user can write, so no other user can take it or put a channel's name
// of theirs in it; the channel itself may then live anywhere private and carry a name no other
// user can guess.
#pragma once

#ifndef _WIN32
#include <sys/un.h>
#endif

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/workers.h"
#ifndef _WIN32
#include "base/fd.h"
#endif

namespace quorvane {

// FNV-1a of a configuration folder's path, which names its channel: stable across builds and
// runs, unlike std::hash, so that two builds of the launcher agree on the channel of one folder.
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

  explicit SingleInstance(std::filesystem::path configFolder);
  ~SingleInstance();
  // Holds descriptors and threads that use `this`: neither copied nor moved.
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  enum class Role { first, handedOver };
  // Takes the lock and opens the channel (first), or hands `args` and `cwd` to the process that
  // holds the lock and answers handedOver once that process has received them.
  [[nodiscard]] Result<Role> claim(const std::vector<std::string>& args, const std::string& cwd);

  // While first: calls `forwarded` on a thread of its own for every later start (several at once,
  // each peer given a short time to say what it wants), until stop().
  void listen(Forwarded forwarded);
  // Stops listening and removes the channel; the lock stays held until the object ends.
  void stop();

  // Where the channel is, once claimed first: the socket's path, or the pipe's name.
  [[nodiscard]] const std::string& channel() const { return channel_; }

 private:
  [[nodiscard]] std::filesystem::path lockPath() const;
  [[nodiscard]] Status publish();
  [[nodiscard]] std::string published() const;
  [[nodiscard]] Result<Role> handOver(const std::string& message);
  [[nodiscard]] bool deliver(const std::string& channel, const std::string& message);
  void acceptLoop(const std::stop_token& stop);

  std::filesystem::path configFolder_;
  std::string channel_;
  Forwarded forwarded_;
  std::atomic<int> peers_{0};  // peers being served now
#ifdef _WIN32
  // Windows (single_instance_windows.cpp): the lock file's handle, and the pipe's instances made
  // one at a time by the accept loop.
  void serveOne(void* pipe);

  void* lock_ = nullptr;
  void* pipe_ = nullptr;       // the instance that waits for the next peer
  void* stopEvent_ = nullptr;  // set by stop(): ends the waits of the accept loop and the peers
#else
  [[nodiscard]] Status listenOnSocket();
  void serveOne(UniqueFd client);

  UniqueFd lock_;
  UniqueFd listening_;
  std::filesystem::path madeFolder_;  // a fresh runtime folder of this run, removed at stop()
  // Every poll() of the accept loop and the peers watches the read end; stop() writes a byte to
  // the other, which stays unread, so that every waiter wakes.
  UniqueFd wakeRead_;
  UniqueFd wakeWrite_;
#endif
  // Last, so that the peers and then the accept loop are joined before what they use goes.
  Workers peerThreads_;
  std::jthread thread_;
};

}  // namespace quorvane
