// The launcher updating itself: comparing versions, the program's place, the platform's rules for
// a downloaded program and for the Windows relaunch, the check and the download against the
// stand-in service, the swap of the program files, the restart's refusals and the clean-up.
#include "app/update.h"

#include <elf.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "app/app.h"
#include "platform/platform.h"
#include "store/state.h"
#include "support/captured_stderr.h"
#include "support/eventually.h"
#include "support/game_folder.h"
#include "support/signed_in_app.h"
#include "support/temp_dir.h"

namespace quorvane {

// Announces a release as a catalogue answer would, at a moment the test chooses.
struct SelfUpdateProbe {
  static void announce(App& app, const SelfRelease& release) { app.checkSelf(release); }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::CapturedStderr;
using testing::eventually;
using testing::folderTree;
using testing::readFile;
using testing::releaseTree;
using testing::TempDir;
using testing::writeFile;

void writeProgram(const fs::path& path, const std::string& content) {
  writeFile(path, content);
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

// ---------------------------------------------------------------------------------------------
// Versions

TEST(OlderVersion, ComparesPartByPartAndStopsAtTheFirstDifference) {
  struct Case {
    const char* a;
    const char* b;
    bool older;
  };
  const Case cases[] = {
      {"1.2", "1.2.1", true},      // a missing part is empty text, which sorts first
      {"1.2", "1.2.0", true},      //
      {"1.2.0", "1.2", false},     //
      {"1.9", "1.10", true},       // numbers, not text
      {"1.10", "1.9", false},      //
      {"1.01.5", "1.1.9", false},  // equal as numbers: the walk stops there
      {"1.1.9", "1.01.5", false},  //
      {"1.3.0-beta", "1.3.0", false},
      {"1.3.0", "1.3.0-beta", true},  // "0" sorts before "0-beta"
      {"1.3.0", "1.3.0", false},
      {"1.3.0", "1.3.5", true},
      {"1.3.0", "1.4.0", true},
      {"2.0", "1.99", false},
      {"", "1", true},
      {"", "", false},
      {"-1", "0", true},  // signed numbers
      {"+2", "10", true},
      {"-0", "0", false},
      {"99999999999999999999", "100000000000000000000", true},  // beyond 64 bits
      {"1.a", "1.b", true},
      {"1.b", "1.a", false},
      {"1.\xc3\xa9", "1.z", false},  // bytes compare unsigned: 0xC3 sorts after 'z'
  };
  for (const Case& c : cases) EXPECT_EQ(olderVersion(c.a, c.b), c.older) << '"' << c.a << "\" < \"" << c.b << '"';
}

// ---------------------------------------------------------------------------------------------
// The program's place and the platform's rules

TEST(SelfLocation, NamesTheFolderAndFileOfARegularProgramWithLinksResolved) {
  TempDir tmp;
  writeProgram(tmp / "real" / "launcher", "programa");
  fs::create_directories(tmp / "links");
  fs::create_symlink(tmp / "real" / "launcher", tmp / "links" / "atajo");

  auto direct = selfLocation(tmp / "real" / "launcher");
  ASSERT_TRUE(direct);
  EXPECT_EQ(direct->folder, fs::canonical(tmp / "real"));
  EXPECT_EQ(direct->name, "launcher");
  auto linked = selfLocation(tmp / "links" / "atajo");
  ASSERT_TRUE(linked);
  EXPECT_EQ(linked->folder, fs::canonical(tmp / "real"));
  EXPECT_EQ(linked->name, "launcher");

  EXPECT_FALSE(selfLocation(tmp / "real")) << "a folder is not a program";
  EXPECT_FALSE(selfLocation(tmp / "missing"));

  auto own = selfLocation();  // the system's answer: this test program
  ASSERT_TRUE(own);
  EXPECT_EQ(own->name, "app_tests");
}

TEST(HasExeExtension, AcceptsExeInAnyLetterCaseAfterTheLastSeparator) {
  const std::pair<const char*, bool> cases[] = {
      {"C:\\Juegos\\Launcher.exe", true},
      {"/opt/q/launcher.EXE", true},
      {"launcher.ExE", true},
      {"launcher", false},
      {"launcher.exe.bak", false},
      {"C:\\x.exe\\launcher", false},
      {"/x.exe/launcher", false},
      {"launcher.exec", false},
      {".exe", true},
      {"launcherexe", false},
  };
  for (const auto& [path, expected] : cases) EXPECT_EQ(hasExeExtension(path), expected) << path;
}

// The start of this test program with a header field changed: an ELF for another machine or class.
fs::path patchedElf(const TempDir& tmp, const std::string& name, size_t offset, std::string bytes) {
  fs::path copy = tmp / name;
  // The header is all the check reads.
  std::string head(4096, '\0');
  std::ifstream("/proc/self/exe", std::ios::binary).read(head.data(), static_cast<std::streamsize>(head.size()));
  head.replace(offset, bytes.size(), bytes);
  writeProgram(copy, head);
  return copy;
}

TEST(RunnableHere, AcceptsOnlyProgramsThisMachineCanStart) {
  TempDir tmp;
  writeProgram(tmp / "guion", "#!/bin/sh\necho hola\n");
  writeProgram(tmp / "guion-espacios", "#!  /bin/sh -e\necho hola\n");
  writeProgram(tmp / "sin-interprete", "#!/no/existe/sh\necho hola\n");
  writeProgram(tmp / "vacio-tras-almohadilla", "#!\n");
  writeProgram(tmp / "windows.exe", std::string("MZ\x90\0", 4) + std::string(200, '\0'));
  writeProgram(tmp / "texto", "hola\n");
  writeFile(tmp / "sin-permiso", "#!/bin/sh\n");
#if defined(__x86_64__)
  constexpr uint16_t kOtherMachine = EM_AARCH64;
#else
  constexpr uint16_t kOtherMachine = EM_X86_64;
#endif
  struct Case {
    fs::path path;
    bool runnable;
  };
  const Case cases[] = {
      {"/proc/self/exe", true},
      {tmp / "guion", true},
      {tmp / "guion-espacios", true},
      {tmp / "sin-interprete", false},
      {tmp / "vacio-tras-almohadilla", false},
      {tmp / "windows.exe", false},
      {tmp / "texto", false},
      {tmp / "sin-permiso", false},
      {tmp / "missing", false},
      // e_machine of another architecture; then the other class.
      {patchedElf(tmp, "otra-maquina", EI_NIDENT + 2, {char(kOtherMachine & 0xff), char(kOtherMachine >> 8)}), false},
      {patchedElf(tmp, "otra-clase", EI_CLASS, std::string(1, sizeof(void*) == 8 ? ELFCLASS32 : ELFCLASS64)), false},
  };
  for (const Case& c : cases) {
    auto verdict = runnableHere(c.path);
    EXPECT_EQ(verdict.has_value(), c.runnable) << c.path << (verdict ? "" : ": " + verdict.error().message());
  }
}

// The first bytes of a PE program: the DOS header pointing at the PE header at 0x80.
std::string peHead(uint16_t machine, uint16_t characteristics) {
  std::string head(0x80 + 24, '\0');
  head[0] = 'M';
  head[1] = 'Z';
  head[0x3C] = '\x80';
  head.replace(0x80, 4, std::string("PE\0\0", 4));
  head[0x84] = static_cast<char>(machine & 0xff);
  head[0x85] = static_cast<char>(machine >> 8);
  head[0x96] = static_cast<char>(characteristics & 0xff);
  head[0x97] = static_cast<char>(characteristics >> 8);
  return head;
}

TEST(PeProgramFor, AcceptsAnExecutableImageOfTheMachineOnly) {
  constexpr uint16_t kAmd64 = 0x8664, kArm64 = 0xAA64, kExecutable = 0x0022, kDll = 0x2022;
  EXPECT_TRUE(peProgramFor(peHead(kAmd64, kExecutable), kAmd64));
  EXPECT_FALSE(peProgramFor(peHead(kArm64, kExecutable), kAmd64));
  EXPECT_FALSE(peProgramFor(peHead(kAmd64, kDll), kAmd64));
  EXPECT_FALSE(peProgramFor(peHead(kAmd64, 0x0020), kAmd64)) << "not marked executable";
  EXPECT_FALSE(peProgramFor(peHead(kAmd64, kExecutable).substr(0, 0x90), kAmd64)) << "cut short";
  std::string farAway = peHead(kAmd64, kExecutable);
  farAway[0x3F] = '\x7f';  // the PE header would lie 2 GB further on
  EXPECT_FALSE(peProgramFor(farAway, kAmd64));
  EXPECT_FALSE(
      peProgramFor("\x7f"
                   "ELF",
                   kAmd64));
}

TEST(RelaunchCommand, IsOneHiddenPowerShellWithThePathInASingleQuotedString) {
  RelaunchCommand cmd = relaunchCommand(4242, "C:\\Users\\O'Neil\\Quorvane\\Launcher.exe");
  EXPECT_EQ(cmd.program, "powershell");
  EXPECT_EQ(cmd.args,
            (std::vector<std::string>{"-NoProfile", "-WindowStyle", "Hidden", "-Command",
                                      "Wait-Process -Id 4242 -ErrorAction SilentlyContinue; "
                                      "Start-Process -FilePath 'C:\\Users\\O''Neil\\Quorvane\\Launcher.exe'"}));
  EXPECT_EQ(cmd.creationFlags, 0x08000200u);
  EXPECT_TRUE(cmd.hiddenWindow);

  // PowerShell also closes a single-quoted string at a typographic quote: doubled as well.
  EXPECT_EQ(relaunchCommand(1, "C:\\O\xe2\x80\x99Neil\\L.exe").args[4],
            "Wait-Process -Id 1 -ErrorAction SilentlyContinue; Start-Process -FilePath "
            "'C:\\O\xe2\x80\x99\xe2\x80\x99Neil\\L.exe'");
  EXPECT_EQ(relaunchCommand(1, "C:\\a''b$x;\"c\".exe").args[4],
            "Wait-Process -Id 1 -ErrorAction SilentlyContinue; Start-Process -FilePath 'C:\\a''''b$x;\"c\".exe'");
}

TEST(RelaunchCommand, ArgumentsFollowAsOneTextThatTheNewProgramSplitsBackIntoThem) {
  // As the C runtime splits it: blanks quoted, a quote escaped, backslashes doubled only before a
  // quote; then the whole text inside PowerShell's single quotes, each single quote doubled.
  const std::vector<std::string> args{"--memory-credentials", "--listen",  "127.0.0.1:8080", "a b",
                                      "say \"hi\"",           "C:\\dir\\", "O'Neil"};
  EXPECT_EQ(relaunchCommand(7, "C:\\L.exe", args).args[4],
            "Wait-Process -Id 7 -ErrorAction SilentlyContinue; Start-Process -FilePath 'C:\\L.exe' -ArgumentList "
            "'--memory-credentials --listen 127.0.0.1:8080 \"a b\" \"say \\\"hi\\\"\" C:\\dir\\ O''Neil'");
  // Without arguments the command is the window's, word for word.
  EXPECT_EQ(relaunchCommand(7, "C:\\L.exe", {}).args[4],
            "Wait-Process -Id 7 -ErrorAction SilentlyContinue; Start-Process -FilePath 'C:\\L.exe'");
}

// ---------------------------------------------------------------------------------------------
// The swap and the clean-up, on folders of the test's own

// A program folder with the running program and a finished download of the new one.
class SwapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeProgram(program(), "viejo");
    writeProgram(stage() / "bin" / "launcher-nuevo", "nuevo");
    record.GameID = kLauncherGameID;
    record.Version = "1.4.0";
    record.Launch = "bin/launcher-nuevo";
  }
  void saveRecord() { ASSERT_TRUE(saveInstalled(record, stage())); }
  fs::path folder() const { return tmp / "Quorvane"; }
  fs::path program() const { return folder() / "launcher"; }
  fs::path stage() const { return folder() / kUpdateStageFolder; }
  fs::path old() const { return stage() / "anterior-launcher"; }

