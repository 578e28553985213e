// quorvane, the command line: its texts and tables on their own, then the real program run as a
// child against the stand-in service on loopback, with private folders and the private keyring of
// tests/keyring/run.sh (the session lives in the system's credential store, as the launcher's does).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <thread>

#include "app/app.h"
#include "app/vocabulary.h"
#include "base/digest.h"
#include "cli/arguments.h"
#include "cli/exit_codes.h"
#include "cli/json_lines.h"
#include "cli/library_table.h"
#include "cli/line_input.h"
#include "cli/messages.h"
#include "cli/progress.h"
#include "cli/safe_text.h"
#include "cli/session_store.h"
#include "platform/kernel_keyring.h"
#include "platform/platform.h"
#include "sample.h"
#include "store/game_lock.h"
#include "store/state.h"
#include "support/build_paths.h"
#include "support/eventually.h"
#include "support/game_folder.h"
#include "support/pattern.h"
#include "support/process.h"
#include "support/recording_shell.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

extern char** environ;

namespace quorvane {
namespace {

using namespace std::chrono_literals;
using namespace quorvane::cli;
using namespace quorvane::devservice;
using testing::eventually;
using testing::ProcessResult;
using testing::readFile;
using testing::TempDir;
namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Texts and tables

TEST(CliTexts, SizesAndTimesReadAsThePageWritesThem) {
  const std::pair<int64_t, const char*> sizes[] = {
      {0, "1 KB"},
      {999'499, "999 KB"},
      {999'500, "1000 KB"},  // the page rounds halves up before it picks the unit
      {1'000'000, "1 MB"},
      {13'499'999, "13 MB"},
      {1'200'000'000, "1,2 GB"},
      {1'005'000'000, "1,01 GB"},
      {12'345'000'000'000, "12.345 GB"},  // groups only from five whole digits on, as es-ES
  };
  for (const auto& [bytes, text] : sizes) EXPECT_EQ(pageSize(bytes), text) << bytes;
  const std::pair<int64_t, const char*> durations[] = {
      {-1, ""}, {59, "menos de un minuto"}, {60, "1 minuto"}, {90, "2 minutos"}, {3600, "1 h"}, {3900, "1 h 5 min"},
  };
  for (const auto& [seconds, text] : durations) EXPECT_EQ(pageDuration(seconds), text) << seconds;
}

TEST(CliTexts, ErrorMessagesAreThePagesInEitherLanguage) {
  struct Case {
    const char* code;
    Language language;
    const char* message;
  };
  const Case cases[] = {
      {"credentials", Language::spanish, "El correo o la contraseña no son correctos."},
      {"credentials", Language::english, "The email or the password is not right."},
      {"busy", Language::english, "Wait until the launcher finishes what it is doing."},
      {"space:2000000", Language::spanish, "No hay espacio suficiente en el disco: faltan 2 MB."},
      {"space:2000000", Language::english, "Not enough disk space: missing 2 MB."},
      // Codes the page does not know read as a failure of the service, also Object's own names.
      {"teapot", Language::spanish, "Algo ha fallado en el servidor. Prueba otra vez en un momento."},
      {"constructor", Language::english, "Something went wrong on the server. Try again in a moment."},
      {"space:", Language::spanish, "Algo ha fallado en el servidor. Prueba otra vez en un momento."},
  };
  for (const Case& c : cases) EXPECT_EQ(errorMessage(c.code, c.language), c.message) << c.code;
}

TEST(CliTexts, EnglishTakesTheLongestPieceThatBeginsAtEachPlace) {
  // "Sin conexión" alone is "Offline"; the whole sentence has its own English.
  EXPECT_EQ(say("Sin conexión con Quorvane: puedes jugar a lo instalado.", Language::english),
            "No connection with Quorvane: you can play what is installed.");
  EXPECT_EQ(say("Sin conexión", Language::english), "Offline");
  EXPECT_EQ(say("Descargando · 3 %", Language::spanish), "Descargando · 3 %");
}

TEST(CliTexts, LanguageFollowsTheLocaleVariablesInPosixOrder) {
  using Env = std::optional<std::string>;
  struct Case {
    Env all, messages, lang;
    Language expected;
  };
  const Case cases[] = {
      {{}, {}, "es_ES.UTF-8", Language::spanish},
      {{}, {}, "ES", Language::spanish},
      {"en_US.UTF-8", {}, "es_ES.UTF-8", Language::english},
      {{}, "es_MX.UTF-8", "en_GB.UTF-8", Language::spanish},
      {"", {}, "es_ES.UTF-8", Language::spanish},  // set but empty counts as unset
      {"C", {}, "es_ES.UTF-8", Language::english},
      {{}, {}, {}, Language::english},  // nothing says Spanish: English, as the page's rule
  };
  for (const Case& c : cases) {
    testing::ScopedEnv env;
    env.set("LC_ALL", c.all);
    env.set("LC_MESSAGES", c.messages);
    env.set("LANG", c.lang);
    EXPECT_EQ(systemLanguage(), c.expected)
        << c.all.value_or("-") << " " << c.messages.value_or("-") << " " << c.lang.value_or("-");
  }
}

TEST(CliTexts, EachFailureClassHasItsOwnStatus) {
  const std::pair<const char*, Exit> cases[] = {
      {"login", Exit::signedOut},
      {"credentials", Exit::refused},
      {"banned", Exit::refused},
      {"offline", Exit::unreachable},
      {"server", Exit::unreachable},
      {"not_owned", Exit::notFound},
      {"not_found", Exit::notFound},
      {"busy", Exit::busy},
      {"running", Exit::busy},
      {"space:123", Exit::disk},
      {"disk", Exit::disk},
      {"unsigned", Exit::verify},
      {"corrupt", Exit::verify},
      {"server_down", Exit::cannotPlay},
      {"whatever", Exit::unreachable},
  };
  for (const auto& [code, status] : cases) EXPECT_EQ(exitFor(code), status) << code;
}

// The page's messages come from app.js at build time: a code the launcher raises that ERRORS does
// not name would be told as a failure of the server, on the page and here.
TEST(CliTexts, EveryCodeTheLauncherRaisesHasAMessageOfItsOwn) {
  const std::string serverMessage = errorMessage("server", Language::spanish);
  for (const Word<PageCode>& row : kPageCodes) {
    if (row.value == PageCode::server) continue;
    // The space code travels with its byte count.
    std::string code(row.text);
    if (row.value == PageCode::space) code += ":1000";
    EXPECT_NE(errorMessage(code, Language::spanish), serverMessage) << code;
  }
}

TEST(CliLibrary, EveryStatusAndClosingReasonHasWordsAndANewOneShowsAsItIs) {
  GameView v;
  v.ID = "bruma";
  v.Name = "Bruma";
  // Without versions the status is the row's last cell.
  auto statusCell = [&v] {
    const std::string table = libraryTable({v}, Language::spanish);
    std::string row = table.substr(table.find('\n') + 1);
    row = row.substr(row.find("Bruma") + std::string("Bruma").size());
    row = row.substr(row.find_first_not_of(' '));
    return row.substr(0, row.find('\n'));
  };
  for (const Word<GameStatus>& status : kGameStatuses) {
    if (status.value == GameStatus::closed) continue;
    v.Status = status.text;
    EXPECT_NE(statusCell(), status.text);
  }
  v.Status = textOf(GameStatus::closed);
  for (const Word<ClosedReason>& reason : kClosedReasons) {
    v.Closed = reason.text;
    EXPECT_TRUE(statusCell().starts_with("cerrado: ")) << reason.text;
  }
  v.Closed = "mantenimiento";
  EXPECT_EQ(statusCell(), "closed");
  v.Status = "en-cola";
  EXPECT_EQ(statusCell(), "en-cola");
}

TEST(CliArguments, ReadsEachCommandsWordsAndRefusesOthers) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
    Verb verb = Verb::none;
  };
  const Case cases[] = {
      {{"list", "--json"}, true, Verb::list},
      {{"install", "bruma", "--dir", "/juegos"}, true, Verb::install},
      {{"repair", "--dir=/juegos", "bruma"}, true, Verb::repair},
      {{"help", "play"}, true, Verb::play},
      {{"uninstall", "bruma", "--help"}, true, Verb::uninstall},
      {{"login", "demo@quorvane.test", "--password-stdin"}, true, Verb::login},
      {{"status"}, true, Verb::status},  // every game that something is happening to
      {{"status", "bruma", "--json"}, true, Verb::status},
      {{"stop", "bruma"}, true, Verb::stop},
      {{"cancel", "bruma"}, true, Verb::cancel},
      {{}, false},
      {{"instal", "bruma"}, false},
      {{"install"}, false},                    // no game
      {{"install", "bruma", "--dir"}, false},  // --dir without its folder
      {{"install", "bruma", "--dir="}, false},
      {{"play", "bruma", "--dir", "/x"}, false},  // play starts the game where it is
      {{"list", "--password-stdin"}, false},
      {{"whoami", "extra"}, false},
      {{"update", "--all"}, true, Verb::update},
      {{"update", "--all", "--json"}, true, Verb::update},
      {{"repair", "bruma", "--json"}, true, Verb::repair},
      {{"list", "--ids"}, true, Verb::list},
      {{"update", "--all", "bruma"}, false},        // every game, or the one named
      {{"update", "--all", "--dir", "/x"}, false},  // each game stays in its own folder
      {{"install", "--all"}, false},                // only updates go over the whole library
      {{"list", "--ids", "--json"}, false},
      {{"uninstall", "bruma", "--json"}, false},  // no progress to follow
      {{"stop"}, false},                          // no game
      {{"cancel", "bruma", "--dir", "/x"}, false},
      {{"status", "bruma", "tessaly"}, false},
  };
  for (const Case& c : cases) {
    auto read = parseArguments(c.args, Language::english);
    std::string shown = ::testing::PrintToString(c.args);
    ASSERT_EQ(read.has_value(), c.ok) << shown;
    if (read) {
      EXPECT_EQ(read->verb, c.verb) << shown;
    }
  }
  auto install = parseArguments(std::vector<std::string>{"install", "bruma", "--dir=/juegos"}, Language::english);
  ASSERT_TRUE(install);
  EXPECT_EQ(install->game, "bruma");
  EXPECT_EQ(install->dir, "/juegos");
}

TEST(CliArguments, OptionsBelongToTheirCommands) {
  struct Case {
    std::vector<std::string> args;
    bool ok;
  };
  const Case cases[] = {
      {{"uninstall", "bruma", "--yes"}, true},
      {{"install", "bruma", "--yes"}, false},  // nothing to confirm there
      {{"login", "demo@quorvane.test", "--store-token-in-file"}, true},
      {{"list", "--store-token-in-file"}, false},
      {{"--verbose", "list"}, true},
      {{"install", "bruma", "--verbose"}, true},
      // A folder name that is not UTF-8 would be kept in the settings replaced, and the game's files lost to it.
      {{"install", "bruma", "--dir", "/juegos/\xff\xfe"}, false},
      {{"install", "bruma",
        "--dir=/juegos/Ca\xf1"
        "a"},
       false},  // Latin-1 "Caña"
      {{"install", "bruma", "--dir=/juegos/Caña"}, true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parseArguments(c.args, Language::english).has_value(), c.ok) << ::testing::PrintToString(c.args);
  }
  auto read = parseArguments(std::vector<std::string>{"uninstall", "--verbose", "bruma", "--yes"}, Language::english);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->yes);
  EXPECT_TRUE(read->verbose);
}

TEST(CliArguments, AMistypedCommandGetsTheNearestOne) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"instal", "install"},      {"isntall", "install"}, {"lst", "list"},
      {"unistall", "uninstall"},  {"repiar", "repair"},   {"whomai", "whoami"},
      {"lgoin", "login"},         {"x", std::nullopt},  // one letter from nothing in particular
      {"download", std::nullopt},
  };
  for (const auto& [typed, nearest] : cases) EXPECT_EQ(nearestCommand(typed), nearest) << typed;
  auto read = parseArguments(std::vector<std::string>{"instal", "bruma"}, Language::spanish);
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error(), "orden desconocida: instal (¿quisiste decir «install»?)");
}

