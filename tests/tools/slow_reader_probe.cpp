// The web shell under the slow-reader attack, measured: a player asks for the page and makes one
// bridge call every half second while the slow clients hold on. bench/slow-readers runs it against
// a started shell and records the figures in bench/README.md.
//
//   slow_reader_probe PAGE_ADDRESS [CLIENTS [SECONDS [PATH]]]
//
// PAGE_ADDRESS is the shell's first line (http://127.0.0.1:PORT/?token=TOKEN); PATH is what the
// slow clients ask for (default the font, the page's largest file).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "support/pattern.h"
#include "support/slow_readers.h"

using namespace std::chrono_literals;
using quorvane::testing::Exchange;

namespace {

struct Tally {
  int answered = 0;
  int failed = 0;
  std::vector<long> took;

  void add(const Exchange& e) {
    if (e.status == 200) {
      ++answered;
      took.push_back(static_cast<long>(e.took.count()));
    } else {
      ++failed;
    }
  }
  void print(const char* name) {
    std::sort(took.begin(), took.end());
    const long median = took.empty() ? 0 : took[took.size() / 2];
    const long worst = took.empty() ? 0 : took.back();
    std::printf("%-5s answered %3d  failed %3d  median %5ld ms  worst %5ld ms\n", name, answered, failed, median,
                worst);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const std::string address = argc > 1 ? argv[1] : "";
  const auto m = quorvane::testing::matchWhole(address, R"(http://127\.0\.0\.1:(\d+)/\?token=([0-9a-f]+))");
  if (!m) {
    std::fprintf(stderr, "usage: slow_reader_probe http://127.0.0.1:PORT/?token=TOKEN [CLIENTS [SECONDS [PATH]]]\n");
    return 2;
  }
  const int port = std::stoi((*m)[1]);
  const std::string token = (*m)[2];
  const int clients = argc > 2 ? std::atoi(argv[2]) : 500;
  const int seconds = argc > 3 ? std::atoi(argv[3]) : 20;
  const std::string path = argc > 4 ? argv[4] : "/fonts/inter-latin.woff2";
  const std::string host = "127.0.0.1:" + std::to_string(port);

  quorvane::testing::SlowReaders attack(
      {.port = port, .connections = clients, .request = "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n"});
  // The slow clients take their places first.
  std::this_thread::sleep_for(2s);

  const std::string page = "GET / HTTP/1.1\r\nHost: " + host + "\r\nConnection: close\r\n\r\n";
  const std::string body = R"({"method":"Start","args":[]})";
  const std::string call = "POST /bridge/call HTTP/1.1\r\nHost: " + host + "\r\nX-Bridge-Token: " + token +
                           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                           "\r\nConnection: close\r\n\r\n" + body;
  Tally pages;
  Tally calls;
  uint64_t peakQueue = 0;
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < end) {
    const auto next = std::chrono::steady_clock::now() + 500ms;
    pages.add(quorvane::testing::exchange(port, page, 5s));
    calls.add(quorvane::testing::exchange(port, call, 5s));
    peakQueue = std::max(peakQueue, quorvane::testing::sendQueueBytes(port));
    std::this_thread::sleep_until(next);
  }
  std::printf("%d slow clients on %s for %d s (%llu connections opened, %d open at the end)\n", clients, path.c_str(),
              seconds, static_cast<unsigned long long>(attack.opened()), attack.open());
  pages.print("page");
  calls.print("call");
  std::printf("peak of the shell's send queues: %.1f MB\n", static_cast<double>(peakQueue) / 1e6);
  return 0;
}