  TempDir tmp;
  Installed record;
};

TEST_F(SwapTest, MovesTheRunningProgramAsideAndTheNewOneInAfterRemovingAnEarlierOldOne) {
  saveRecord();
  writeFile(old() / "resto", "de un intento anterior");  // a whole folder in the way
  auto swapped = swapSelf(folder(), "launcher", "1.3.0");
  ASSERT_TRUE(swapped) << swapped.error().message();
  EXPECT_EQ(*swapped, program());
  EXPECT_EQ(readFile(program()), "nuevo");
  EXPECT_EQ(readFile(old()), "viejo");
  EXPECT_FALSE(fs::exists(stage() / "bin" / "launcher-nuevo"));
}

TEST_F(SwapTest, LeavesTheProgramInPlaceWhenTheSwapCannotHappen) {
  struct Case {
    const char* what;
    std::string launch;  // empty: no install record at all
    bool programThere = true;
    const char* message = nullptr;
    ErrorKind kind = ErrorKind::disk;
    std::string version = "1.4.0";  // of the download; 1.3.0 runs
  };
  const Case cases[] = {
      {"nothing downloaded", "", true, "nothing downloaded", ErrorKind::other},
      {"outside the stage folder", "../launcher", true, nullptr, ErrorKind::bad_path},
      {"the new program is missing: the old one goes back", "bin/no-existe"},
      {"the running program is missing: nothing moves", "bin/launcher-nuevo", false},
      {"an older download", "bin/launcher-nuevo", true, "the downloaded version 1.2.0 is not newer", ErrorKind::other,
       "1.2.0"},
      {"the running version downloaded", "bin/launcher-nuevo", true, "the downloaded version 1.3.0 is not newer",
       ErrorKind::other, "1.3.0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(stage() / kStateFolder / kInstalledFile, ec);
    if (!c.launch.empty()) {
      record.Launch = c.launch;
      record.Version = c.version;
      saveRecord();
    }
    if (!c.programThere) fs::remove(program());
    auto swapped = swapSelf(folder(), "launcher", "1.3.0");
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(is(swapped.error(), c.kind)) << swapped.error().message();
    if (c.message != nullptr) {
      EXPECT_EQ(swapped.error().message(), c.message);
    }
    if (c.programThere) {
      EXPECT_EQ(readFile(program()), "viejo");
    }
    EXPECT_FALSE(fs::exists(old()));
    EXPECT_EQ(readFile(stage() / "bin" / "launcher-nuevo"), "nuevo");
    if (!c.programThere) writeProgram(program(), "viejo");
  }
}

// A stage folder changed after its download was proved: only a regular file inside it is moved.
// A link moved one folder up points at nothing or at any program, and a path through a link would
// move a file of the player's from outside the folder into the launcher's place.
TEST_F(SwapTest, NeverMovesALinkAFolderOrAFileReachedThroughALink) {
  const fs::path neighbour = tmp / "vecino";
  writeProgram(neighbour / "tool.sh", "del vecino");
  fs::create_symlink("bin/launcher-nuevo", stage() / "relativo");
  fs::create_symlink("/usr/bin/env", stage() / "absoluto");
  fs::create_directory_symlink("../../vecino", stage() / "d");
  const auto stageBefore = folderTree(stage());
  const auto neighbourBefore = folderTree(neighbour);
  for (const char* launch : {"relativo", "absoluto", "d/tool.sh", "bin"}) {
    SCOPED_TRACE(launch);
    record.Launch = launch;
    saveRecord();
    auto swapped = swapSelf(folder(), "launcher", "1.3.0");
    ASSERT_FALSE(swapped);
    EXPECT_TRUE(is(swapped.error(), ErrorKind::bad_path)) << swapped.error().message();
    EXPECT_EQ(readFile(program()), "viejo");
    EXPECT_FALSE(fs::exists(old()));
    EXPECT_EQ(folderTree(stage()), stageBefore);
    EXPECT_EQ(folderTree(neighbour), neighbourBefore);
  }
}

TEST_F(SwapTest, CleanStageRemovesOldProgramsAndTheFolderOnlyOnceItsVersionRuns) {
  saveRecord();
  writeFile(old(), "viejo");
  writeFile(stage() / "anterior-otro" / "dentro", "x");
  cleanStage(stage(), "1.3.0");
  EXPECT_FALSE(fs::exists(old()));
  EXPECT_FALSE(fs::exists(stage() / "anterior-otro"));
  EXPECT_EQ(readFile(stage() / "bin" / "launcher-nuevo"), "nuevo") << "a download not yet applied is kept";

  cleanStage(stage(), "1.4.0");
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_EQ(readFile(program()), "viejo");

  cleanStage(stage(), "1.4.0");  // no stage folder at all: nothing to do
  EXPECT_FALSE(fs::exists(stage()));
}

// ---------------------------------------------------------------------------------------------
// The check, the download and the restart against the stand-in service

// An application running as launcher 1.3.0 whose program file lies in the test's folder, signed in
// and with the catalogue loaded. Downloads are held to about 1 MB/s, so that a release with a
// few megabytes of padding is still downloading when the test acts on it.
class SelfUpdateTest : public testing::SignedInAppTest {
 protected:
  void SetUp() override { writeProgram(program(), "launcher 1.3.0"); }

  void start(const std::string& version = "1.3.0") {
    static constexpr const char* kGames[] = {"bruma"};
    options.version = version;
    options.install.speedLimit = 1'000'000;
    options.program = programOption.empty() ? program() : programOption;
    startApp(kGames);
  }

  // Publishes the launcher from a folder: a shell script (or `launch` bytes) and `padding` bytes.
  Manifest publish(const std::string& version, const std::string& required = "", size_t padding = 0,
                   const std::string& launchName = "quorvane-launcher",
                   const std::string& launchBytes = "#!/bin/sh\necho nuevo\n") {
    fs::path folder = env.tmp / ("publicar-" + version);
    fs::remove_all(folder);
    writeProgram(folder / launchName, launchBytes);
    if (padding > 0) writeFile(folder / "relleno.bin", std::string(padding, 'r'));
    auto published = env.svc.publishLauncher({.version = version,
                                              .notes = "Notas " + version,
                                              .folder = folder,
                                              .launch = launchName,
                                              .required = required});
    EXPECT_TRUE(published) << published.error().message();
    return published.value_or(Manifest{});
  }

  bool becomes(const std::string& state) {
    return eventually([&] { return app->SelfUpdateState().State == state; }, 30s);
  }
  // Requests for the launcher's manifest: one per download run.
  int manifestRequests() const {
    int n = 0;
    for (const auto& r : env.svc.requests()) n += r.path == "/api/launcher/games/quorvane-launcher/windows";
    return n;
  }
  size_t launcherEvents() const { return shell.count("launcher"); }
  std::vector<std::string> eventNames() const {
    std::vector<std::string> names;
    for (const auto& e : shell.events()) names.push_back(e.name);
    return names;
  }

  fs::path program() const { return env.tmp / "programa" / "quorvane-launcher"; }
  fs::path stage() const { return env.tmp / "programa" / kUpdateStageFolder; }

  fs::path programOption;  // empty: program()
};

TEST_F(SelfUpdateTest, TheRunningVersionAnnouncedLeavesTheRecordEmptyAndSendsNothing) {
  start();  // the service announces 1.3.0
  ASSERT_TRUE(app->Library());
  SelfUpdate self = app->SelfUpdateState();
  EXPECT_EQ(self.State, "");
  EXPECT_EQ(self.Version, "");
  EXPECT_FALSE(self.Required);
  EXPECT_EQ(launcherEvents(), 0u);
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_EQ(manifestRequests(), 0);
}

TEST_F(SelfUpdateTest, ANewerReleaseIsDownloadedOnceAndEndsReady) {
  start();
  const Manifest m = publish("1.4.0", "1.3.5", 2'000'000);
  shell.clear();
  ASSERT_TRUE(app->Library());
  SelfUpdate self = app->SelfUpdateState();
  EXPECT_EQ(self.State, "downloading");
  EXPECT_EQ(self.Version, "1.4.0");
  EXPECT_EQ(self.Notes, "Notas 1.4.0");
  EXPECT_TRUE(self.Required);
  EXPECT_EQ(self.Page, env.svc.baseUrl() + "/es/launcher/");
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"launcher", "library"}));

  // The same announcement again: nothing changes, nothing is sent, no second download.
  shell.clear();
  ASSERT_TRUE(app->Library());
  EXPECT_EQ(app->SelfUpdateState().State, "downloading");
  EXPECT_EQ(launcherEvents(), 0u);

  ASSERT_TRUE(becomes("ready"));
  EXPECT_TRUE(shell.waitFor("launcher", 1));
  EXPECT_EQ(manifestRequests(), 1);
  EXPECT_EQ(folderTree(stage()), releaseTree(m));
  EXPECT_EQ(loadInstalled(stage()).GameID, kLauncherGameID);
  EXPECT_EQ(readFile(program()), "launcher 1.3.0") << "nothing is swapped before the restart";

  // Still the same announcement once ready: it stays ready.
  ASSERT_TRUE(app->Library());
  EXPECT_EQ(app->SelfUpdateState().State, "ready");
  EXPECT_EQ(manifestRequests(), 1);
}