TEST(CliSafeText, WhatATerminalActsOnIsShownNotObeyed) {
  const std::pair<std::string, std::string> cases[] = {
      {"Bruma", "Bruma"},
      {"Vigía · 1,5 GB «ñ» 日本 🎮", "Vigía · 1,5 GB «ñ» 日本 🎮"},
      {"\x1b[2JBruma", "\\x1b[2JBruma"},                                       // clear the screen
      {"\x1b]52;c;ZWNobyBwd25lZA==\x07", "\\x1b]52;c;ZWNobyBwd25lZA==\\x07"},  // write the clipboard
      {"a\x1b[8mhidden", "a\\x1b[8mhidden"},                                   // conceal what follows
      {"line\nforged\r\t", "line\\nforged\\r\\t"},
      {"\xc2\x9b"
       "2J",
       "\\u009b2J"},  // CSI as a C1 control in UTF-8
      {"\x9b"
       "2J",
       "\xef\xbf\xbd"
       "2J"},  // and as a raw byte, which is not UTF-8
      {"\x7f", "\\x7f"},
      {"abc\xe2\x80\xae"
       "fed",
       "abc\\u202efed"},  // a right-to-left override reorders what follows
      {"\xe2\x81\xa6x\xe2\x81\xa9", "\\u2066x\\u2069"},
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // an overlong "/"
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(safeText(text), shown) << ::testing::PrintToString(text);
}

TEST(CliSafeText, JsonKeepsItsValueAndLosesWhatATerminalActsOn) {
  GameView hostile;
  hostile.ID = "bruma";
  hostile.Name =
      "\x1b[2J\xc2\x9b"
      "1m\x7f\xe2\x80\xae!\xff";
  const std::string json = terminalSafeJson(libraryJson({hostile}));
  for (const char* bad : {"\x1b", "\x7f", "\xc2\x9b", "\xe2\x80\xae"}) {
    EXPECT_EQ(json.find(bad), std::string::npos) << ::testing::PrintToString(bad) << json;
  }
  Json parsed = Json::parse(json);
  // The same text, but for the byte that was never UTF-8.
  EXPECT_EQ(parsed[0]["name"],
            "\x1b[2J\xc2\x9b"
            "1m\x7f\xe2\x80\xae!\xef\xbf\xbd");
}

// What a pipe holding `input` gives readLine, and what is left in it afterwards.
std::pair<Line, std::string> lineFromPipe(const std::string& input) {
  int ends[2];
  if (::pipe(ends) != 0) return {};
  std::thread writer([&] {
    (void)!::write(ends[1], input.data(), input.size());
    ::close(ends[1]);
  });
  Line line = readLine(ends[0]);
  std::string rest;
  char buf[8192];
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) rest.append(buf, static_cast<size_t>(n));
  writer.join();
  ::close(ends[0]);
  return {line, rest};
}

TEST(CliLineInput, ALineIsBoundedAndNothingAfterItIsTaken) {
  struct Case {
    std::string input;
    LineEnd end;
    size_t length;
    size_t left;
  };
  const Case cases[] = {
      {"demo1234\nnext", LineEnd::newline, 8, 4},
      {"demo1234\r\n", LineEnd::newline, 8, 0},  // a line written on Windows
      {"demo1234", LineEnd::input, 8, 0},
      {"", LineEnd::input, 0, 0},
      {std::string(kMaxLineBytes, 'a') + "\n", LineEnd::newline, kMaxLineBytes, 0},
      // One byte over: refused there, the rest unread (a pipe from /dev/zero never ends).
      {std::string(kMaxLineBytes + 100, '\0'), LineEnd::tooLong, kMaxLineBytes, 99},
  };
  for (const Case& c : cases) {
    auto [line, rest] = lineFromPipe(c.input);
    EXPECT_EQ(line.end, c.end) << c.input.size();
    EXPECT_EQ(line.text.size(), c.length) << c.input.size();
    EXPECT_EQ(rest.size(), c.left) << c.input.size();
  }
}

// What a display wrote, read back through a memory stream.
class Written {
 public:
  Written() : file_(open_memstream(&data_, &size_)) {}
  ~Written() {
    std::fclose(file_);
    std::free(data_);
  }
  Written(const Written&) = delete;
  Written& operator=(const Written&) = delete;
  [[nodiscard]] std::FILE* file() const { return file_; }
  [[nodiscard]] std::string text() {
    std::fflush(file_);
    return {data_, size_};
  }

 private:
  char* data_ = nullptr;
  size_t size_ = 0;
  std::FILE* file_;
};

Progress progressAt(const char* phase, int64_t done, double speed = 0, int64_t eta = -1) {
  return Progress{"bruma", phase, done, 1'000'000, speed, eta, false};
}

