// The installed games in the system's applications menu: the desktop entry's text and its escapes,
// read back the way freedesktop.org's desktop entry standard says a desktop reads it (and the way GLib, the
// desktops' own reader, does); the icon's conversion from WebP to PNG; the launcher an entry
// starts; and the entry following installs, updates, uninstalls and the player's setting against
// the stand-in service. desktop-file-validate judges every entry written.
#include "app/menu_entry.h"

#include <glib.h>
#include <gtest/gtest.h>
#include <png.h>
#include <webp/encode.h>

#include <optional>
#include <set>

#include "app/app.h"
#include "app/desktop_entry.h"
#include "app/icon_image.h"
#include "base/json.h"
#include "platform/platform.h"
#include "store/state.h"
#include "support/eventually.h"
#include "support/process.h"
#include "support/scoped_env.h"
#include "support/signed_in_app.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Loops;
using testing::readFile;
using testing::writeFile;

// ---- Reading an entry back, as the desktop entry standard says a desktop does

// The string escapes undone; none for an escape the standard does not know.
std::optional<std::string> unescapeString(std::string_view value) {
  std::string out;
  for (size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\') {
      out.push_back(value[i]);
      continue;
    }
    if (++i == value.size()) return std::nullopt;
    switch (value[i]) {
      case 's':
        out.push_back(' ');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case '\\':
        out.push_back('\\');
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

// The command of an Exec value: string escapes first, then the quoting rules, then "%%" as "%".
// None when the value breaks a rule: a reserved character outside quotes, an escape inside quotes
// of a character that needs none, an open quote, or a field code.
std::optional<std::vector<std::string>> execArgv(std::string_view value) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  auto command = unescapeString(value);
  if (!command) return std::nullopt;
  std::vector<std::string> argv;
  std::string arg;
  bool inArg = false, quoted = false;
  for (size_t i = 0; i < command->size(); ++i) {
    const char c = (*command)[i];
    if (quoted) {
      if (c == '"') {
        quoted = false;
      } else if (c == '\\') {
        if (++i == command->size()) return std::nullopt;
        const char next = (*command)[i];
        if (std::string_view("\"`$\\").find(next) == std::string_view::npos) return std::nullopt;
        arg.push_back(next);
      } else {
        arg.push_back(c);
      }
    } else if (c == ' ') {
      if (inArg) argv.push_back(std::exchange(arg, {}));
      inArg = false;
    } else if (c == '"') {
      // The standard quotes an argument in whole.
      if (inArg) return std::nullopt;
      inArg = quoted = true;
    } else if (kReserved.find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      arg.push_back(c);
      inArg = true;
    }
  }
  if (quoted) return std::nullopt;
  if (inArg) argv.push_back(arg);
  for (std::string& a : argv) {
    std::string plain;
    for (size_t i = 0; i < a.size(); ++i) {
      if (a[i] == '%') {
        if (i + 1 == a.size() || a[i + 1] != '%') return std::nullopt;
        ++i;
      }
      plain.push_back(a[i]);
    }
    a = plain;
  }
  return argv;
}

// The group "Desktop Entry" of an entry file: each key's raw value.
std::map<std::string, std::string> entryKeys(const std::string& text) {
  std::map<std::string, std::string> keys;
  size_t at = 0;
  bool inGroup = false;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    if (line.starts_with("[")) {
      inGroup = line == "[Desktop Entry]";
    } else if (size_t eq = line.find('='); inGroup && eq != std::string::npos) {
      keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
  }
  return keys;
}

// GLib's reading, as GNOME and the desktops built on GLib start an entry: the key file's string,
// then the shell-like split of the command (after the field codes, of which none is written).
struct GlibRead {
  std::string name;
  std::vector<std::string> argv;
};
std::optional<GlibRead> glibRead(const fs::path& file) {
  GKeyFile* keys = g_key_file_new();
  GlibRead out;
  bool ok = g_key_file_load_from_file(keys, file.c_str(), G_KEY_FILE_NONE, nullptr);
  gchar* name = ok ? g_key_file_get_locale_string(keys, "Desktop Entry", "Name", nullptr, nullptr) : nullptr;
  gchar* exec = ok ? g_key_file_get_string(keys, "Desktop Entry", "Exec", nullptr) : nullptr;
  g_key_file_free(keys);
  if (name == nullptr || exec == nullptr) {
    g_free(name);
    g_free(exec);
    return std::nullopt;
  }
  out.name = name;
  g_free(name);
  // GLib turns "%%" into "%" before it splits the command.
  std::string command;
  for (const char* c = exec; *c != '\0'; ++c) {
    if (c[0] == '%' && c[1] == '%') ++c;
    command.push_back(*c);
  }
  g_free(exec);
  gchar** argv = nullptr;
  if (!g_shell_parse_argv(command.c_str(), nullptr, &argv, nullptr)) return std::nullopt;
  for (gchar** a = argv; *a != nullptr; ++a) out.argv.emplace_back(*a);
  g_strfreev(argv);
  return out;
}

// desktop-file-validate's verdict: empty when it accepts the file, else what it said.
std::string validatorComplaint(const fs::path& file) {
  auto found = findInPath("desktop-file-validate");
  if (!found) return "desktop-file-validate is missing (scripts/setup installs desktop-file-utils)";
  auto run = testing::runProcess({*found, file.string()});
  if (run.exitCode == 0 && run.out.empty()) return {};
  return "status " + std::to_string(run.exitCode) + ": " + run.out + run.err;
}

// ---- The entry's text

struct TextCase {
  const char* label;
  std::string name;
  std::string nameRead;  // the name as a desktop shows it
  std::string program;
};

TEST(DesktopEntryText, EveryTextIsEscapedAndTheCommandSplitsBackIntoItsArguments) {
  const std::string kFffd = "\xEF\xBF\xBD";
  const TextCase cases[] = {
      {"plain", "Bruma", "Bruma", "/usr/bin/quorvane-launcher"},
      {"quotes, percent, newline and slash", "Say \"hi\" 100% \n a/b", "Say \"hi\" 100% \n a/b",
       "/home/ana/my \"games\"/quorvane-launcher"},
      {"backslashes and escapes as text", "C:\\juegos \\n \\s", "C:\\juegos \\n \\s", "/opt/a\\b/quorvane-launcher"},
      {"a leading space, tabs and carriage returns", " Ámbar\t\r", " Ámbar\t\r", "/opt/q v/quorvane-launcher"},
      {"shell words", "$(rm -rf ~); `id` | x & y", "$(rm -rf ~); `id` | x & y", "/tmp/$HOME/`id`/quorvane-launcher"},
      {"field codes", "%f %U %%", "%f %U %%", "/tmp/100%/%u/quorvane-launcher"},
      {"other control characters", std::string("a\x01z\x7f"), "a" + kFffd + "z" + kFffd,
       "/tmp/~user/quorvane-launcher"},
      {"bytes that are not UTF-8", "caf\xE9 \xF0\x9F\x8E\xAE", "caf" + kFffd + " \xF0\x9F\x8E\xAE",
       "/tmp/it's (here); #1 *?<>/quorvane-launcher"},
      {"a newline in the program's path", "Orilla", "Orilla", "/tmp/two\nlines/quorvane-launcher"},
  };
  testing::TempDir tmp;
  for (const TextCase& c : cases) {
    SCOPED_TRACE(c.label);
    DesktopEntry entry{c.name, "Un juego " + c.name, "quorvane-bruma", {c.program, "--jugar=bruma"}, "bruma"};
    const fs::path file = tmp / "quorvane-bruma.desktop";
    writeFile(file, desktopEntryText(entry));
    EXPECT_EQ(validatorComplaint(file), "");

    auto keys = entryKeys(readFile(file));
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Categories"], "Game;");
    EXPECT_EQ(unescapeString(keys["Name"]), c.nameRead);
    EXPECT_EQ(unescapeString(keys["Comment"]), "Un juego " + c.nameRead);
    const std::vector<std::string> argv{c.program, "--jugar=bruma"};
    EXPECT_EQ(execArgv(keys["Exec"]), argv) << keys["Exec"];
    auto glib = glibRead(file);
    ASSERT_TRUE(glib) << "GLib could not read the entry";
    EXPECT_EQ(glib->name, c.nameRead);
    EXPECT_EQ(glib->argv, argv);
  }
}

TEST(DesktopEntryText, AnArgumentIsQuotedOnlyWhenItMustBe) {
  struct Case {
    std::string arg, written;
  } const cases[] = {
      {"--jugar=bruma", "--jugar=bruma"},
      {"/usr/bin/quorvane-launcher", "/usr/bin/quorvane-launcher"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"50%", "50%%"},
      {"a\"b", "\"a\\\"b\""},
      {"$x`y`\\", "\"\\$x\\`y\\`\\\\\""},
  };
  for (const Case& c : cases) EXPECT_EQ(execArgument(c.arg), c.written) << c.arg;
}

// ---- The icon

// A picture of `width` × `height` pixels, each pixel the colour `at` gives it.
template <class F>
Rgba picture(int width, int height, F at) {
  Rgba image{width, height, {}};
  for (int y = 0; y < height; ++y) {
    for (int x = 0; x < width; ++x) {
      const std::array<uint8_t, 4> px = at(x, y);
      image.pixels.insert(image.pixels.end(), px.begin(), px.end());
    }
  }
  return image;
}

std::string losslessWebp(const Rgba& image) {
  uint8_t* out = nullptr;
  const size_t size = WebPEncodeLosslessRGBA(image.pixels.data(), image.width, image.height, image.width * 4, &out);
  std::string bytes(reinterpret_cast<const char*>(out), size);
  WebPFree(out);
  return bytes;
}

// A PNG read back through libpng, as RGBA.
std::optional<Rgba> readPng(const std::string& bytes) {
  png_image png{};
  png.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&png, bytes.data(), bytes.size())) return std::nullopt;
  png.format = PNG_FORMAT_RGBA;
  Rgba out{static_cast<int>(png.width), static_cast<int>(png.height), std::vector<uint8_t>(PNG_IMAGE_SIZE(png))};
  if (!png_image_finish_read(&png, nullptr, out.pixels.data(), 0, nullptr)) return std::nullopt;
  return out;
}