TEST_F(SelfUpdateTest, RequiredFollowsTheAnnouncedFloorAlone) {
  start();
  publish("1.4.0", "");
  ASSERT_TRUE(app->Library());
  EXPECT_FALSE(app->SelfUpdateState().Required);
  ASSERT_TRUE(becomes("ready"));

  struct Case {
    const char* required;
    bool expected;
  };
  for (Case c : {Case{"1.3.5", true}, Case{"1.3.0", false}, Case{"1.2.9", false}, Case{"1.10", true}}) {
    publish("1.4.0", c.required);  // republished: the same version with another floor
    shell.clear();
    ASSERT_TRUE(app->Library());
    SelfUpdate self = app->SelfUpdateState();
    EXPECT_EQ(self.Required, c.expected) << c.required;
    EXPECT_EQ(self.State, "ready") << "the download is not started again";
  }
  EXPECT_EQ(manifestRequests(), 1);

  // Back to the running version: the record empties, and the page hears it.
  publish("1.3.0");
  shell.clear();
  ASSERT_TRUE(app->Library());
  EXPECT_EQ(app->SelfUpdateState().State, "");
  EXPECT_FALSE(app->SelfUpdateState().Required);
  EXPECT_EQ(eventNames(), (std::vector<std::string>{"launcher", "library"}));
}