TEST(CliProgress, PlainLinesComeAtEachPhaseAndEachTenthOfTheWay) {
  Written out;
  ProgressDisplay display(out.file(), Display::lines, Language::spanish);
  for (const Progress& p : {progressAt("checking", 0), progressAt("downloading", 50'000),
                            progressAt("downloading", 80'000), progressAt("downloading", 120'000, 50'000, 18),
                            progressAt("installing", 1'000'000), progressAt("installing", 1'000'000)}) {
    display.show(p);
  }
  display.finish();
  EXPECT_EQ(out.text(),
            "bruma: Comprobando archivos…\n"
            "bruma: Descargando · 5 % · 50 KB de 1 MB\n"
            "bruma: Descargando · 12 % · 120 KB de 1 MB · 50 KB/s · quedan menos de un minuto\n"
            "bruma: Instalando…\n");
}

TEST(CliProgress, TheBarIsRedrawnInPlaceWithinTheTerminalsWidth) {
  Written out;
  ProgressDisplay display(out.file(), Display::bar, Language::english, 40);
  display.show(progressAt("downloading", 500'000, 100'000, 5));
  display.show(progressAt("installing", 1'000'000));
  display.finish();
  const std::string text = out.text();
  EXPECT_EQ(text,
            "\r[############------------] Downloading "      // cut at 39 characters, one short of the width
            "\r[########################] Installing… \n");  // padded over the longer line before
}

TEST(CliProgress, JsonLinesGiveEachStepOnceAndKnowOnlyWhatIsKnown) {
  Written out;
  ProgressDisplay display(out.file(), Display::json, Language::spanish);
  for (const Progress& p :
       {progressAt("checking", 0), progressAt("downloading", 50'000, 0, 7), progressAt("downloading", 50'000, 0, 7),
        progressAt("downloading", 120'000, 49'999.6, 18)}) {
    display.show(p);
  }
  display.finish();
  std::vector<Json> lines;
  std::istringstream text(out.text());
  for (std::string line; std::getline(text, line);) lines.push_back(Json::parse(line));
  ASSERT_EQ(lines.size(), 3u) << out.text();  // the repeated step is one line
  EXPECT_EQ(lines[0],
            Json::parse(R"({"game":"bruma","phase":"checking","done":0,"total":1000000,"speed":0,"eta":null})"));
  // Without a speed the meter's time left is a guess from nothing: null, as the page shows none.
  EXPECT_EQ(lines[1]["eta"], nullptr);
  EXPECT_EQ(
      lines[2],
      Json::parse(R"({"game":"bruma","phase":"downloading","done":120000,"total":1000000,"speed":50000,"eta":18})"));
}

TEST(CliProgress, TheOutcomeLineSaysHowEachGameEnded) {
  struct Case {
    Outcome outcome;
    const char* line;
  };
  const Case cases[] = {
      {{.game = "bruma", .version = "1.1.0", .dir = "/juegos/Bruma"},
       R"({"game":"bruma","outcome":"done","status":0,"version":"1.1.0","dir":"/juegos/Bruma"})"},
      {{.game = "bruma", .status = Exit::interrupted}, R"({"game":"bruma","outcome":"paused","status":130})"},
      {{.game = "bruma", .status = Exit::busy, .code = "busy", .message = "Espera."},
       R"({"game":"bruma","outcome":"failed","status":7,"code":"busy","message":"Espera."})"},
      {{.status = Exit::signedOut, .code = "login", .message = "Tu sesión ha caducado."},
       R"({"outcome":"failed","status":3,"code":"login","message":"Tu sesión ha caducado."})"},
  };
  for (const Case& c : cases) {
    const std::string line = outcomeLine(c.outcome);
    ASSERT_TRUE(line.ends_with("\n")) << line;
    EXPECT_EQ(Json::parse(line), Json::parse(c.line)) << line;
  }
  // A folder's name is whatever the disk holds: a terminal escape in it stays escaped in the line.
  const std::string escaped = outcomeLine({.game = "bruma", .version = "1", .dir = "/j/\x1b[2J"});
  EXPECT_EQ(escaped.find('\x1b'), std::string::npos) << escaped;
}

TEST(CliLibrary, NoCellReachesTheTerminalRaw) {
  GameView v;
  v.ID = "bruma\x1b[2J";
  v.Name = "Bruma\x1b]52;c;eA==\x07";
  v.Status = "en-cola\x1b[8m";  // a status newer than the program shows as it came
  v.Have =
      "1.0.0\xc2\x9b"
      "0m";
  v.Version = "1.0.1\xe2\x80\xae";
  const std::string table = libraryTable({v}, Language::english);
  EXPECT_EQ(table.substr(table.find('\n') + 1),
            "bruma\\x1b[2J  Bruma\\x1b]52;c;eA==\\x07  en-cola\\x1b[8m  1.0.0\\u009b0m  1.0.1\\u202e\n");
}

TEST(CliLibrary, TheTableAlignsOnCharactersNotBytes) {
  GameView vigia, bruma;
  vigia.ID = "vigia";
  vigia.Name = "Vigía";
  vigia.Status = "buy";
  vigia.Version = "1.0.0";
  bruma.ID = "bruma";
  bruma.Name = "Bruma";
  bruma.Status = "closed";
  bruma.Closed = "server";
  bruma.Have = bruma.Version = "1.0.0";
  const std::string table = libraryTable({vigia, bruma}, Language::english);
  EXPECT_EQ(table,
            "GAME   NAME   STATUS               INSTALLED  PUBLISHED\n"
            "vigia  Vigía  not in your account             1.0.0\n"
            "bruma  Bruma  closed: server down  1.0.0      1.0.0\n");
  Json parsed = Json::parse(libraryJson({vigia}));
  ASSERT_EQ(parsed.size(), 1u);
  EXPECT_EQ(parsed[0]["name"], "Vigía");
  EXPECT_EQ(parsed[0]["status"], "buy");
}

// ---------------------------------------------------------------------------------------------
// The program against the stand-in service

const fs::path kProgram = fs::path(testing::binDir()) / "quorvane";

// A program running in the background, its output going to files; killed and reaped at the end.
class Child {
 public:
  Child(const std::vector<std::string>& argv, const fs::path& out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
  }
  ~Child() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    (void)::waitpid(pid_, nullptr, 0);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  [[nodiscard]] bool started() const { return pid_ > 0; }
  void signal(int sig) const { ::kill(pid_, sig); }
  // The exit status (128 + the signal for a program a signal ended); none at the time limit.
  [[nodiscard]] std::optional<int> wait(std::chrono::milliseconds limit) {
    int status = 0;
    bool ended = eventually([&] { return ::waitpid(pid_, &status, WNOHANG) == pid_; }, limit);
    if (!ended) return std::nullopt;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

 private:
  pid_t pid_ = -1;
};

// The program run on a terminal of its own: a pseudo-terminal is its standard input and both
// outputs. Once `prompt` has shown, `answer` is typed. What the terminal showed, and the exit
// status (none when the program did not end within the limit; it is killed then).
struct TerminalRun {
  std::optional<int> status;
  std::string shown;
};
TerminalRun onTerminal(std::vector<std::string> args, const std::string& prompt = "", const std::string& answer = "") {
  constexpr auto kLimit = 60s;
  args.insert(args.begin(), kProgram.string());
  std::vector<char*> argv;
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  winsize size{};
  size.ws_row = 40;
  size.ws_col = 200;
  int terminal = -1;
  const pid_t pid = ::forkpty(&terminal, nullptr, nullptr, &size);
  if (pid < 0) return {};
  if (pid == 0) {
    ::execve(argv[0], argv.data(), environ);
    ::_exit(127);
  }
  TerminalRun run;
  bool answered = prompt.empty();
  const auto deadline = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (!answered && run.shown.find(prompt) != std::string::npos) {
      answered = ::write(terminal, answer.data(), answer.size()) == static_cast<ssize_t>(answer.size());
    }
    pollfd readable{terminal, POLLIN, 0};
    if (::poll(&readable, 1, 100) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::read(terminal, buf, sizeof buf);
    if (n <= 0) break;  // EIO: the program's end of the terminal is closed
    run.shown.append(buf, static_cast<size_t>(n));
  }
  ::close(terminal);
  int status = 0;
  if (!eventually([&] { return ::waitpid(pid, &status, WNOHANG) == pid; }, 10s)) {
    ::kill(pid, SIGKILL);
    (void)::waitpid(pid, nullptr, 0);
    return run;
  }
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return run;
}

// What in `text` a terminal would act on rather than show: a control character other than the
// line ends, DEL, a C1 control, a bidirectional control, or bytes that are not UTF-8.
std::string firstHazard(const std::string& text) {
  if (validUtf8(text) != text) return "not UTF-8";
  for (size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    const auto next = i + 1 < text.size() ? static_cast<unsigned char>(text[i + 1]) : 0;
    const auto third = i + 2 < text.size() ? static_cast<unsigned char>(text[i + 2]) : 0;
    const bool c0 = c < 0x20 && c != '\n' && c != '\r';
    const bool c1 = c == 0xC2 && next >= 0x80 && next <= 0x9F;
    const bool bidi = c == 0xE2 && ((next == 0x80 && third >= 0xAA && third <= 0xAE) ||
                                    (next == 0x81 && third >= 0xA6 && third <= 0xA9));
    if (c0 || c == 0x7F || c1 || bidi) return "byte " + std::to_string(c) + " at " + std::to_string(i);
  }
  return "";
}

// Whether the kernel lets this user keep keys: container engines' seccomp profiles often refuse it.
bool kernelKeyringWorks(const fs::path& scope) {
  auto store = kernelKeyringStore("probe " + scope.string());
  if (!store->write("probe", "probe", "x")) return false;
  return store->remove("probe", "probe").has_value();
}

// Whether the output of a child in the background shows its download a tenth done.
bool downloadedATenth(const fs::path& out) {
  const std::string text = readFile(out);
  constexpr std::string_view kPhase = "Descargando · ";
  for (size_t at = text.find(kPhase); at != std::string::npos; at = text.find(kPhase, at + 1)) {
    const std::string_view percent = std::string_view(text).substr(at + kPhase.size(), 4);
    if (percent.size() == 4 && percent[0] >= '1' && percent[0] <= '9' && percent.substr(2) == " %") return true;
  }
  return false;
}

// A PEM Ed25519 key (RFC 8410) that the launcher does not trust: the service signs with it.
std::string untrustedKeyPem() {
  const std::string der =
      std::string("\x30\x2e\x02\x01\x00\x30\x05\x06\x03\x2b\x65\x70\x04\x22\x04\x20", 16) + std::string(32, '\x5a');
  return "-----BEGIN PRIVATE KEY-----\n" + encodeBase64(der) + "\n-----END PRIVATE KEY-----\n";
}

// ---------------------------------------------------------------------------------------------
// The bash completion, run by bash itself as it would on a TAB, over the real program

const fs::path kCompletion = fs::path(testing::sourceDir()) / "packaging" / "completion" / "quorvane.bash";

class CliCompletion : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : {"HOME", "APPDATA", "LOCALAPPDATA", "XDG_CONFIG_HOME", "XDG_DATA_HOME"}) {
      env_.set(name, (root_ / name).string());
    }
  }
  // The settings as a signed-in launcher leaves them (or, without an account, a signed-out one).
  void remember(const std::vector<std::string>& ids, bool signedIn = true) {
    Settings settings;
    if (signedIn) settings.Acct = Account{.ID = 1, .Name = "Demo", .Email = "demo@quorvane.test"};
    for (const std::string& id : ids) settings.Games.push_back(Game{.ID = id});
    fs::create_directories(configDir());
    ASSERT_TRUE(saveSettings(settings));
  }
  // What a TAB at the end of `line` offers, as a set; a line ending in a space completes an empty word.
  std::set<std::string> offered(const std::string& line) {
    std::vector<std::string> words;
    std::istringstream split(line);
    for (std::string w; split >> w;) words.push_back(w);
    if (line.ends_with(' ')) words.emplace_back();
    words[0] = kProgram.string();
    std::vector<std::string> argv = {"/bin/bash",
                                     "--norc",
                                     "-c",
                                     "source \"$0\" && COMP_WORDS=(\"${@:2}\") && COMP_CWORD=$1 && _quorvane && "
                                     "printf '%s\\n' \"${COMPREPLY[@]}\"",
                                     kCompletion.string(),
                                     std::to_string(words.size() - 1)};
    argv.insert(argv.end(), words.begin(), words.end());
    ProcessResult r = testing::runProcess(argv, "", 20s);
    EXPECT_EQ(r.exitCode, 0) << line << ": " << r.err;
    // Silent, whatever goes wrong: anything on standard error would land in the player's line.
    EXPECT_EQ(r.err, "") << line;
    std::set<std::string> words_offered;
    std::istringstream out(r.out);
    for (std::string w; std::getline(out, w);) {
      if (!w.empty()) words_offered.insert(w);
    }
    return words_offered;
  }

  TempDir root_;
  testing::ScopedEnv env_;
};

