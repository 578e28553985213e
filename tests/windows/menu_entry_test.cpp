// The Start menu shortcut of an installed game, written and read back through the shell's own link
// object: its file name from the game's name, its target, arguments, working folder and icon, the
// .ico of PNG images, a renamed game's shortcut replaced, and everything removed with the game.
#include "base/win32.h"
// After windows.h.
#include <gtest/gtest.h>
#include <shlobj.h>
#include <shobjidl.h>

#include <filesystem>

#include "app/com_owner.h"
#include "app/icon_image.h"
#include "app/menu_entry.h"
#include "base/utf8_path.h"
#include "support/scoped_env.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;
using testing::readFile;

struct Shortcut {
  std::wstring target, arguments, folder, icon, description;
};

std::optional<Shortcut> readShortcut(const fs::path& file) {
  ComApartment apartment;
  ComRef<IShellLinkW> link;
  if (FAILED(CoCreateInstance(CLSID_ShellLink, nullptr, CLSCTX_INPROC_SERVER, IID_IShellLinkW, link.putVoid()))) {
    return std::nullopt;
  }
  ComRef<IPersistFile> persist;
  if (FAILED(link->QueryInterface(IID_IPersistFile, persist.putVoid())) ||
      FAILED(persist->Load(file.c_str(), STGM_READ))) {
    return std::nullopt;
  }
  wchar_t text[MAX_PATH * 4] = {};
  int index = -1;
  Shortcut s;
  if (FAILED(link->GetPath(text, MAX_PATH * 4, nullptr, SLGP_RAWPATH))) return std::nullopt;
  s.target = text;
  if (FAILED(link->GetArguments(text, MAX_PATH * 4))) return std::nullopt;
  s.arguments = text;
  if (FAILED(link->GetWorkingDirectory(text, MAX_PATH * 4))) return std::nullopt;
  s.folder = text;
  if (FAILED(link->GetIconLocation(text, MAX_PATH * 4, &index))) return std::nullopt;
  s.icon = text;
  if (FAILED(link->GetDescription(text, MAX_PATH * 4))) return std::nullopt;
  s.description = text;
  return s;
}

class StartMenuShortcut : public ::testing::Test {
 protected:
  StartMenuShortcut() {
    env_.set("APPDATA", utf8FromPath(tmp_.path() / "roaming"));
    launcher_ = tmp_.path() / "Programas" / "quorvane-launcher.exe";
    testing::writeFile(launcher_, "");
  }
  fs::path programs() const { return tmp_.path() / "roaming" / "Microsoft" / "Windows" / "Start Menu" / "Programs"; }
  // A picture the system decodes everywhere (WebP needs its codec, which wine lacks).
  static std::string picture() {
    Rgba image{4, 4, {}};
    for (int i = 0; i < 16; ++i) image.pixels.insert(image.pixels.end(), {200, uint8_t(i * 16), 40, 255});
    return *encodePng(image);
  }

  testing::TempDir tmp_;
  testing::ScopedEnv env_;
  fs::path launcher_;
};

TEST_F(StartMenuShortcut, IsWrittenWithItsTargetArgumentsAndIconAndGoesWithTheGame) {
  const MenuGame game{"bruma", "Bruma: \"Eterna\"?", "Niebla y faros."};
  ASSERT_TRUE(writeMenuEntry(game, picture(), launcher_));
  const fs::path file = programs() / L"Bruma_ _Eterna__.lnk";
  ASSERT_TRUE(fs::exists(file));
  auto read = readShortcut(file);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->target, launcher_.wstring());
  EXPECT_EQ(read->arguments, L"--jugar=bruma");
  EXPECT_EQ(read->folder, launcher_.parent_path().wstring());
  EXPECT_EQ(read->description, L"Niebla y faros.");
  const auto places = *menuPlaces();
  const fs::path ico = menuIconFiles(places, "bruma").front();
  EXPECT_EQ(read->icon, ico.wstring());

  // The .ico: one PNG image per size, each where its directory entry says.
  const std::string bytes = readFile(ico);
  ASSERT_GE(bytes.size(), 6u);
  const auto u16 = [&](size_t at) { return uint8_t(bytes[at]) | uint8_t(bytes[at + 1]) << 8; };
  const auto u32 = [&](size_t at) { return uint32_t(u16(at)) | uint32_t(u16(at + 2)) << 16; };
  EXPECT_EQ(u16(0), 0);
  EXPECT_EQ(u16(2), 1);
  ASSERT_EQ(u16(4), std::size(kMenuIconSizes));
  for (size_t i = 0; i < std::size(kMenuIconSizes); ++i) {
    const size_t entry = 6 + 16 * i;
    EXPECT_EQ(uint8_t(bytes[entry]), kMenuIconSizes[i] % 256);
    const uint32_t size = u32(entry + 8), offset = u32(entry + 12);
    ASSERT_LE(size_t{offset} + size, bytes.size());
    EXPECT_EQ(bytes.substr(offset, 4), "\x89PNG");
    auto image = decodeWebp(bytes.substr(offset, size));  // the system's decoder reads any format
    ASSERT_TRUE(image);
    EXPECT_EQ(image->width, kMenuIconSizes[i]);
    // The first pixel keeps the picture's colour, red and blue in their places.
    EXPECT_EQ(std::vector<uint8_t>(image->pixels.begin(), image->pixels.begin() + 4),
              (std::vector<uint8_t>{200, 0, 40, 255}));
  }

  // Renamed on the service: the new shortcut replaces the old one.
  ASSERT_TRUE(writeMenuEntry({"bruma", "Bruma Eterna", ""}, picture(), launcher_));
  EXPECT_FALSE(fs::exists(file));
  EXPECT_TRUE(fs::exists(programs() / L"Bruma Eterna.lnk"));

  // A picture the system cannot read: the launcher's own icon.
  ASSERT_TRUE(writeMenuEntry({"bruma", "Bruma Eterna", ""}, "no es una imagen", launcher_));
  read = readShortcut(programs() / L"Bruma Eterna.lnk");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->icon, launcher_.wstring());
  EXPECT_FALSE(fs::exists(ico));

  auto removed = removeMenuEntry("bruma");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_TRUE(fs::is_empty(programs()));
  EXPECT_FALSE(fs::exists(ico));
  EXPECT_FALSE(*removeMenuEntry("bruma"));
}

TEST(StartMenuLauncher, TheNativeLauncherItselfElseTheOneBeside) {
  EXPECT_EQ(nativeLauncher(L"C:\\q\\quorvane-launcher.exe"), fs::path(L"C:\\q\\quorvane-launcher.exe"));
  EXPECT_EQ(nativeLauncher(L"C:\\q\\quorvane-launcher-web.exe"), fs::path(L"C:\\q\\quorvane-launcher.exe"));
}

}  // namespace
}  // namespace quorvane