// The catalogue is not signed: an older launcher announced (a rollback to a known fault) is never
// fetched, whatever floor comes with it, and the refusal is logged once however often it repeats.
TEST_F(SelfUpdateTest, AnOlderOrEqualReleaseAnnouncedIsNeverDownloaded) {
  for (const char* version : {"1.2.0", "1.3", "1.03.0"}) {
    SCOPED_TRACE(version);
    app.reset();
    fs::remove_all(stage());
    start();
    publish(version, "1.3.5");
    CapturedStderr log;
    shell.clear();
    for (int load = 0; load < 2; ++load) ASSERT_TRUE(app->Library());
    const SelfUpdate self = app->SelfUpdateState();
    EXPECT_EQ(self.State, "");
    EXPECT_EQ(self.Version, "");
    EXPECT_FALSE(self.Required);
    EXPECT_EQ(launcherEvents(), 0u);
    EXPECT_EQ(manifestRequests(), 0);
    EXPECT_FALSE(fs::exists(stage()));
    EXPECT_EQ(readFile(program()), "launcher 1.3.0");
    const std::string line = std::string("el launcher anunciado ") + version + " no es más nuevo";
    const std::string text = log.text();
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << "logged once: " << text;
    auto restarted = app->RestartToUpdate();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message(), "not_ready");
  }
}