TEST_F(CliCompletion, OffersTheParsersCommandsAndEachCommandsOptions) {
  std::set<std::string> commands = {"help", "--help", "--version"};
  for (std::string_view name : commandNames()) commands.emplace(name);
  EXPECT_EQ(offered("quorvane "), commands);
  EXPECT_EQ(offered("quorvane un"), std::set<std::string>{"uninstall"});
  commands.erase("help"), commands.erase("--help"), commands.erase("--version");
  EXPECT_EQ(offered("quorvane help "), commands);
  for (std::string_view name : commandNames()) {
    std::set<std::string> options;
    for (std::string_view option : optionNames(*verbOf(name))) options.emplace(option);
    EXPECT_EQ(offered("quorvane " + std::string(name) + " --"), options) << name;
  }
}

TEST_F(CliCompletion, OffersTheSettingsOfConfigAndTheWordsEachTakes) {
  std::set<std::string> choices;
  for (const Word<WhilePlaying>& row : kWhilePlaying) choices.emplace(row.text);
  const std::pair<const char*, std::set<std::string>> cases[] = {
      {"quorvane config ",
       {std::string(kDownloadLimitName), std::string(kWhilePlayingName), std::string(kMenuEntriesName)}},
      {"quorvane config wh", {std::string(kWhilePlayingName)}},
      {"quorvane config --json ",
       {std::string(kDownloadLimitName), std::string(kWhilePlayingName), std::string(kMenuEntriesName)}},
      {"quorvane config while-playing ", choices},
      {"quorvane config while-playing p", {"pause"}},
      {"quorvane config download-limit ", {"off"}},
      {"quorvane config while-playing limit ", {}},  // a rate is typed
      {"quorvane config download-limit 20M ", {}},
      {"quorvane config menu-entries ", {"on", "off"}},  // and the ids, when someone is signed in
      {"quorvane config menu-entries bruma ", {"on", "off"}},
      {"quorvane config menu-entries off ", {}},
  };
  for (const auto& [line, words] : cases) EXPECT_EQ(offered(line), words) << line;
  // Each offered line is one the parser takes.
  for (const std::string& choice : choices) {
    std::vector<std::string> args = {"config", std::string(kWhilePlayingName), choice};
    if (choice == textOf(WhilePlaying::limit)) args.emplace_back("2M");
    EXPECT_TRUE(parseArguments(args, Language::english)) << choice;
  }
}

// The manual page is written by hand: each command and option the parser takes has its entry.
TEST(CliManual, DocumentsEveryCommandAndOption) {
  const std::string page = readFile(fs::path(testing::sourceDir()) / "packaging" / "man" / "quorvane.1");
  ASSERT_FALSE(page.empty());
  auto roff = [](std::string_view word) {
    std::string escaped;
    for (char c : word) escaped += c == '-' ? std::string("\\-") : std::string(1, c);
    return escaped;
  };
  for (std::string_view name : commandNames()) {
    const std::string entry = roff(name);
    bool found = false;
    for (const char* macro : {"\n.B ", "\n.BI ", "\n.BR "}) {
      for (const char* after : {" ", "\n"}) found = found || page.find(macro + entry + after) != std::string::npos;
    }
    EXPECT_TRUE(found) << "no entry for " << name;
    for (std::string_view option : optionNames(*verbOf(name))) {
      EXPECT_NE(page.find(roff(option)), std::string::npos) << option << " of " << name;
    }
  }
}

TEST_F(CliCompletion, OffersTheLibrarysGamesOnlyWhereAGameGoesAndOnlyWithASession) {
  // A catalogue entry whose id breaks the id rule never reaches the shell's line.
  remember({"bruma", "tessaly", "x;rm -rf ~"});
  const std::set<std::string> games = {"bruma", "tessaly"};
  for (const char* verb : {"install", "update", "repair", "uninstall", "move", "play"}) {
    EXPECT_EQ(offered(std::string("quorvane ") + verb + " "), games) << verb;
  }
  EXPECT_EQ(offered("quorvane install --json t"), std::set<std::string>{"tessaly"});
  EXPECT_EQ(offered("quorvane install bruma "), std::set<std::string>{});  // the game is given
  EXPECT_EQ(offered("quorvane list "), std::set<std::string>{});
  // A folder after --dir, and the game still after the folder.
  fs::create_directories(root_ / "juegos");
  EXPECT_EQ(offered("quorvane install --dir " + (root_ / "jue").string()),
            std::set<std::string>{(root_ / "juegos").string()});
  EXPECT_EQ(offered("quorvane install --dir " + (root_ / "juegos").string() + " b"), std::set<std::string>{"bruma"});
  // A move's folder after its game, and nothing after the folder.
  EXPECT_EQ(offered("quorvane move bruma " + (root_ / "jue").string()),
            std::set<std::string>{(root_ / "juegos").string()});
  EXPECT_EQ(offered("quorvane move bruma " + (root_ / "juegos").string() + " "), std::set<std::string>{});
  remember({"bruma", "tessaly"}, false);
  EXPECT_EQ(offered("quorvane play "), std::set<std::string>{});
  fs::remove_all(configDir());
  EXPECT_EQ(offered("quorvane play "), std::set<std::string>{});
}

class CliRun : public ::testing::Test {
 public:  // the failure table's steps reach the fixture from their lambdas
  void SetUp() override {
    // Sign-ins write the system's keyring: only the throwaway one of tests/keyring/run.sh.
    if (std::getenv("QUORVANE_PRIVATE_KEYRING") == nullptr) GTEST_SKIP() << "needs tests/keyring/run.sh";
    useFolders(home_.path());
    startService();
    env_.set("LANG", "es_ES.UTF-8");
    env_.set("LC_ALL", std::nullopt);
    env_.set("LC_MESSAGES", std::nullopt);
    env_.set("QUORVANE_DEV_LIMIT_MB", std::nullopt);
    env_.set("QUORVANE_SAMPLE_MAX_SECONDS", "30");  // a started sample game ends by itself
    forgetSession();
  }

  // The private Secret Service outlives each test (and each case of a table): a session an
  // earlier one left would make "never signed in" read as "expired".
  static void forgetSession() { (void)systemCredentialStore()->remove(kCredentialService, kCredentialAccount); }

  // The launcher's folders (settings, game folders, locks) under `root`, for the children and
  // for this process alike.
  void useFolders(const fs::path& root) {
    root_ = root;
    env_.set("HOME", (root / "home").string());
    env_.set("APPDATA", (root / "roaming").string());
    env_.set("LOCALAPPDATA", (root / "local").string());
    env_.set("XDG_CONFIG_HOME", (root / "config").string());
    env_.set("XDG_DATA_HOME", (root / "data").string());
  }
  void startService(DevServiceOptions options = {}) {
    dev_.reset();
    dev_ = std::make_unique<testing::DevEnv>(options);
    env_.set("QUORVANE_SERVER", dev_->svc.baseUrl());
  }

