// The install engine on Windows against the stand-in service: devservice.sh starts the Linux
// quorvane-devservice beside this program, with a data folder of its own, and names its base
// address in QUORVANE_TEST_SERVER.
//
// A file marked read-only can be neither replaced nor deleted on Windows until the mark is
// cleared; a game, an archive tool or a copy from a disc leaves such files behind, and an update
// must still replace them.
#include "engine/install.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/win32.h"
#include "sample.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

std::string serverBase() {
  const char* base = std::getenv("QUORVANE_TEST_SERVER");
  return base != nullptr ? base : "";
}

bool readOnly(const fs::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_READONLY) != 0;
}

void markReadOnly(const fs::path& path) {
  const DWORD attrs = GetFileAttributesW(path.c_str());
  ASSERT_NE(attrs, INVALID_FILE_ATTRIBUTES) << narrow(path.native());
  ASSERT_TRUE(SetFileAttributesW(path.c_str(), attrs | FILE_ATTRIBUTE_READONLY)) << narrow(path.native());
}

class WindowsInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(serverBase().empty()) << "run through devservice.sh";
    auto signedIn = api.login(Context::background(), devservice::kDemoEmail, devservice::kDemoPassword);
    ASSERT_TRUE(signedIn) << signedIn.error().message();
    api.setToken(signedIn->token);
  }

  Status install() {
    Task task(game);
    Installer installer(api);
    return installer.install(Context::background(), task, game, dir, Verify::byRecord);
  }

  Status publish(const std::string& version) {
    const Json body = {{"version", version}, {"notes", "Arreglos."}};
    return api.call(Context::background(), "POST", "/dev/games/" + game + "/publish", &body, nullptr);
  }

  Server api{serverBase()};
  std::string game = "ambar";
  testing::TempDir tmp;
  fs::path dir = tmp.path() / L"Juegos" / L"\u00c1mbar";
};

// The later version that the service generates replaces some files, keeps others and drops one
// (devservice/README.md); each kind of change meets a file marked read-only.
TEST_F(WindowsInstall, AnUpdateReplacesKeepsAndDropsReadOnlyFilesAndLeavesTheRestWritable) {
  ASSERT_TRUE(install());
  enum class Change { replaced, kept, dropped };
  struct Case {
    const wchar_t* path;
    Change change;
  };
  const Case cases[] = {
      {L"LEEME.txt", Change::replaced},
      {L"datos\\texturas\\piedra.bin", Change::replaced},
      {L"datos\\mapa.dat", Change::kept},
      {L"datos\\antiguo.dat", Change::dropped},
  };
  for (const Case& c : cases) markReadOnly(dir / c.path);
  ASSERT_TRUE(publish("1.1.0"));

  const Status updated = install();
  ASSERT_TRUE(updated) << updated.error().message();
  EXPECT_NE(testing::readFile(dir / L"LEEME.txt").find("1.1.0"), std::string::npos);
  for (const Case& c : cases) {
    SCOPED_TRACE(narrow(c.path));
    const fs::path path = dir / c.path;
    if (c.change == Change::dropped) {
      EXPECT_EQ(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
    } else {
      // The release's 0644 and 0755 both leave a file writable, whether it was placed or kept.
      EXPECT_NE(GetFileAttributesW(path.c_str()), INVALID_FILE_ATTRIBUTES);
      EXPECT_FALSE(readOnly(path));
    }
  }

  // A file marked read-only since does not keep the game from being uninstalled.
  markReadOnly(dir / L"datos\\mapa.dat");
  ASSERT_TRUE(uninstall(dir));
  EXPECT_EQ(GetFileAttributesW(dir.c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
}  // namespace quorvane