TEST_F(SelfUpdateTest, ADevelopmentBuildNeverUpdatesItself) {
  start("dev");
  publish("1.4.0", "9.0");
  ASSERT_TRUE(app->Library());
  SelfUpdate self = app->SelfUpdateState();
  EXPECT_EQ(self.State, "");
  EXPECT_FALSE(self.Required);
  EXPECT_EQ(manifestRequests(), 0);
  EXPECT_FALSE(fs::exists(stage()));
}

TEST_F(SelfUpdateTest, AProgramThatCannotBeReplacedGivesManual) {
  for (const fs::path& where : {env.tmp / "programa", env.tmp / "no-existe"}) {
    SCOPED_TRACE(where);
    programOption = where;
    app.reset();
    start();
    publish("1.4.0");
    ASSERT_TRUE(app->Library());
    EXPECT_EQ(app->SelfUpdateState().State, "manual");
    EXPECT_EQ(app->SelfUpdateState().Version, "1.4.0");
    EXPECT_EQ(manifestRequests(), 0);
    EXPECT_FALSE(fs::exists(stage()));
    auto restarted = app->RestartToUpdate();
    ASSERT_FALSE(restarted);
    EXPECT_EQ(restarted.error().message(), "not_ready");
  }
}

TEST_F(SelfUpdateTest, ADownloadedProgramThisMachineCannotRunEndsFailed) {
  start();
  CapturedStderr log;
  publish("1.4.0", "", 0, "Quorvane Launcher.exe", std::string("MZ\x90\0", 4) + std::string(500, '\0'));
  ASSERT_TRUE(app->Library());
  ASSERT_TRUE(becomes("failed"));
  EXPECT_NE(log.text().find("actualizar el launcher a 1.4.0: "), std::string::npos) << log.text();
  EXPECT_NE(log.text().find("Windows"), std::string::npos) << log.text();
  auto restarted = app->RestartToUpdate();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message(), "not_ready");
  EXPECT_EQ(readFile(program()), "launcher 1.3.0");

  // A failed download is not tried again while the same version is announced.
  ASSERT_TRUE(app->Library());
  EXPECT_EQ(app->SelfUpdateState().State, "failed");
  EXPECT_EQ(manifestRequests(), 1);
}