std::array<uint8_t, 4> pixel(const Rgba& image, int x, int y) {
  const size_t at = (static_cast<size_t>(y) * image.width + x) * 4;
  return {image.pixels[at], image.pixels[at + 1], image.pixels[at + 2], image.pixels[at + 3]};
}

constexpr std::array<uint8_t, 4> kRed{255, 0, 0, 255}, kGreen{0, 200, 0, 255}, kBlue{0, 0, 255, 255},
    kWhite{255, 255, 255, 255}, kClear{0, 0, 0, 0};

TEST(IconImage, APictureIsFittedIntoEachSquareByAreaAndSurvivesThePngRoundTrip) {
  // Four quadrants of 2 × 2 pixels each.
  const Rgba quadrants =
      picture(4, 4, [](int x, int y) { return x < 2 ? (y < 2 ? kRed : kGreen) : (y < 2 ? kBlue : kWhite); });
  // Wider than high: centred between transparent bands.
  const Rgba wide = picture(4, 2, [](int x, int) { return x < 2 ? kRed : kBlue; });
  // One opaque red pixel beside a transparent black one: the mean is half-transparent red, not a
  // darker red.
  const Rgba edge = picture(2, 2, [](int x, int) { return x == 0 ? kRed : kClear; });
  struct Case {
    const char* label;
    const Rgba& source;
    int size;
    std::vector<std::tuple<int, int, std::array<uint8_t, 4>>> expect;
  } const cases[] = {
      {"halved", quadrants, 2, {{0, 0, kRed}, {0, 1, kGreen}, {1, 0, kBlue}, {1, 1, kWhite}}},
      {"kept", quadrants, 4, {{1, 1, kRed}, {2, 1, kBlue}, {1, 2, kGreen}, {3, 3, kWhite}}},
      {"doubled", quadrants, 8, {{3, 3, kRed}, {4, 3, kBlue}, {3, 4, kGreen}, {7, 7, kWhite}}},
      {"wide", wide, 4, {{0, 0, kClear}, {3, 0, kClear}, {0, 1, kRed}, {3, 2, kBlue}, {0, 3, kClear}}},
      {"transparent edge", edge, 1, {{0, 0, {255, 0, 0, 128}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto decoded = decodeWebp(losslessWebp(c.source));
    ASSERT_TRUE(decoded) << decoded.error().message();
    ASSERT_EQ(decoded->pixels, c.source.pixels);
    const Rgba fitted = fittedSquare(*decoded, c.size);
    auto png = encodePng(fitted);
    ASSERT_TRUE(png) << png.error().message();
    auto back = readPng(*png);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->width, c.size);
    EXPECT_EQ(back->height, c.size);
    EXPECT_EQ(back->pixels, fitted.pixels);
    for (const auto& [x, y, colour] : c.expect) EXPECT_EQ(pixel(fitted, x, y), colour) << x << "," << y;
  }
}

TEST(IconImage, WhatIsNotASmallWebpPictureIsRefused) {
  const std::string png = *encodePng(picture(2, 2, [](int, int) { return kRed; }));
  const std::string huge = losslessWebp(picture(5000, 1, [](int, int) { return kRed; }));
  const std::string cut = losslessWebp(picture(64, 64, [](int x, int y) {
                            return std::array<uint8_t, 4>{uint8_t(x * 4), uint8_t(y * 4), 7, 255};
                          })).substr(0, 40);
  for (const auto& [label, bytes] :
       std::vector<std::pair<std::string, std::string>>{{"empty", ""},
                                                        {"text", "RIFF....WEBPVP8 nonsense"},
                                                        {"a PNG", png},
                                                        {"wider than 4096", huge},
                                                        {"cut short", cut}}) {
    EXPECT_FALSE(decodeWebp(bytes)) << label;
  }
}

// ---- The launcher an entry starts

TEST(MenuLauncher, TheNativeLauncherItselfElseTheOneBesideElseThePackagedOne) {
  testing::TempDir tmp;
  writeFile(tmp / "con/quorvane-launcher", "");
  writeFile(tmp / "con/quorvane", "");
  writeFile(tmp / "sin/quorvane", "");
  struct Case {
    fs::path running, expected;
  } const cases[] = {
      {tmp / "sin/quorvane-launcher", tmp / "sin/quorvane-launcher"},  // the native launcher, even unlisted
      {tmp / "con/quorvane", tmp / "con/quorvane-launcher"},
      {tmp / "con/quorvane-launcher-web", tmp / "con/quorvane-launcher"},
      {tmp / "sin/quorvane", "quorvane-launcher"},
      {"", "quorvane-launcher"},
  };
  for (const Case& c : cases) EXPECT_EQ(nativeLauncher(c.running), c.expected) << c.running;
}

// ---- The entry following the game, against the stand-in service

class MenuEntryTest : public testing::SignedInAppTest {
 protected:
  void start(double speedLimit = 0) {
    static constexpr const char* kGames[] = {"bruma", "tessaly", "orilla"};
    options.install.speedLimit = speedLimit;
    startApp(kGames, Loops::off);
    places_ = *menuPlaces();
    ASSERT_EQ(places_.entries, env.tmp / "data" / "applications");
  }
  fs::path entry(const std::string& id) const { return menuEntryFile(places_, id); }
  bool hasIcons(const std::string& id) const {
    for (const fs::path& f : menuIconFiles(places_, id)) {
      if (!fs::exists(f)) return false;
    }
    return true;
  }
  bool hasNothingOf(const std::string& id) const {
    for (const fs::path& f : menuIconFiles(places_, id)) {
      if (fs::exists(f)) return false;
    }
    return !fs::exists(entry(id));
  }
  bool install(const std::string& id) {
    const size_t before = shell.count("library");
    return app->Install(id) && shell.waitFor("library", before + 2, 30s) && status(id) == "play";
  }
  // The entry as a desktop reads it: its keys, its name and its command.
  struct Read {
    std::map<std::string, std::string> keys;
    std::optional<std::string> name;
    std::optional<std::vector<std::string>> argv;
  };
  Read read(const std::string& id) const {
    Read r;
    r.keys = entryKeys(readFile(entry(id)));
    r.name = unescapeString(r.keys["Name"]);
    r.argv = execArgv(r.keys["Exec"]);
    return r;
  }
  std::vector<std::string> command(const std::string& id) const { return {launcher_.string(), "--jugar=" + id}; }
  // The catalogue entry as the service keeps it, changed in place; the service reads it again.
  void renameOnService(const std::string& id, const std::string& name) {
    const fs::path file = env.svc.dataDir() / "games" / (id + ".json");
    Json record = Json::parse(readFile(file));
    record["name"] = name;
    writeFile(file, record.dump(2));
  }
  std::string settingsText() const { return readFile(env.tmp / "roaming" / kConfigFolderName / kSettingsFile); }
  Settings settingsOnDisk() const {
    Settings s;
    EXPECT_TRUE(decodeJson(settingsText(), s));
    return s;
  }

  // The native launcher beside this test program when the build has it, else the packaged one.
  const fs::path launcher_ = nativeLauncher(*selfPath());
  MenuPlaces places_;
};

TEST_F(MenuEntryTest, AnInstallWritesTheEntryAnUpdateRenewsItAndAnUninstallRemovesIt) {
  start();
  ASSERT_TRUE(hasNothingOf("bruma"));
  ASSERT_TRUE(install("bruma"));
  EXPECT_EQ(validatorComplaint(entry("bruma")), "");
  Read r = read("bruma");
  EXPECT_EQ(r.name, "Bruma");
  EXPECT_EQ(r.argv, command("bruma"));
  EXPECT_EQ(r.keys["Icon"], "quorvane-bruma");
  EXPECT_EQ(r.keys["Categories"], "Game;");
  EXPECT_FALSE(r.keys["Comment"].empty());
  ASSERT_TRUE(hasIcons("bruma"));
  for (size_t i = 0; i < std::size(kMenuIconSizes); ++i) {
    auto png = readPng(readFile(menuIconFiles(places_, "bruma")[i]));
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, kMenuIconSizes[i]);
    EXPECT_EQ(png->height, kMenuIconSizes[i]);
  }
  EXPECT_FALSE(fs::exists(entry("tessaly")));  // only the game installed

  // A new name and a new icon on the service, then an update.
  const std::string oldIcon = readFile(menuIconFiles(places_, "bruma")[0]);
  renameOnService("bruma", "Bruma Eterna");
  writeFile(env.svc.dataDir() / "art" / "bruma" / "icon.webp",
            losslessWebp(picture(256, 256, [](int, int) { return kGreen; })));
  ASSERT_TRUE(env.svc.publishGame("bruma", {.version = "1.1.0", .notes = "Nueva."}));
  ASSERT_TRUE(app->Library());
  ASSERT_EQ(status("bruma"), "update");
  ASSERT_TRUE(install("bruma"));
  EXPECT_EQ(validatorComplaint(entry("bruma")), "");
  r = read("bruma");
  EXPECT_EQ(r.name, "Bruma Eterna");
  EXPECT_EQ(r.argv, command("bruma"));
  const std::string newIcon = readFile(menuIconFiles(places_, "bruma")[0]);
  EXPECT_NE(newIcon, oldIcon);
  EXPECT_EQ(pixel(*readPng(newIcon), 16, 16), kGreen);

  ASSERT_TRUE(app->Uninstall("bruma"));
  EXPECT_TRUE(hasNothingOf("bruma"));
}

TEST_F(MenuEntryTest, TurningTheEntriesOffRemovesThemAndOnWritesThemAgain) {
  start();
  ASSERT_TRUE(install("bruma"));
  ASSERT_TRUE(install("tessaly"));
  const std::string before = settingsText();
  ASSERT_EQ(before.find("menu_entries"), std::string::npos);  // unset: left out of the file

  // One game off: its entry goes, the other stays, and an update of it writes none.
  ASSERT_TRUE(app->SetMenuEntry("bruma", false));
  EXPECT_TRUE(hasNothingOf("bruma"));
  EXPECT_TRUE(fs::exists(entry("tessaly")));
  EXPECT_EQ(settingsOnDisk().MenuEntriesOff, std::vector<std::string>{"bruma"});
  const size_t before2 = shell.count("library");
  ASSERT_TRUE(app->Repair("bruma"));
  ASSERT_TRUE(shell.waitFor("library", before2 + 2, 30s));
  EXPECT_TRUE(hasNothingOf("bruma"));
  EXPECT_FALSE(app->MenuEntries().Off.empty());

  // All off, then all on: everything goes, then every installed game's entry is back.
  ASSERT_TRUE(app->SetMenuEntry("", false));
  EXPECT_TRUE(hasNothingOf("bruma"));
  EXPECT_TRUE(hasNothingOf("tessaly"));
  const Settings off = settingsOnDisk();
  EXPECT_EQ(off.MenuEntries, false);
  EXPECT_TRUE(off.MenuEntriesOff.empty());
  EXPECT_FALSE(app->MenuEntries().All);
  ASSERT_TRUE(app->SetMenuEntry("", true));
  EXPECT_TRUE(fs::exists(entry("bruma")) && hasIcons("bruma"));
  EXPECT_TRUE(fs::exists(entry("tessaly")) && hasIcons("tessaly"));
  EXPECT_EQ(settingsText(), before);

  // One game on while all are off: only that one.
  ASSERT_TRUE(app->SetMenuEntry("", false));
  ASSERT_TRUE(app->SetMenuEntry("tessaly", true));
  EXPECT_TRUE(fs::exists(entry("tessaly")));
  EXPECT_TRUE(hasNothingOf("bruma"));
  EXPECT_TRUE(app->MenuEntries().All);

  // A game that is not installed gets no entry when turned on, and an unknown one is refused.
  ASSERT_TRUE(app->SetMenuEntry("orilla", true));
  EXPECT_TRUE(hasNothingOf("orilla"));
  auto unknown = app->SetMenuEntry("no-existe", true);
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "not_found");
}