  ProcessResult cli(std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), kProgram.string());
    ProcessResult r = testing::runProcess(args, input, 60s);
    EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
    return r;
  }
  void signIn() {
    ProcessResult r = cli({"login", kDemoEmail, "--password-stdin"}, std::string(kDemoPassword) + "\n");
    ASSERT_EQ(r.exitCode, 0) << r.err;
  }
  Json game(const std::string& id) {
    ProcessResult r = cli({"list", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    for (const Json& g : Json::parse(r.out)) {
      if (g["id"] == id) return g;
    }
    return nullptr;
  }
  [[nodiscard]] static fs::path gameDir(const std::string& name) { return defaultDir(name); }

  // The machine a command line over SSH or on a server sees: no session bus to find a Secret
  // Service on (GDBus also looks at XDG_RUNTIME_DIR/bus), no display to start one for.
  void goHeadless(testing::ScopedEnv& env) const {
    const fs::path run = root_ / "run";
    fs::create_directories(run);
    fs::permissions(run, fs::perms::owner_all);
    env.set("DBUS_SESSION_BUS_ADDRESS", std::nullopt);
    env.set("DISPLAY", std::nullopt);
    env.set("WAYLAND_DISPLAY", std::nullopt);
    env.set("XDG_RUNTIME_DIR", run.string());
  }
  // The game's launch record shows the ticket it was handed; the game is then told to end.
  void expectPlayed(const std::string& name) {
    const fs::path record = gameDir(name) / "ejecucion.txt";
    EXPECT_TRUE(eventually([&] { return readFile(record).find("arg=--quorvane-ticket=") != std::string::npos; }, 15s))
        << readFile(record);
    testing::writeFile(gameDir(name) / "detener", "");
  }

  TempDir home_;
  fs::path root_;
  testing::ScopedEnv env_;
  std::unique_ptr<testing::DevEnv> dev_;
  Result<GameLock> held_ = GameLock();
};

TEST_F(CliRun, RefusedSignInsSayWhyWithTheirStatus) {
  struct Case {
    const char* lang;
    const char* email;
    std::string input;
    int status;
    const char* message;
  };
  const Case cases[] = {
      {"es_ES.UTF-8", kDemoEmail, "mala\n", 4, "El correo o la contraseña no son correctos."},
      {"en_US.UTF-8", kDemoEmail, "mala\n", 4, "The email or the password is not right."},
      {"es_ES.UTF-8", kBannedEmail, std::string(kBannedPassword) + "\n", 4, "Esta cuenta está suspendida."},
      {"es_ES.UTF-8", kDemoEmail, "\n", 2, "Escribe tu correo y tu contraseña."},
  };
  for (const Case& c : cases) {
    env_.set("LANG", c.lang);
    ProcessResult r = cli({"login", c.email, "--password-stdin"}, c.input);
    EXPECT_EQ(r.exitCode, c.status) << c.email << " " << c.lang;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
  // Without --password-stdin the password is only asked for on a terminal.
  EXPECT_EQ(cli({"login", kDemoEmail}, "demo1234\n").exitCode, 2);
  EXPECT_EQ(cli({"whoami"}).exitCode, 3);
}

TEST_F(CliRun, TheSessionIsTheLaunchersOwn) {
  signIn();
  ProcessResult me = cli({"whoami"});
  EXPECT_EQ(me.exitCode, 0) << me.err;
  EXPECT_NE(me.out.find(kDemoEmail), std::string::npos) << me.out;
  {
    // A launcher started now finds the command line's sign-in in the credential store.
    auto credentials = systemCredentialStore();
    App launcher(std::make_shared<Server>(dev_->svc.baseUrl()), loadSettings(), *credentials);
    Session session = launcher.Start();
    ASSERT_TRUE(session.Acct);
    EXPECT_EQ(session.Acct->Email, kDemoEmail);
  }
  EXPECT_EQ(cli({"logout"}).exitCode, 0);
  ProcessResult gone = cli({"whoami"});
  EXPECT_EQ(gone.exitCode, 3);
  EXPECT_NE(gone.err.find("No has iniciado sesión."), std::string::npos) << gone.err;
}

TEST_F(CliRun, ListShowsTheLibraryAsATableAndAsJson) {
  signIn();
  ProcessResult table = cli({"list"});
  ASSERT_EQ(table.exitCode, 0) << table.err;
  EXPECT_NE(table.out.find("JUEGO    NOMBRE   ESTADO"), std::string::npos) << table.out;
  EXPECT_NE(table.out.find("vigia    Vigía    no está en tu cuenta"), std::string::npos) << table.out;
  ProcessResult json = cli({"list", "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  std::map<std::string, std::string> statuses;
  for (const Json& g : Json::parse(json.out)) statuses[g["id"]] = g["status"];
  const std::map<std::string, std::string> expected = {
      {"tessaly", "install"}, {"bruma", "install"}, {"vigia", "buy"}, {"ceniza", "unavailable"}};
  for (const auto& [id, status] : expected) EXPECT_EQ(statuses[id], status) << id;
}

TEST_F(CliRun, InstallRepairUpdateAndUninstallAGame) {
  signIn();
  const fs::path dir = gameDir("Bruma");
  ProcessResult installed = cli({"install", "bruma"});
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_NE(installed.out.find("Bruma 1.0.0 está listo en " + dir.string()), std::string::npos) << installed.out;
  EXPECT_EQ(testing::folderTree(dir), testing::releaseTree(dev_->manifest("bruma")));
  EXPECT_EQ(game("bruma")["status"], "play");

  // A damaged file keeps its size and time: only repair, which reads every file, finds it.
  const fs::path map = dir / "datos" / "mapa.dat";
  const auto time = fs::last_write_time(map);
  std::string bytes = readFile(map);
  bytes[0] = static_cast<char>(~bytes[0]);
  testing::writeFile(map, bytes);
  fs::last_write_time(map, time);
  EXPECT_EQ(cli({"repair", "bruma"}).exitCode, 0);
  EXPECT_EQ(testing::folderTree(dir), testing::releaseTree(dev_->manifest("bruma")));

  ASSERT_TRUE(dev_->svc.publishGame("bruma", {.version = "1.1.0"}));
  EXPECT_EQ(game("bruma")["status"], "update");
  EXPECT_EQ(cli({"update", "bruma"}).exitCode, 0);
  EXPECT_EQ(testing::folderTree(dir), testing::releaseTree(dev_->manifest("bruma")));
  EXPECT_EQ(game("bruma")["have"], "1.1.0");

  ProcessResult removed = cli({"uninstall", "bruma", "--yes"});
  EXPECT_EQ(removed.exitCode, 0) << removed.err;
  EXPECT_TRUE(testing::folderTree(dir).empty());
  EXPECT_EQ(game("bruma")["status"], "install");
}

// Each line of a --json run's standard output, parsed; a line that is not JSON fails the test.
std::vector<Json> jsonLines(const std::string& out) {
  std::vector<Json> lines;
  std::istringstream text(out);
  for (std::string line; std::getline(text, line);) {
    Json parsed = Json::parse(line, nullptr, false);
    EXPECT_FALSE(parsed.is_discarded()) << "not JSON: " << line;
    lines.push_back(std::move(parsed));
  }
  return lines;
}

// The outcome lines of a --json run, by game ("" for one that names none).
std::map<std::string, Json> outcomes(const std::vector<Json>& lines) {
  std::map<std::string, Json> found;
  for (const Json& line : lines) {
    if (line.contains("outcome")) found[line.value("game", "")] = line;
  }
  return found;
}

TEST_F(CliRun, JsonLinesFollowAnInstallToItsOutcome) {
  signIn();
  ProcessResult installed;
  {
    // Slow enough for the progress reports (twice a second) to see the download: about 1 MB
    // takes some seconds at this rate, however fast the machine.
    testing::ScopedEnv slow;
    slow.set("QUORVANE_DEV_LIMIT_MB", "0.3");
    installed = cli({"install", "bruma", "--json"});
  }
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  const std::vector<Json> lines = jsonLines(installed.out);
  ASSERT_GE(lines.size(), 2u) << installed.out;
  const std::set<std::string> phases = {"checking", "verifying", "downloading", "installing"};
  std::set<std::string> seen;
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    const Json& step = lines[i];
    EXPECT_EQ(step["game"], "bruma") << step;
    EXPECT_TRUE(phases.contains(step["phase"].get<std::string>())) << step;
    EXPECT_LE(step["done"].get<int64_t>(), step["total"].get<int64_t>()) << step;
    EXPECT_GE(step["speed"].get<int64_t>(), 0) << step;
    EXPECT_TRUE(step["eta"].is_null() || step["eta"].get<int64_t>() >= 0) << step;
    seen.insert(step["phase"].get<std::string>());
  }
  EXPECT_TRUE(seen.contains("downloading")) << installed.out;
  EXPECT_EQ(lines.back(), (Json{{"game", "bruma"},
                                {"outcome", "done"},
                                {"status", 0},
                                {"version", "1.0.0"},
                                {"dir", gameDir("Bruma").string()}}));

  // A failure before any task still ends in its outcome line, and standard output holds nothing else.
  struct Case {
    std::vector<std::string> args;
    Json outcome;
  };
  const Case cases[] = {
      {{"install", "nada", "--json"}, {{"game", "nada"}, {"outcome", "failed"}, {"status", 6}, {"code", "not_found"}}},
      {{"update", "tessaly", "--json"},
       {{"game", "tessaly"}, {"outcome", "failed"}, {"status", 6}, {"code", "not_installed"}}},
  };
  for (const Case& c : cases) {
    ProcessResult r = cli(c.args);
    const std::vector<Json> failed = jsonLines(r.out);
    ASSERT_EQ(failed.size(), 1u) << r.out;
    EXPECT_EQ(r.exitCode, c.outcome["status"]);
    Json line = failed[0];
    EXPECT_FALSE(line["message"].get<std::string>().empty()) << line;
    line.erase("message");
    EXPECT_EQ(line, c.outcome);
  }
  ASSERT_EQ(cli({"logout"}).exitCode, 0);
  ProcessResult signedOut = cli({"update", "--all", "--json"});
  EXPECT_EQ(signedOut.exitCode, 3);
  ASSERT_EQ(jsonLines(signedOut.out).size(), 1u) << signedOut.out;
  EXPECT_EQ(jsonLines(signedOut.out)[0]["outcome"], "failed");
  EXPECT_FALSE(jsonLines(signedOut.out)[0].contains("game"));
}

TEST_F(CliRun, UpdateAllGoesPastAFailureAndEndsWithItsStatus) {
  signIn();
  for (const char* id : {"bruma", "tessaly"}) ASSERT_EQ(cli({"install", id}).exitCode, 0) << id;
  ProcessResult current = cli({"update", "--all"});
  EXPECT_EQ(current.exitCode, 0) << current.err;
  EXPECT_NE(current.out.find("Todos los juegos instalados están al día."), std::string::npos) << current.out;

  for (const char* id : {"bruma", "tessaly", "orilla"}) ASSERT_TRUE(dev_->svc.publishGame(id, {.version = "1.1.0"}));
  // Another program holds Tessaly: its update fails as busy, Bruma's goes on; Orilla is not installed.
  held_ = GameLock::take("tessaly");
  ASSERT_TRUE(held_);
  ProcessResult first = cli({"update", "--all", "--json"});
  EXPECT_EQ(first.exitCode, 7) << first.err;
  std::map<std::string, Json> ended = outcomes(jsonLines(first.out));
  EXPECT_EQ(ended.size(), 2u) << first.out;
  EXPECT_EQ(ended["bruma"]["outcome"], "done") << first.out;
  EXPECT_EQ(ended["bruma"]["version"], "1.1.0");
  EXPECT_EQ(ended["tessaly"]["outcome"], "failed") << first.out;
  EXPECT_EQ(ended["tessaly"]["code"], "busy");
  // Messages name the game they are about, since several share one run.
  EXPECT_NE(first.err.find("Tessaly: Espera a que termine"), std::string::npos) << first.err;
  EXPECT_EQ(testing::folderTree(gameDir("Bruma")), testing::releaseTree(dev_->manifest("bruma")));
  EXPECT_TRUE(testing::folderTree(gameDir("Orilla")).empty());

  held_ = GameLock();
  ProcessResult second = cli({"update", "--all"});
  EXPECT_EQ(second.exitCode, 0) << second.err;
  EXPECT_NE(second.out.find("Tessaly 1.1.0 está listo"), std::string::npos) << second.out;
  EXPECT_EQ(second.out.find("Bruma 1.1.0 está listo"), std::string::npos) << second.out;  // already done
  EXPECT_EQ(game("tessaly")["have"], "1.1.0");
  EXPECT_EQ(game("orilla")["status"], "install");
}

TEST_F(CliRun, DirPutsTheGameInAFolderOfItsOwnThere) {
  signIn();
  const fs::path chosen = home_ / "juegos";
  ASSERT_EQ(cli({"install", "bruma", "--dir", chosen.string()}).exitCode, 0);
  EXPECT_EQ(testing::folderTree(chosen / "Bruma"), testing::releaseTree(dev_->manifest("bruma")));
  EXPECT_EQ(game("bruma")["dir"], (chosen / "Bruma").string());
  // Installed there, the folder stays until the game is uninstalled, as in the launcher.
  ProcessResult moved = cli({"install", "bruma", "--dir", (home_ / "otra").string()});
  EXPECT_EQ(moved.exitCode, 8);
  EXPECT_NE(moved.err.find("Para cambiar la carpeta, desinstala antes el juego."), std::string::npos) << moved.err;
}

TEST_F(CliRun, MoveTakesTheGameWithThePlayersFilesToAnotherDiskAndBack) {
  signIn();
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
  const fs::path dir = gameDir("Bruma");
  testing::writeFile(dir / "partidas" / "uno.sav", "la partida del jugador");
  const auto whole = testing::folderTree(dir);

  TempDir shm("/dev/shm");
  const fs::path there = shm / "juegos" / "Bruma";
  ProcessResult moved = cli({"move", "bruma", (shm / "juegos").string()});
  ASSERT_EQ(moved.exitCode, 0) << moved.err;
  EXPECT_NE(moved.out.find("Bruma está en " + there.string()), std::string::npos) << moved.out;
  EXPECT_EQ(testing::folderTree(there), whole);
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_EQ(game("bruma")["dir"], there.string());
  EXPECT_EQ(game("bruma")["status"], "play");

  // Back onto the disk, followed as JSON lines: the progress of the copy, then where it ended.
  const fs::path back = home_ / "otra" / "Bruma";
  ProcessResult json = cli({"move", "bruma", back.string(), "--json"});
  ASSERT_EQ(json.exitCode, 0) << json.err;
  const std::vector<Json> lines = jsonLines(json.out);
  ASSERT_FALSE(lines.empty()) << json.out;
  for (size_t i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i]["phase"], "moving") << lines[i];
  EXPECT_EQ(
      lines.back(),
      (Json{{"game", "bruma"}, {"outcome", "done"}, {"status", 0}, {"version", "1.0.0"}, {"dir", back.string()}}));
  EXPECT_EQ(testing::folderTree(back), whole);
  EXPECT_FALSE(fs::exists(there));
}

TEST_F(CliRun, MoveRefusalsSayWhyWithTheirStatus) {
  signIn();
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
  const fs::path dir = gameDir("Bruma");
  const auto whole = testing::folderTree(dir);
  testing::writeFile(home_ / "llena" / "Bruma" / "algo.txt", "de otro");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool holdTheGame;  // another program works on it meanwhile
    int status;
    std::string says;
  };
  const Case cases[] = {
      {"no folder", {"move", "bruma"}, false, 2, "falta la carpeta (FOLDER)"},
      {"not installed", {"move", "tessaly", (home_ / "x").string()}, false, 6, "El juego no está instalado."},
      {"a folder with files",
       {"move", "bruma", (home_ / "llena").string()},
       false,
       8,
       "Elige una carpeta vacía que no esté dentro de la del juego."},
      {"busy",
       {"move", "bruma", (home_ / "x").string()},
       true,
       7,
       "Espera a que termine lo que está haciendo el launcher."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.holdTheGame) held_ = GameLock::take("bruma");
    ProcessResult r = cli(c.args);
    held_ = GameLock();
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(testing::folderTree(dir), whole);
  }
  EXPECT_FALSE(fs::exists(home_ / "x"));
  EXPECT_EQ(readFile(home_ / "llena" / "Bruma" / "algo.txt"), "de otro");
}

TEST_F(CliRun, CtrlCPausesAndTheNextRunResumes) {
  signIn();
  const Manifest manifest = dev_->manifest("bruma");
  int64_t total = 0;
  for (const auto& f : manifest.Files) total += f.Size;
  {
    testing::ScopedEnv slow;
    slow.set("QUORVANE_DEV_LIMIT_MB", "0.3");
    Child child({kProgram.string(), "install", "bruma"}, root_ / "salida.txt");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(eventually([&] { return downloadedATenth(root_ / "salida.txt"); }, 30s))
        << readFile(root_ / "salida.txt");
    child.signal(SIGINT);
    EXPECT_EQ(child.wait(20s), 130);
  }
  // Not a terminal: plain lines in the page's words, never a bar redrawn with "\r".
  EXPECT_EQ(readFile(root_ / "salida.txt").find('\r'), std::string::npos);
  EXPECT_NE(readFile(root_ / "salida.txt").find("Descarga en pausa. Seguirá donde se quedó."), std::string::npos)
      << readFile(root_ / "salida.txt");
  dev_->svc.clearRequests();
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
  EXPECT_EQ(testing::folderTree(gameDir("Bruma")), testing::releaseTree(manifest));
  // What the first run fetched was kept: the second asks for less than the whole release.
  EXPECT_LT(testing::fileTraffic(dev_->svc.requests(), manifest).bytes, total);
}

TEST_F(CliRun, PlayHandsTheGameAOneTimeTicket) {
  signIn();
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
  ProcessResult played = cli({"play", "bruma"});
  ASSERT_EQ(played.exitCode, 0) << played.err;
  const fs::path record = gameDir("Bruma") / "ejecucion.txt";
  ASSERT_TRUE(eventually([&] { return readFile(record).find("arg=--quorvane-ticket=") != std::string::npos; }, 15s))
      << readFile(record);
  testing::writeFile(gameDir("Bruma") / "detener", "");
  const std::string text = readFile(record);
  constexpr std::string_view kTicket = "arg=--quorvane-ticket=";
  const size_t at = text.find(kTicket) + kTicket.size();
  const std::string ticket = text.substr(at, text.find('\n', at) - at);
  auto owner = dev_->svc.checkTicket(ticket);
  ASSERT_TRUE(owner);
  EXPECT_EQ(owner->Email, kDemoEmail);
}

TEST_F(CliRun, EachFailureClassEndsWithItsOwnStatus) {
  using Step = std::function<void(CliRun&)>;
  struct Case {
    const char* name;
    Step before;
    std::vector<std::string> args;  // "{root}" stands for the case's folder
    int status;
    const char* message;
    const char* logged = nullptr;  // with --verbose: the launcher's log line before the message
  };
  const Step nothing = [](CliRun&) {};
  const Step signedIn = [](CliRun& t) { t.signIn(); };
  const Case cases[] = {
      {"usage", nothing, {"install"}, 2, "GAME"},
      {"mistyped command", nothing, {"instal", "bruma"}, 2, "¿quisiste decir «install»?"},
      {"never signed in", nothing, {"list"}, 3, "No has iniciado sesión. Inicia sesión con «quorvane login»."},
      {"session expired",
       [](CliRun&) {
         // A token the service no longer knows, where a sign-in of long ago left it.
         ASSERT_TRUE(systemCredentialStore()->write(kCredentialService, kCredentialAccount, "caducada"));
       },
       {"list"},
       3,
       "Tu sesión ha caducado."},
      {"offline",
       [](CliRun& t) { t.signIn(), (void)t.dev_->svc.setOffline(true); },
       {"install", "bruma"},
       5,
       "No hay conexión con Quorvane."},
      {"unknown game",
       signedIn,
       {"install", "nada"},
       6,
       "Ningún juego tiene el id «nada»; «quorvane list» muestra los ids."},
      {"not owned", signedIn, {"install", "vigia"}, 6, "todavía no está en tu cuenta"},
      {"not owned, verbose",
       signedIn,
       {"--verbose", "install", "vigia"},
       6,
       "todavía no está en tu cuenta",
       "instalar vigia: not_owned"},
      {"no release", signedIn, {"install", "ceniza"}, 6, "no está disponible para tu sistema"},
      {"not installed", signedIn, {"update", "bruma"}, 6, "El juego no está instalado."},
      // Repair mends an installed game; it never installs one.
      {"repair not installed", signedIn, {"repair", "tessaly"}, 6, "El juego no está instalado."},
      {"uninstall without a terminal", signedIn, {"uninstall", "bruma"}, 2, "sin ella, añade --yes"},
      {"held by another program",
       [](CliRun& t) { t.signIn(), t.held_ = GameLock::take("bruma"); },
       {"install", "bruma"},
       7,
       "Espera a que termine lo que está haciendo el launcher."},
      {"folder is a file",
       [](CliRun& t) { t.signIn(), testing::writeFile(t.root_ / "archivo", "-"); },
       {"install", "bruma", "--dir", "{root}/archivo"},
       8,
       "No se puede escribir en la carpeta del juego."},
      {"untrusted signature",
       [](CliRun& t) {
         testing::writeFile(t.root_ / "otra.key", untrustedKeyPem());
         t.startService({.keyFile = t.root_ / "otra.key"});
         ASSERT_TRUE(t.dev_->svc.publishGame("bruma", {.version = "1.0.1"}));
         t.signIn();
       },
       {"install", "bruma"},
       9,
       "no lleva la firma de Quorvane"},
      {"server down",
       [](CliRun& t) {
         t.signIn(), (void)t.cli({"install", "orilla"});
       },
       {"play", "orilla"},
       10,
       "El servidor del juego está apagado"},
      {"session gone mid-task",
       [](CliRun& t) { t.signIn(), t.dev_->svc.failFiles(1000, FileFault::status401); },
       {"install", "bruma"},
       3,
       "Tu sesión ha caducado."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case on folders and a service of its own.
    TempDir root;
    useFolders(root.path());
    startService();
    held_ = GameLock();
    forgetSession();
    c.before(*this);
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.starts_with("{root}")) a = root.path().string() + a.substr(6);
    }
    ProcessResult r = cli(args);
    EXPECT_EQ(r.exitCode, c.status) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // The log ("2026/12/19 20:44:46 instalar vigia: not_owned") only when asked for, and then
    // before the message.
    EXPECT_EQ(testing::searchFirst(r.err, R"((^|\n)\d{4}/\d\d/\d\d \d\d:\d\d:\d\d )").has_value(), c.logged != nullptr)
        << r.err;
    if (c.logged != nullptr) {
      EXPECT_LT(r.err.find(c.logged), r.err.find(c.message)) << r.err;
    }
    if (c.args.front() == "repair") {
      EXPECT_FALSE(fs::exists(gameDir("Tessaly")));
    }
  }
  held_ = GameLock();
}