TEST_F(SelfUpdateTest, AVersionPublishedAfterTheAnnouncementFailsThatDownloadAndTheNextCheckTakesIt) {
  start();
  publish("1.4.1");
  CapturedStderr log;
  // The catalogue announced 1.4.0; by the time the manifest is asked for, 1.4.1 is out.
  SelfUpdateProbe::announce(*app, SelfRelease{.Version = "1.4.0", .Notes = "Notas 1.4.0"});
  ASSERT_TRUE(becomes("failed"));
  EXPECT_NE(log.text().find("actualizar el launcher a 1.4.0: another version was published meanwhile"),
            std::string::npos)
      << log.text();

  ASSERT_TRUE(app->Library());  // announces 1.4.1
  EXPECT_EQ(app->SelfUpdateState().Version, "1.4.1");
  ASSERT_TRUE(becomes("ready"));
  EXPECT_EQ(loadInstalled(stage()).Version, "1.4.1");
}

TEST_F(SelfUpdateTest, ANewerAnnouncementCancelsTheRunningDownloadAndTakesItsPlace) {
  start();
  publish("1.4.0", "", 20'000'000);  // about 20 s at the speed limit
  CapturedStderr log;
  ASSERT_TRUE(app->Library());
  ASSERT_EQ(app->SelfUpdateState().State, "downloading");
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& r : env.svc.requests())
          if (r.path.starts_with("/files/")) return true;
        return false;
      },
      15s));

  const Manifest newer = publish("1.4.1");
  ASSERT_TRUE(app->Library());
  EXPECT_EQ(app->SelfUpdateState().Version, "1.4.1");
  EXPECT_EQ(app->SelfUpdateState().State, "downloading");
  // Well before the 20 s the older download would have taken.
  ASSERT_TRUE(eventually([&] { return app->SelfUpdateState().State == "ready"; }, 15s));
  EXPECT_EQ(folderTree(stage()), releaseTree(newer));
  EXPECT_EQ(loadInstalled(stage()).Version, "1.4.1");
  EXPECT_EQ(log.text().find("actualizar el launcher"), std::string::npos) << "the older outcome is ignored";
}

