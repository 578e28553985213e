#include "platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>

#include "support/eventually.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;

void writeScript(const fs::path& path, const std::string& body) {
  writeFile(path, "#!/bin/sh\n" + body);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// Waits until `path` holds a line ending in a line break; fails the test after `limit`.
std::string waitForFile(const fs::path& path, std::chrono::seconds limit = std::chrono::seconds(10)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string text = readFile(path);
    if (!text.empty() && text.back() == '\n') return text;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ADD_FAILURE() << path << " did not appear within " << limit.count() << " s";
  return {};
}

// The descriptors this process holds open.
size_t openDescriptors() {
  size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

TEST(FreeSpace, ReportsAVolumeAndFailsForAMissingPath) {
  TempDir tmp;
  auto free = freeSpace(tmp.path());
  ASSERT_TRUE(free.has_value()) << free.error().message();
  EXPECT_GT(*free, 0);
  EXPECT_FALSE(freeSpace(tmp / "missing" / "deeper").has_value());
}

class StartProcess : public ::testing::Test {
 protected:
  // The script records each argument on a line of its own, then its working folder, then what it
  // read from its standard input (which must be empty, and must not block).
  void SetUp() override {
    writeScript(script,
                "out=\"$1\"; shift\n"
                "for a in \"$@\"; do printf '[%s]\\n' \"$a\"; done > \"$out.part\"\n"
                "printf 'cwd=%s\\n' \"$(pwd -P)\" >> \"$out.part\"\n"
                "printf 'stdin=%s\\n' \"$(cat)\" >> \"$out.part\"\n"
                "mv \"$out.part\" \"$out\"\n"
                "exit 7\n");
    fs::create_directories(work);
  }

  TempDir tmp;
  fs::path script = tmp / "bin dir" / "record.sh";
  fs::path work = tmp / "work dir";
  fs::path out = tmp / "out.txt";
};

TEST_F(StartProcess, PassesArgumentsUnchangedAndRunsInTheWorkingFolder) {
  std::vector<std::string> args = {
      out.string(), "--", "--desde-launcher", "--quorvane-ticket=a b'c\"d", "$(touch pwned)", "; rm -rf x", "", "*"};
  auto process = startProcess(script, args, work);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  EXPECT_GT(process->pid(), 0);
  auto code = process->wait();
  ASSERT_TRUE(code.has_value()) << code.error().message();
  EXPECT_EQ(*code, 7);
  EXPECT_EQ(readFile(out),
            "[--]\n[--desde-launcher]\n[--quorvane-ticket=a b'c\"d]\n[$(touch pwned)]\n"
            "[; rm -rf x]\n[]\n[*]\ncwd=" +
                fs::canonical(work).string() + "\nstdin=\n");
  EXPECT_FALSE(fs::exists(work / "pwned"));
}

TEST_F(StartProcess, ReportsSignalsAndStartFailures) {
  fs::path killer = tmp / "killer.sh";
  writeScript(killer, "kill -9 $$\n");
  auto killed = startProcess(killer, {}, work);
  ASSERT_TRUE(killed.has_value());
  EXPECT_EQ(killed->wait().value_or(-1), 128 + SIGKILL);

  struct Case {
    const char* name;
    fs::path program;
    fs::path dir;
  } failures[] = {
      {"missing program", tmp / "nope.sh", work},
      {"not executable", tmp / "plain.txt", work},
      {"missing working folder", script, tmp / "no such dir"},
  };
  writeFile(tmp / "plain.txt", "echo hi\n");
  for (const auto& c : failures) {
    SCOPED_TRACE(c.name);
    auto process = startProcess(c.program, {out.string()}, c.dir);
    EXPECT_FALSE(process.has_value());
  }
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(StartProcess, DoesNotHandOverTheLaunchersDescriptors) {
  // A descriptor opened without close-on-exec (as a library might) must not reach the game.
  int leaked = ::open(script.c_str(), O_RDONLY);
  ASSERT_GE(leaked, 3);
  fs::path lister = tmp / "fds.sh";
  writeScript(lister, "ls /proc/$$/fd > \"$1.part\"; mv \"$1.part\" \"$1\"\n");
  auto process = startProcess(lister, {out.string()}, work);
  ::close(leaked);
  ASSERT_TRUE(process.has_value());
  ASSERT_TRUE(process->wait().has_value());
  std::string fds = readFile(out);
  EXPECT_EQ(fds.find(std::to_string(leaked) + "\n"), std::string::npos) << fds;
}

TEST_F(StartProcess, DoesNotWaitForTheProgram) {
  fs::path slow = tmp / "slow.sh";
  fs::path gate = tmp / "gate";
  // Runs until the test opens the gate; startProcess must return before that.
  writeScript(slow, "while [ ! -e \"$1\" ]; do sleep 0.02; done\necho done > \"$2\"\n");
  auto process = startProcess(slow, {gate.string(), out.string()}, work);
  ASSERT_TRUE(process.has_value());
  EXPECT_FALSE(fs::exists(out));
  writeFile(gate, "");
  EXPECT_EQ(process->wait().value_or(-1), 0);
  EXPECT_EQ(readFile(out), "done\n");
}

TEST_F(StartProcess, HandsTheProgramTheLaunchersEnvironment) {
  ScopedEnv env;
  env.set("QUORVANE_PRUEBA", "uno dos=tres");
  fs::path printer = tmp / "env.sh";
  writeScript(printer, "printf '%s\\n' \"$QUORVANE_PRUEBA\" > \"$1\"\n");
  auto process = startProcess(printer, {out.string()}, work);
  ASSERT_TRUE(process.has_value());
  ASSERT_TRUE(process->wait().has_value());
  EXPECT_EQ(readFile(out), "uno dos=tres\n");
}

// A Windows program runs through wine: QUORVANE_WINE (a path, or a name along PATH), else "wine"
// or "wine64" along PATH. A missing program, or no wine at all, is a failure to start, not a wine that fails.
TEST_F(StartProcess, StartsWindowsProgramsThroughWine) {
  ScopedEnv env;
  fs::path bin = tmp / "bin";
  fs::path game = tmp / "Juego" / "JUEGO.Exe";
  writeFile(game, "MZ");
  // Stand-ins for wine that record what they were asked to run; shell built-ins only, as PATH
  // holds nothing else.
  fs::path bin64 = tmp / "bin64";  // what Debian's wine64 alone puts along a PATH
  for (const fs::path& name : {bin / "wine", bin / "mi-wine", bin64 / "wine64"}) {
    writeScript(name, "printf '%s\\n' \"$0\" \"$@\" \"cwd=$(pwd -P)\" > \"" + out.string() + "\"\n");
  }
  struct Case {
    const char* name;
    std::optional<std::string> wine;  // QUORVANE_WINE
    fs::path program;
    std::optional<fs::path> runs;     // the wine that runs it; none: the start fails
    std::optional<std::string> path;  // PATH; none: the folder with "wine" and "mi-wine"
  } cases[] = {
      {"wine along PATH", std::nullopt, game, bin / "wine"},
      {"wine first, then wine64", std::nullopt, game, bin / "wine", bin64.string() + ":" + bin.string()},
      {"wine64 alone", std::nullopt, game, bin64 / "wine64", bin64.string()},
      {"QUORVANE_WINE a path", (bin / "mi-wine").string(), game, bin / "mi-wine"},
      {"QUORVANE_WINE a name", "mi-wine", game, bin / "mi-wine"},
      {"no such wine", "otro-wine", game, std::nullopt},
      {"missing program", std::nullopt, tmp / "Juego" / "falta.exe", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(out);
    env.set("PATH", c.path.value_or(bin.string()));
    env.set("QUORVANE_WINE", c.wine);
    auto process = startProcess(c.program, {"--", "a b"}, work);
    ASSERT_EQ(process.has_value(), c.runs.has_value());
    if (!process) continue;
    ASSERT_TRUE(process->wait().has_value());
    EXPECT_EQ(readFile(out),
              c.runs->string() + "\n" + game.string() + "\n--\na b\ncwd=" + fs::canonical(work).string() + "\n");
  }
}

TEST_F(StartProcess, AWaitEndsWithItsContextAndLeavesTheProgramRunning) {
  fs::path gate = tmp / "gate";
  fs::path slow = tmp / "slow.sh";
  writeScript(slow, "while [ ! -e \"$1\" ]; do sleep 0.02; done\nexit 3\n");
  auto process = startProcess(slow, {gate.string()}, work);
  ASSERT_TRUE(process.has_value());

  Ctx stop = Context::background();
  std::optional<Result<int>> first;
  std::atomic<bool> returned{false};
  {
    std::jthread waiter([&] {
      first = process->wait(stop);
      returned = true;
    });
    // Not a measurement: only so that the cancel usually finds the wait under way.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    stop->cancel();
    bool woke = testing::eventually([&] { return returned.load(); }, std::chrono::seconds(10));
    if (!woke) writeFile(gate, "");  // lets the wait end, so the test can
    ASSERT_TRUE(woke) << "the wait did not notice its context end";
  }
  ASSERT_FALSE(first->has_value());
  EXPECT_TRUE(isCancellation(first->error()));

  // Still running and still held: its own exit code once the gate opens, not a signal's.
  writeFile(gate, "");
  EXPECT_EQ(process->wait(Context::background()).value_or(-1), 3);
}

TEST(OpenFolder, StartsTheFileManagerWithThePathAsItsOneArgument) {
  TempDir tmp;
  ScopedEnv env;
  fs::path bin = tmp / "bin";
  fs::path out = tmp / "opened.txt";
  // A stand-in for xdg-open that records its process id and arguments, then stays open like a
  // file manager would.
  writeScript(bin / "xdg-open", "printf '%s|' $$ \"$@\" > \"" + out.string() +
                                    ".part\"\n"
                                    "echo >> \"" +
                                    out.string() +
                                    ".part\"\n"
                                    "mv \"" +
                                    out.string() + ".part\" \"" + out.string() +
                                    "\"\n"
                                    "exec sleep 30\n");
  env.set("PATH", bin.string() + ":/usr/bin:/bin");
  fs::path folder = tmp / "My Games" / "it's $(here)";
  fs::create_directories(folder);
  ASSERT_TRUE(openFolder(folder).has_value());
  std::string opened = waitForFile(out);
  size_t bar = opened.find('|');
  ASSERT_NE(bar, std::string::npos) << opened;
  EXPECT_EQ(opened.substr(bar + 1), folder.string() + "|\n");
  // openFolder returned while the stand-in still runs; it is nobody's child of ours, so it is
  // stopped by its id.
  pid_t opener = std::stoi(opened.substr(0, bar));
  EXPECT_EQ(::kill(opener, 0), 0) << "the file manager should still be running";
  ::kill(opener, SIGTERM);
}

TEST(OpenFolder, FailsWhenTheOpenerSaysNoFileManagerCanShowTheFolder) {
  struct Case {
    const char* name;
    const char* opener;
    bool shown;
  } cases[] = {
      {"handed over", "exit 0\n", true},
      {"no method available", "echo 'xdg-open: no method available' >&2\nexit 3\n", false},
      {"killed", "kill -KILL $$\n", false},
  };
  for (const auto& c : cases) {
    TempDir tmp;
    ScopedEnv env;
    writeScript(tmp / "bin" / "xdg-open", c.opener);
    env.set("PATH", (tmp / "bin").string() + ":/usr/bin:/bin");
    EXPECT_EQ(openFolder(tmp.path()).has_value(), c.shown) << c.name;
  }
}

TEST(OpenFolder, FailsWithoutAFileManager) {
  TempDir tmp;
  ScopedEnv env;
  env.set("PATH", tmp.path().string());
  EXPECT_FALSE(openFolder(tmp.path()).has_value());
}

TEST(Relaunch, StartsTheNewProgramOnlyAfterTheOldProcessEnded) {
  TempDir tmp;
  fs::path gate = tmp / "gate";
  fs::path marker = tmp / "started.txt";
  fs::path oldProgram = tmp / "old.sh";
  writeScript(oldProgram, "while [ ! -e \"$1\" ]; do sleep 0.02; done\n");
  // The new program's path has a quote and a space: it must arrive as a path, not as code.
  fs::path newProgram = tmp / "new 'launcher'.sh";
  writeScript(newProgram, "echo \"started $#\" > \"" + marker.string() +
                              ".part\"\n"
                              "mv \"" +
                              marker.string() + ".part\" \"" + marker.string() + "\"\n");
  auto old = startProcess(oldProgram, {gate.string()}, tmp.path());
  ASSERT_TRUE(old.has_value());

  size_t descriptors = openDescriptors();
  ASSERT_TRUE(relaunch(old->pid(), newProgram).has_value());
  // The helper took its own copy of the handle on the old process; the launcher keeps none.
  EXPECT_EQ(openDescriptors(), descriptors);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(fs::exists(marker)) << "started while the old process still ran";

  writeFile(gate, "");
  // Not reaped yet on purpose: the old process is a zombie until wait(), and ended all the same.
  std::string started = waitForFile(marker);
  EXPECT_EQ(started, "started 0\n");
  ASSERT_TRUE(old->wait().has_value());
}

TEST(Relaunch, StartsAtOnceWhenTheOldProcessIsGoneAndRefusesAMissingProgram) {
  TempDir tmp;
  fs::path marker = tmp / "started.txt";
  fs::path program = tmp / "new.sh";
  writeScript(program, "echo ok > \"" + marker.string() + ".part\"; mv \"" + marker.string() + ".part\" \"" +
                           marker.string() + "\"\n");
  auto gone = startProcess("/bin/true", {}, tmp.path());
  ASSERT_TRUE(gone.has_value());
  int64_t pid = gone->pid();
  ASSERT_TRUE(gone->wait().has_value());

  ASSERT_TRUE(relaunch(pid, program).has_value());
  EXPECT_EQ(waitForFile(marker), "ok\n");
  EXPECT_FALSE(relaunch(pid, tmp / "missing").has_value());
}

TEST(Relaunch, HandsTheNewProgramItsArgumentsAndAddedVariables) {
  TempDir tmp;
  ScopedEnv env;
  env.set("QUORVANE_REPLACED", "old value");
  fs::path marker = tmp / "started.txt";
  fs::path program = tmp / "new.sh";
  writeScript(
      program,
      "{ printf '%s|' \"$#\" \"$@\" \"$QUORVANE_ADDED\" \"$QUORVANE_REPLACED\" \"${HOME:+home}\"; echo; } > \"" +
          marker.string() + ".part\"; mv \"" + marker.string() + ".part\" \"" + marker.string() + "\"\n");
  auto gone = startProcess("/bin/true", {}, tmp.path());
  ASSERT_TRUE(gone.has_value());
  int64_t pid = gone->pid();
  ASSERT_TRUE(gone->wait().has_value());

  StartWith with{{"--memory-credentials", "two words", "$(not run)"},
                 {{"QUORVANE_ADDED", "a secret"}, {"QUORVANE_REPLACED", "new value"}}};
  ASSERT_TRUE(relaunch(pid, program, with).has_value());
  // The rest of the environment is inherited (HOME), and nothing of it reached the arguments.
  EXPECT_EQ(waitForFile(marker), "3|--memory-credentials|two words|$(not run)|a secret|new value|home|\n");
}

TEST(SelfPath, NamesTheRunningProgram) {
  auto self = selfPath();
  ASSERT_TRUE(self.has_value());
  EXPECT_EQ(self->filename(), "platform_tests");
  EXPECT_EQ(selfPid(), static_cast<int64_t>(::getpid()));
}

TEST(WindowsCommandLine, QuotesOnlyWhatNeedsIt) {
  struct Case {
    const char* name;
    std::vector<std::wstring> args;
    std::wstring want;
  } cases[] = {
      {"plain", {L"--desde-launcher"}, L"\"C:\\G\\game.exe\" --desde-launcher"},
      {"space", {L"a b"}, L"\"C:\\G\\game.exe\" \"a b\""},
      {"empty argument survives", {L""}, L"\"C:\\G\\game.exe\" \"\""},
      {"quote escaped", {L"a\"b"}, L"\"C:\\G\\game.exe\" \"a\\\"b\""},
      {"backslashes before a quote doubled", {L"a\\\"b"}, L"\"C:\\G\\game.exe\" \"a\\\\\\\"b\""},
      {"lone backslashes stay", {L"C:\\x\\y"}, L"\"C:\\G\\game.exe\" C:\\x\\y"},
      {"trailing backslash before the closing quote doubled",
       {L"C:\\my dir\\"},
       L"\"C:\\G\\game.exe\" \"C:\\my dir\\\\\""},
      {"tab", {L"a\tb"}, L"\"C:\\G\\game.exe\" \"a\tb\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(windowsCommandLine(L"C:\\G\\game.exe", c.args), c.want);
  }
}

TEST(MemoryCredentialStore, KeepsEntriesApartAndRefusesLongSecrets) {
  MemoryCredentialStore store;
  ASSERT_TRUE(store.write("svc", "a", "1").has_value());
  ASSERT_TRUE(store.write("svc", "b", "2").has_value());
  ASSERT_TRUE(store.write("svc", "a", "3").has_value());
  EXPECT_EQ(store.read("svc", "a").value(), "3");
  EXPECT_EQ(store.read("svc", "b").value(), "2");
  EXPECT_EQ(store.read("other", "a").value(), std::nullopt);
  EXPECT_TRUE(store.write("svc", "a", std::string(kMaxSecretBytes, 'x')).has_value());
  EXPECT_FALSE(store.write("svc", "a", std::string(kMaxSecretBytes + 1, 'x')).has_value());
  EXPECT_EQ(store.read("svc", "a").value(), std::string(kMaxSecretBytes, 'x')) << "a refused write changes nothing";
  EXPECT_TRUE(store.remove("svc", "missing").has_value());
}

}  // namespace
}  // namespace quorvane