TEST_F(CliRun, TheLauncherAndTheCommandLineNeverWorkOnOneGameAtOnce) {
  signIn();
  auto credentials = systemCredentialStore();
  testing::RecordingShell shell;
  AppOptions options;
  options.install.speedLimit = 100'000;  // the launcher's own task is still running when asked
  App launcher(std::make_shared<Server>(dev_->svc.baseUrl()), loadSettings(), *credentials, "", options);
  launcher.attach(Context::background(), &shell);
  ASSERT_TRUE(launcher.Start().Acct);
  auto statusIn = [&](const std::string& id) {
    auto views = launcher.Library();
    for (const GameView& v : views.value_or(std::vector<GameView>{})) {
      if (v.ID == id) return v.Status;
    }
    return std::string("(none)");
  };
  EXPECT_EQ(statusIn("bruma"), "install");
  // The running launcher sees the command line's work at its next library load.
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
  EXPECT_EQ(statusIn("bruma"), "play");
  ASSERT_EQ(cli({"uninstall", "bruma", "--yes"}).exitCode, 0);
  EXPECT_EQ(statusIn("bruma"), "install");

  {
    // While the command line installs a game, the launcher answers "busy" for it.
    testing::ScopedEnv slow;
    slow.set("QUORVANE_DEV_LIMIT_MB", "0.3");
    Child child({kProgram.string(), "install", "tessaly"}, root_ / "salida.txt");
    ASSERT_TRUE(child.started());
    ASSERT_TRUE(eventually([&] { return downloadedATenth(root_ / "salida.txt"); }, 30s))
        << readFile(root_ / "salida.txt");
    for (auto method : {&App::Install, &App::Repair, &App::Uninstall}) {
      auto refused = (launcher.*method)("tessaly");
      ASSERT_FALSE(refused);
      EXPECT_EQ(App::errorCode(refused.error()), "busy");
    }
    EXPECT_FALSE(launcher.Working("tessaly"));
    // A program that dies holding the lock takes it along: nothing stale is left behind.
    child.signal(SIGKILL);
    EXPECT_EQ(child.wait(10s), 128 + SIGKILL);
  }
  ASSERT_TRUE(launcher.Install("tessaly"));
  ProcessResult refused = cli({"repair", "tessaly"});
  EXPECT_EQ(refused.exitCode, 7) << refused.err;
  EXPECT_NE(refused.err.find("Espera a que termine lo que está haciendo el launcher."), std::string::npos);
  launcher.Pause("tessaly");
  ASSERT_TRUE(eventually([&] { return !launcher.Working("tessaly"); }, 15s));
}