TEST_F(SelfUpdateTest, RestartIsRefusedWhileDownloadingOrBusyAndWhenNothingIsThere) {
  start();
  publish("1.4.0", "", 2'000'000);
  ASSERT_TRUE(app->Library());
  auto early = app->RestartToUpdate();
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().message(), "not_ready");
  ASSERT_TRUE(becomes("ready"));

  // An install task runs.
  ASSERT_TRUE(app->Install("bruma"));
  auto busy = app->RestartToUpdate();
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "busy");
  app->Pause("bruma");
  ASSERT_TRUE(eventually([&] { return !app->beforeClose(); }, 15s));

  // The program file is gone from its place: nothing to swap, "disk".
  fs::rename(program(), env.tmp / "apartado");
  auto lost = app->RestartToUpdate();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message(), "disk");
  EXPECT_EQ(App::errorCode(lost.error()), "disk") << "the code the page is answered";
  fs::rename(env.tmp / "apartado", program());

  // The download went away under the launcher: logged, "disk", the program untouched.
  fs::remove(stage() / kStateFolder / kInstalledFile);
  CapturedStderr log;
  auto nothing = app->RestartToUpdate();
  ASSERT_FALSE(nothing);
  EXPECT_EQ(nothing.error().message(), "disk");
  EXPECT_EQ(App::errorCode(nothing.error()), "disk");
  EXPECT_NE(log.text().find("actualizar el launcher: nothing downloaded"), std::string::npos) << log.text();
  EXPECT_EQ(readFile(program()), "launcher 1.3.0");
  EXPECT_EQ(app->SelfUpdateState().State, "ready") << "the player may try again";
}