TEST_F(MenuEntryTest, AHostileNameKeepsTheEntryValidAndTheCommandTheSame) {
  start();
  ASSERT_TRUE(install("bruma"));
  const std::string hostile = "Bru\"ma\" 100% \n../../a/b \\n $(touch x); `id` %U";
  renameOnService("bruma", hostile);
  ASSERT_TRUE(app->Library());
  const size_t before = shell.count("library");
  ASSERT_TRUE(app->Repair("bruma"));
  ASSERT_TRUE(shell.waitFor("library", before + 2, 30s));
  EXPECT_EQ(validatorComplaint(entry("bruma")), "");
  Read r = read("bruma");
  EXPECT_EQ(r.name, hostile);
  EXPECT_EQ(r.argv, command("bruma"));
  auto glib = glibRead(entry("bruma"));
  ASSERT_TRUE(glib);
  EXPECT_EQ(glib->argv, command("bruma"));
  // The name made no file of its own: the data folder holds the entry, its icons and the cache
  // that update-desktop-database keeps, where it is installed.
  std::set<fs::path> files, expected{entry("bruma")};
  for (const fs::path& icon : menuIconFiles(places_, "bruma")) expected.insert(icon);
  for (const auto& f : fs::recursive_directory_iterator(env.tmp / "data")) {
    if (f.is_regular_file() && f.path().filename() != "mimeinfo.cache") files.insert(f.path());
  }
  EXPECT_EQ(files, expected);
}

TEST_F(MenuEntryTest, AFailedOrDiscardedFirstInstallLeavesNoEntry) {
  start(1'000'000);
  env.svc.failFiles(1000, FileFault::status500);
  ASSERT_TRUE(app->Install("bruma"));
  ASSERT_TRUE(shell.waitFor("failed", 1, 60s));
  EXPECT_TRUE(hasNothingOf("bruma"));

  env.svc.failFiles(0, FileFault::status500);
  const size_t before = shell.count("library");
  ASSERT_TRUE(app->Install("tessaly"));
  ASSERT_TRUE(testing::eventually([&] { return fs::exists(dir("tessaly") / kStateFolder); }, 15s));
  app->Pause("tessaly");
  ASSERT_TRUE(shell.waitFor("library", before + 2, 30s));
  ASSERT_EQ(status("tessaly"), "paused");
  ASSERT_TRUE(app->Discard("tessaly"));
  EXPECT_TRUE(hasNothingOf("tessaly"));
}

}  // namespace
}  // namespace quorvane