// ---------------------------------------------------------------------------------------------
// Uninstall's question, the service's texts on a terminal, refused input

TEST_F(CliRun, UninstallAsksOnATerminalSayingTheSpaceItFrees) {
  signIn();
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
  const fs::path dir = gameDir("Bruma");
  int64_t total = 0;
  for (const auto& f : dev_->manifest("bruma").Files) total += f.Size;
  const std::string spanish = "¿Desinstalar Bruma? Se borran los archivos del juego de " + dir.string() +
                              ". Tu cuenta y tu progreso en el juego no se tocan. Se liberan " + pageSize(total) +
                              ". [s/N] ";
  const std::string english = "Uninstall Bruma? This deletes the game files from " + dir.string() +
                              ". Your account and your progress in the game are not touched. It frees " +
                              pageSize(total) + ". [y/N] ";
  struct Case {
    const char* lang;
    const std::string& question;
    const char* answer;
    int status;
    bool kept;
  };
  const Case cases[] = {
      {"es_ES.UTF-8", spanish, "\n", 1, true},  // Enter alone is no
      {"en_US.UTF-8", english, "n\n", 1, true},
      {"es_ES.UTF-8", spanish, "sí\n", 0, false},
  };
  for (const Case& c : cases) {
    env_.set("LANG", c.lang);
    TerminalRun run = onTerminal({"uninstall", "bruma"}, "/N] ", c.answer);
    EXPECT_EQ(run.status, c.status) << run.shown;
    EXPECT_NE(run.shown.find(c.question), std::string::npos) << run.shown;
    EXPECT_EQ(!testing::folderTree(dir).empty(), c.kept) << c.answer;
  }
  env_.set("LANG", "es_ES.UTF-8");
  ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
  TerminalRun unasked = onTerminal({"uninstall", "bruma", "--yes"});
  EXPECT_EQ(unasked.status, 0) << unasked.shown;
  EXPECT_EQ(unasked.shown.find("[s/N]"), std::string::npos) << unasked.shown;
  EXPECT_TRUE(testing::folderTree(dir).empty());
}

// Edits a JSON file of the service's data folder in place.
void editServiceData(const fs::path& file, const std::function<void(Json&)>& edit) {
  Json data = Json::parse(readFile(file));
  edit(data);
  testing::writeFile(file, data.dump(2));
}

