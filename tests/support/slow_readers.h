// The slow-reader attack on a loopback HTTP server, and the player who keeps using the page while
// it runs. Used by the web shell's test and by the probe that measures the shell under it
// (tests/tools/slow_reader_probe.cpp, bench/README.md).
//
// Each attacker connection pipelines many requests at once and then reads their answers at a slow,
// steady pace, so that the server always has answers to write and the client never leaves; a
// connection that the server ends is opened again at once, as a hostile client would.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

namespace quorvane::testing {

class SlowReaders {
 public:
  struct Options {
    int port = 0;
    int connections = 500;
    std::string request;                // one request, sent `pipelined` times on each connection
    int pipelined = 200;                // requests sent at once on each connection
    size_t bytesPerSecond = 30 * 1024;  // read pace of each connection
  };
  explicit SlowReaders(Options options);
  ~SlowReaders();
  SlowReaders(const SlowReaders&) = delete;
  SlowReaders& operator=(const SlowReaders&) = delete;

  // Connections opened so far (the first ones and every reopening).
  [[nodiscard]] uint64_t opened() const { return opened_.load(); }
  // Connections open now.
  [[nodiscard]] int open() const { return open_.load(); }

 private:
  void run(const std::stop_token& stop);

  const Options options_;
  std::atomic<uint64_t> opened_{0};
  std::atomic<int> open_{0};
  std::jthread thread_;
};

// One request on a connection of its own (Connection: close), read until the server closes it.
struct Exchange {
  std::optional<int> status;  // none: no whole answer by the limit, or the connection was refused
  std::chrono::milliseconds took{0};
  std::string body;
};
[[nodiscard]] Exchange exchange(int port, const std::string& request, std::chrono::milliseconds limit);

// The bytes the kernel holds in the send queues of the TCP sockets bound to local port `port`
// (the server's side of its connections), from /proc/net/tcp and /proc/net/tcp6.
[[nodiscard]] uint64_t sendQueueBytes(int port);

}  // namespace quorvane::testing
