// The web shell's own close, which a restart into an update takes: the before-close hook has its
// say first, as for the window's close button, and only its "close" ends the shell.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <sstream>

#include "shell/web_shell.h"
#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using testing::eventually;

// A port nothing listens on now, for a shell started in this process (its address line goes to a
// stream the test cannot read while the shell writes it).
int freePort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof addr;
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), size) == 0 &&
                     ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &size) == 0;
  ::close(fd);
  return bound ? ntohs(addr.sin_port) : 0;
}

TEST(WebShellClose, QuitAsksTheBeforeCloseHookAndEndsOnlyWhenItLetsTheShellClose) {
  testing::TempDir dir;
  testing::ScopedEnv env;
  ASSERT_EQ(::mkdir((dir / "run").c_str(), 0700), 0);
  env.set("APPDATA", (dir / "config").string());
  env.set("XDG_RUNTIME_DIR", (dir / "run").string());

  std::atomic<int> asked{0};
  ShellOptions options;
  // The first time the player keeps the launcher open (a download runs); the second time it closes.
  options.hooks.beforeClose = [&](const Ctx&) { return ++asked == 1; };
  WebShell shell(std::move(options));
  const int port = freePort();
  std::ostringstream out;
  std::future<Result<int>> ended = std::async(std::launch::async, [&] {
    return shell.run(ListenAddress{"127.0.0.1", port}, {}, "", out);
  });
  httplib::Client client("127.0.0.1", port);
  client.set_connection_timeout(2s);
  auto serves = [&] {
    auto res = client.Get("/", {{"Host", "127.0.0.1:" + std::to_string(port)}});
    return res && res->status == 200;
  };
  if (!eventually(serves, 15s)) {
    const bool over = ended.wait_for(0s) == std::future_status::ready;
    FAIL() << "the shell did not serve its page"
           << (over ? ": " + ended.get().error().message() : std::string(" and still runs"));
  }

  shell.quit();
  ASSERT_TRUE(eventually([&] { return asked.load() == 1; }, 15s)) << "quit() did not ask the before-close hook";
  EXPECT_TRUE(serves()) << "the shell closed although the hook kept it open";
  EXPECT_EQ(ended.wait_for(0s), std::future_status::timeout);

  shell.quit();
  if (ended.wait_for(15s) != std::future_status::ready) {
    ADD_FAILURE() << "the shell did not end after the hook let it close";
    std::quick_exit(1);  // its thread cannot be ended otherwise
  }
  auto status = ended.get();
  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(asked.load(), 2);
}

}  // namespace
}  // namespace quorvane