TEST_F(CliRun, TheServicesTextsReachTheTerminalWithoutTheirEscapes) {
  // Write the clipboard (OSC 52), clear the screen, conceal, a C1 CSI, a right-to-left override.
  const std::string hostile =
      "\x1b]52;c;cm0gLXJmIH4=\x07\x1b[2J\x1b[8m\xc2\x9b"
      "0m\xe2\x80\xae";
  TempDir serviceRoot;
  const fs::path data = serviceRoot / "servicio";
  (void)testing::copySample(data);
  editServiceData(data / "games" / "bruma.json", [&](Json& g) {
    g["name"] = "Bruma" + hostile;
    g["tagline"] = hostile;
  });
  editServiceData(data / "accounts.json", [&](Json& accounts) {
    for (Json& a : accounts) a["name"] = a["name"].get<std::string>() + hostile;
  });
  // The stand-in service refuses such a version; the table's cells are checked one by one above.
  startService({.dataDir = data});
  signIn();

  const std::vector<std::vector<std::string>> commands = {
      {"whoami"},           {"list"},          {"list", "--json"},
      {"install", "bruma"}, {"play", "bruma"}, {"uninstall", "bruma", "--yes"},
  };
  for (const auto& args : commands) {
    SCOPED_TRACE(::testing::PrintToString(args));
    // Plain lines into a pipe...
    ProcessResult piped = cli(args);
    EXPECT_EQ(piped.exitCode, 0) << piped.err;
    EXPECT_EQ(firstHazard(piped.out), "") << piped.out;
    EXPECT_EQ(firstHazard(piped.err), "") << piped.err;
    if (args.size() == 2 && args[1] == "--json") {
      // ...where the JSON still holds the names as the service sent them.
      bool found = false;
      for (const Json& g : Json::parse(piped.out)) found = found || g["name"] == "Bruma" + hostile;
      EXPECT_TRUE(found) << piped.out;
    }
    if (args.front() == "play") {
      // Its one line is printed as every other; a second start would only meet the first.
      const fs::path folder = fs::path(game("bruma")["dir"].get<std::string>());
      EXPECT_TRUE(eventually([&] { return fs::exists(folder / "ejecucion.txt"); }, 15s));
      testing::writeFile(folder / "detener", "");
      // A running game refuses the uninstall that follows, in every program: it ends first.
      EXPECT_TRUE(eventually([&] { return game("bruma")["status"] != "running"; }, 15s));
      continue;
    }
    // ...and the bar and lines a terminal gets (the second install finds the game up to date).
    if (args.front() == "uninstall") {
      ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
    }
    TerminalRun shown = onTerminal(args);
    EXPECT_EQ(shown.status, 0) << shown.shown;
    EXPECT_EQ(firstHazard(shown.shown), "") << shown.shown;
  }
}

TEST_F(CliRun, InputThatCannotBeKeptIsRefusedBeforeAnythingIsWritten) {
  signIn();
  // A password from a pipe that never ends (/dev/zero) or holds more than a line could.
  for (const std::string& input : {std::string(5000, '\0'), std::string(4097, 'a') + "\n"}) {
    ProcessResult longer = cli({"login", kDemoEmail, "--password-stdin"}, input);
    EXPECT_EQ(longer.exitCode, 2) << longer.err;
    EXPECT_NE(longer.err.find("4 KiB"), std::string::npos) << longer.err;
  }
  EXPECT_EQ(cli({"whoami"}).exitCode, 0);  // the earlier session stands

  const fs::path settings = configDir() / kSettingsFile;
  const std::string before = readFile(settings);
  const fs::path latin1 = home_ /
                          "juegos-ca\xf1"
                          "a";  // "juegos-caña" in Latin-1
  ProcessResult refused = cli({"install", "bruma", "--dir", latin1.string()});
  EXPECT_EQ(refused.exitCode, 2) << refused.err;
  EXPECT_NE(refused.err.find("no es texto UTF-8"), std::string::npos) << refused.err;
  EXPECT_EQ(firstHazard(refused.err), "") << refused.err;
  EXPECT_FALSE(fs::exists(latin1));
  EXPECT_EQ(readFile(settings), before);
  EXPECT_EQ(game("bruma")["status"], "install");
}

// ---------------------------------------------------------------------------------------------
// The session without a Secret Service

TEST_F(CliRun, WithoutASessionBusTheKernelKeyringKeepsTheSession) {
  if (!kernelKeyringWorks(root_)) {
    GTEST_SKIP() << "the kernel refuses its keyring here (add_key, keyctl), as container engines' seccomp "
                    "profiles do; ALoginNoStoreKeepsFailsUnlessAFileIsAskedFor shows that case";
  }
  const std::string scope = configDir().string();
  // The persistent keyring outlives the test: whatever happens, nothing is left in it.
  struct Clear {
    std::string scope;
    ~Clear() { (void)kernelKeyringStore(scope)->remove(kCredentialService, kCredentialAccount); }
  } clear{scope};
  {
    testing::ScopedEnv headless;
    goHeadless(headless);
    ProcessResult in =
        cli({"login", kDemoEmail, "--password-stdin", "--store-token-in-file"}, std::string(kDemoPassword) + "\n");
    ASSERT_EQ(in.exitCode, 0) << in.err;
    EXPECT_NE(in.out.find("Sesión iniciada: Demo <demo@quorvane.test>"), std::string::npos) << in.out;
    EXPECT_EQ(in.err, "");  // nothing about the Secret Service it could not reach
    // Later commands, each a program of its own, find it.
    ProcessResult me = cli({"whoami"});
    EXPECT_EQ(me.exitCode, 0) << me.err;
    EXPECT_EQ(cli({"list"}).exitCode, 0);
    ASSERT_EQ(cli({"install", "bruma"}).exitCode, 0);
    ProcessResult played = cli({"play", "bruma"});
    EXPECT_EQ(played.exitCode, 0) << played.err;
    expectPlayed("Bruma");
  }
  // The kernel keyring took it; neither the Secret Service nor a plain file did (the file is the
  // last place, asked for or not).
  auto inKernel = kernelKeyringStore(scope)->read(kCredentialService, kCredentialAccount);
  ASSERT_TRUE(inKernel);
  EXPECT_TRUE(inKernel->has_value());
  auto inSecretService = systemCredentialStore()->read(kCredentialService, kCredentialAccount);
  ASSERT_TRUE(inSecretService);
  EXPECT_FALSE(inSecretService->has_value());
  EXPECT_FALSE(fs::exists(sessionFile(configDir())));
  {
    testing::ScopedEnv headless;
    goHeadless(headless);
    EXPECT_EQ(cli({"logout"}).exitCode, 0);
    ProcessResult gone = cli({"whoami"});
    EXPECT_EQ(gone.exitCode, 3);
    EXPECT_NE(gone.err.find("No has iniciado sesión."), std::string::npos) << gone.err;
  }
  inKernel = kernelKeyringStore(scope)->read(kCredentialService, kCredentialAccount);
  ASSERT_TRUE(inKernel);
  EXPECT_FALSE(inKernel->has_value());
}

// How many sessions the service holds open.
size_t openSessions(const fs::path& dataDir) {
  return Json::parse(readFile(dataDir / "sessions.json")).size();
}

TEST_F(CliRun, ALoginNoStoreKeepsFailsUnlessAFileIsAskedFor) {
  // The kernel's keyring refused as a container refuses it, with no Secret Service either.
  const fs::path wrapper = fs::path(testing::binDir()) / "without_keyring";
  auto run = [&](std::vector<std::string> args, const std::string& input = "") {
    args.insert(args.begin(), {wrapper.string(), kProgram.string()});
    ProcessResult r = testing::runProcess(args, input, 60s);
    EXPECT_FALSE(r.timedOut) << ::testing::PrintToString(args);
    return r;
  };
  testing::ScopedEnv headless;
  goHeadless(headless);
  const fs::path serviceData = dev_->tmp / "servicio";
  const size_t sessionsBefore = openSessions(serviceData);

  ProcessResult refused = run({"login", kDemoEmail, "--password-stdin"}, std::string(kDemoPassword) + "\n");
  if (refused.exitCode == 125) GTEST_SKIP() << "seccomp filters are refused here: " << refused.err;
  EXPECT_EQ(refused.exitCode, 11) << refused.err;
  EXPECT_NE(refused.err.find("No se ha podido guardar la sesión"), std::string::npos) << refused.err;
  EXPECT_NE(refused.err.find("--store-token-in-file"), std::string::npos) << refused.err;
  EXPECT_EQ(refused.out.find("Sesión iniciada"), std::string::npos) << refused.out;
  // The session it opened at the service was ended again: no live token is left that no program holds.
  EXPECT_EQ(openSessions(serviceData), sessionsBefore);
  ProcessResult after = run({"whoami"});
  EXPECT_EQ(after.exitCode, 3);
  EXPECT_NE(after.err.find("No has iniciado sesión."), std::string::npos) << after.err;
  EXPECT_FALSE(fs::exists(sessionFile(configDir())));

  // Asked for, a file only the user can read keeps it, and later commands find it unasked.
  ProcessResult kept =
      run({"login", kDemoEmail, "--password-stdin", "--store-token-in-file"}, std::string(kDemoPassword) + "\n");
  ASSERT_EQ(kept.exitCode, 0) << kept.err;
  const fs::path file = sessionFile(configDir());
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(run({"whoami"}).exitCode, 0);
  EXPECT_EQ(run({"list"}).exitCode, 0);
  EXPECT_EQ(run({"logout"}).exitCode, 0);
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(run({"whoami"}).exitCode, 3);
}

}  // namespace
}  // namespace quorvane
