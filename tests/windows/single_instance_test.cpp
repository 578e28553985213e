// One web shell per configuration folder on Windows: the lock file, the hand-over over the named
// pipe, and what keeps another user from making that pipe first or hearing on it.
#include "shell/single_instance.h"

#include "base/win32.h"
// base/win32.h first: aclapi.h uses the types of windows.h.
#include <aclapi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "support/pattern.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

using namespace std::chrono_literals;

// Polls until `done` or the limit; the test asserts on the answer.
template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

class SingleInstanceTest : public ::testing::Test {
 protected:
  void startFirst() {
    first_ = std::make_unique<SingleInstance>(dir_ / "config");
    auto role = first_->claim({}, "C:\\");
    ASSERT_TRUE(role) << role.error().message();
    ASSERT_EQ(*role, SingleInstance::Role::first);
    first_->listen([this](const std::vector<std::string>& args, const std::string& cwd) {
      std::lock_guard lock(mu_);
      heard_.push_back(cwd + ":" + (args.empty() ? "" : args.front()));
    });
  }
  Result<SingleInstance::Role> later(const std::string& arg) {
    SingleInstance start(dir_ / "config");
    return start.claim({arg}, "C:\\juegos");
  }
  size_t heard() {
    std::lock_guard lock(mu_);
    return heard_.size();
  }

  testing::TempDir dir_;
  std::unique_ptr<SingleInstance> first_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

TEST_F(SingleInstanceTest, ALaterStartHandsItsArgumentsToTheFirst) {
  startFirst();
  auto role = later("--jugar=ambar");
  ASSERT_TRUE(role) << role.error().message();
  EXPECT_EQ(*role, SingleInstance::Role::handedOver);
  ASSERT_TRUE(eventually([&] { return heard() == 1; }));
  EXPECT_EQ(heard_.front(), "C:\\juegos:--jugar=ambar");
}

// The name carries a random part of each run: another user cannot make the pipe before the
// launcher does.
TEST_F(SingleInstanceTest, ThePipeHasAFreshUnguessableNameEachRun) {
  startFirst();
  const std::string name = first_->channel();
  EXPECT_TRUE(testing::matchWhole(name, R"(\\\\\.\\pipe\\quorvane-web-[0-9a-f]{16}-[0-9a-f]{32})")) << name;
  first_.reset();
  startFirst();
  EXPECT_NE(first_->channel(), name) << "the next run's pipe has the same name";
}

HANDLE firstInstance(const std::string& name) {
  return CreateNamedPipeW(widen(name).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE, PIPE_TYPE_MESSAGE,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, nullptr);
}

// The first instance is the launcher's: the same name made again as a first instance, as another
// user who learnt it would, is refused.
TEST_F(SingleInstanceTest, NoOneElseMakesAFirstInstanceOfThePipe) {
  // Wine lets a second "first" instance be made; only a system that refuses it can show it here.
  const Handle probe(firstInstance("\\\\.\\pipe\\quorvane-test-first-instance"));
  ASSERT_NE(probe.get(), INVALID_HANDLE_VALUE);
  const Handle again(firstInstance("\\\\.\\pipe\\quorvane-test-first-instance"));
  if (again.get() != INVALID_HANDLE_VALUE) GTEST_SKIP() << "this system does not refuse a second first instance";
  startFirst();
  const Handle squat(firstInstance(first_->channel()));
  EXPECT_EQ(squat.get(), INVALID_HANDLE_VALUE) << "a second first instance was made";
}

// The pipe's access list has one entry: the current user.
TEST_F(SingleInstanceTest, ThePipeAdmitsTheCurrentUserOnly) {
  startFirst();
  Handle client(CreateFileW(widen(first_->channel()).c_str(), READ_CONTROL, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  ASSERT_NE(client.get(), INVALID_HANDLE_VALUE) << GetLastError();
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  ASSERT_EQ(GetSecurityInfo(client.get(), SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr,
                            &descriptor),
            static_cast<DWORD>(ERROR_SUCCESS));
  ASSERT_NE(dacl, nullptr) << "no access list: everyone may open the pipe";
  EXPECT_EQ(dacl->AceCount, 1);
  void* ace = nullptr;
  ASSERT_TRUE(GetAce(dacl, 0, &ace));
  HANDLE token = nullptr;
  ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
  Handle owner(token);
  char info[256];
  DWORD size = 0;
  ASSERT_TRUE(GetTokenInformation(token, TokenUser, info, sizeof info, &size));
  auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
  EXPECT_EQ(allowed->Header.AceType, ACCESS_ALLOWED_ACE_TYPE);
  EXPECT_TRUE(EqualSid(reinterpret_cast<PSID>(&allowed->SidStart), reinterpret_cast<TOKEN_USER*>(info)->User.Sid));
  LocalFree(descriptor);
}

// Clients that open the pipe and say nothing hold a place each for a short time only.
TEST_F(SingleInstanceTest, SilentPeersDoNotHoldBackAHandOver) {
  startFirst();
  for (int silentPeers : {3, 20}) {
    SCOPED_TRACE(silentPeers);
    const size_t before = heard();
    std::vector<std::unique_ptr<Handle>> silent;
    for (int i = 0; i < silentPeers; ++i) {
      silent.push_back(std::make_unique<Handle>(CreateFileW(
          widen(first_->channel()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr)));
    }
    auto role = later("x");
    ASSERT_TRUE(role) << role.error().message();
    EXPECT_EQ(*role, SingleInstance::Role::handedOver);
    EXPECT_TRUE(eventually([&] { return heard() == before + 1; }));
  }
}

}  // namespace
}  // namespace quorvane
