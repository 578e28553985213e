// One web shell per configuration folder: the lock, the hand-over of a later start's arguments,
// and the places another user could have prepared to keep the shell from starting or to hear its
// hand-overs.
#include "shell/single_instance.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A connection to a Unix socket that says nothing.
class Silent {
 public:
  explicit Silent(const std::string& path) : fd_(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Silent() { ::close(fd_); }
  Silent(const Silent&) = delete;
  Silent& operator=(const Silent&) = delete;
  [[nodiscard]] bool connected() const { return connected_; }

 private:
  int fd_;
  bool connected_ = false;
};

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir((dir_ / "run").c_str(), 0700), 0);
    ASSERT_EQ(::mkdir((dir_ / "tmp").c_str(), 0755), 0);
    env_.set("XDG_RUNTIME_DIR", (dir_ / "run").string());
    env_.set("TMPDIR", (dir_ / "tmp").string());
  }

  // The first start on the configuration folder, listening; what later starts hand over is kept.
  void startFirst() {
    first_ = std::make_unique<SingleInstance>(config());
    auto role = first_->claim({}, "/");
    ASSERT_TRUE(role) << role.error().message();
    ASSERT_EQ(*role, SingleInstance::Role::first);
    first_->listen([this](const std::vector<std::string>& args, const std::string& cwd) {
      std::lock_guard lock(mu_);
      heard_.push_back(cwd + ":" + (args.empty() ? "" : args.front()));
    });
  }

  [[nodiscard]] fs::path config() const { return dir_ / "config"; }

  [[nodiscard]] size_t heard() {
    std::lock_guard lock(mu_);
    return heard_.size();
  }

  testing::TempDir dir_;
  testing::ScopedEnv env_;
  std::unique_ptr<SingleInstance> first_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirst) {
  startFirst();
  SingleInstance later(config());
  auto role = later.claim({"--jugar=bruma"}, "/home/ana");
  ASSERT_TRUE(role) << role.error().message();
  EXPECT_EQ(*role, SingleInstance::Role::handedOver);
  ASSERT_TRUE(testing::eventually([&] { return heard() == 1; }, 10s));
  EXPECT_EQ(heard_.front(), "/home/ana:--jugar=bruma");
  // Another configuration folder is a launcher of its own.
  SingleInstance other(dir_ / "other-config");
  auto own = other.claim({}, "/");
  ASSERT_TRUE(own) << own.error().message();
  EXPECT_EQ(*own, SingleInstance::Role::first);
}

// Connections that say nothing hold only a place each, for a short time: a start behind them is
// still heard, when there are a few and when there are more than the places.
TEST_F(SingleInstanceTest, SilentPeersDoNotHoldBackAHandOver) {
  startFirst();
  for (int silentPeers : {3, 20}) {
    SCOPED_TRACE(silentPeers);
    const size_t before = heard();
    std::vector<std::unique_ptr<Silent>> silent;
    for (int i = 0; i < silentPeers; ++i) {
      silent.push_back(std::make_unique<Silent>(first_->channel()));
      ASSERT_TRUE(silent.back()->connected());
    }
    SingleInstance later(config());
    auto role = later.claim({"x"}, "/");
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, SingleInstance::Role::handedOver);
    EXPECT_TRUE(testing::eventually([&] { return heard() == before + 1; }, 10s));
  }
}

// Without XDG_RUNTIME_DIR the socket goes to the user's folder in the temporary folder. A folder of
// that name that is not the user's own and private is never used (anyone who can write there could
// take the launcher's place): a fresh private one is, later starts find it, and it goes when the
// launcher stops.
TEST_F(SingleInstanceTest, AFallbackFolderPreparedBySomeoneElseIsNotUsed) {
  env_.set("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path usual = dir_ / "tmp" / ("quorvane-" + std::to_string(::getuid()));
  struct Case {
    const char* name;
    std::function<void()> prepare;
    bool needsRoot;
  };
  const Case cases[] = {
      {"another user's folder",
       [&] {
         fs::create_directory(usual);
         ASSERT_EQ(::chown(usual.c_str(), 65534, 65534), 0);
         ::chmod(usual.c_str(), 0700);
       },
       true},
      {"a folder others can write",
       [&] {
         fs::create_directory(usual);
         ::chmod(usual.c_str(), 0777);
       },
       false},
      {"a link to a folder", [&] { fs::create_directory_symlink(dir_ / "run", usual); }, false},
      {"a file", [&] { testing::writeFile(usual, "x"); }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needsRoot && ::getuid() != 0) continue;
    c.prepare();
    startFirst();
    const fs::path folder = fs::path(first_->channel()).parent_path();
    EXPECT_NE(folder, usual);
    EXPECT_EQ(folder.parent_path(), usual.parent_path());
    struct stat st {};
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(st.st_mode & 077, 0u);

    SingleInstance later(config());
    auto role = later.claim({}, "/");
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, SingleInstance::Role::handedOver);
    first_.reset();
    EXPECT_FALSE(fs::exists(folder)) << "the fresh folder outlived the launcher";
    std::error_code ec;
    EXPECT_TRUE(fs::exists(fs::symlink_status(usual))) << "the prepared folder was touched";
    fs::remove_all(usual, ec);
  }
}

// The usual folder, when it is the user's own and private, is the one used, and stays.
TEST_F(SingleInstanceTest, TheUsersOwnFallbackFolderIsUsedAndKept) {
  env_.set("XDG_RUNTIME_DIR", std::nullopt);
  const fs::path usual = dir_ / "tmp" / ("quorvane-" + std::to_string(::getuid()));
  startFirst();
  EXPECT_EQ(fs::path(first_->channel()).parent_path(), usual);
  first_.reset();
  EXPECT_TRUE(fs::is_directory(usual));
}

}  // namespace
}  // namespace quorvane