// The downloaded program turned into a link after it was proved: the restart refuses it, and the
// running launcher stays where it is, ready to try again.
TEST_F(SelfUpdateTest, RestartNeverSwapsInALinkLeftInTheStageFolder) {
  start();
  publish("1.4.0");
  ASSERT_TRUE(app->Library());
  ASSERT_TRUE(becomes("ready"));
  const fs::path downloaded = stage() / "quorvane-launcher";
  fs::remove(downloaded);
  fs::create_symlink("/usr/bin/env", downloaded);
  CapturedStderr log;
  auto restarted = app->RestartToUpdate();
  ASSERT_FALSE(restarted);
  EXPECT_EQ(restarted.error().message(), "disk");
  EXPECT_NE(log.text().find("actualizar el launcher: el programa quorvane-launcher no es un archivo normal"),
            std::string::npos)
      << log.text();
  EXPECT_EQ(readFile(program()), "launcher 1.3.0");
  EXPECT_TRUE(fs::is_symlink(downloaded));
  EXPECT_FALSE(fs::exists(stage() / "anterior-quorvane-launcher"));
  EXPECT_EQ(app->SelfUpdateState().State, "ready");
}

TEST_F(SelfUpdateTest, RestartIsBusyWhileAGameStartedByTheLauncherRuns) {
  start();
  publish("1.4.0");  // no floor: the game may still be played
  ASSERT_TRUE(app->Library());
  ASSERT_TRUE(becomes("ready"));
  const fs::path bruma = env.tmp / "juegos" / "bruma";
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(eventually([&] { return !loadInstalled(bruma).Version.empty() && !app->beforeClose(); }, 30s));

  ASSERT_TRUE(app->Play("bruma"));
  auto busy = app->RestartToUpdate();
  writeFile(bruma / "detener", "");  // the sample game ends when this appears
  ASSERT_FALSE(busy);
  EXPECT_EQ(busy.error().message(), "busy");
  EXPECT_EQ(readFile(program()), "launcher 1.3.0");
  auto gameEnded = [&] {
    auto views = app->Library();
    return views && std::none_of(views->begin(), views->end(), [](const GameView& v) { return v.Status == "running"; });
  };
  ASSERT_TRUE(eventually(gameEnded, 30s));
}

TEST_F(SelfUpdateTest, TheStartUpCleanUpRemovesWhatAnAppliedUpdateLeft) {
  // As the new launcher finds the folder after a restart into 1.3.0.
  Installed record{kLauncherGameID, "1.3.0", "quorvane-launcher", {}};
  ASSERT_TRUE(saveInstalled(record, stage()));
  writeFile(stage() / "anterior-quorvane-launcher", "launcher 1.2.0");
  app = std::make_unique<App>(env.server, Settings{}, creds, "", AppOptions{.version = "1.3.0", .program = program()});
  app->startup(root, &shell);
  EXPECT_FALSE(fs::exists(stage()));
  EXPECT_EQ(readFile(program()), "launcher 1.3.0");
}

}  // namespace
}  // namespace quorvane
