// Programs started through the Windows layer: the arguments and folders cross the UTF-16
// boundary and the command line's quoting whole, whatever characters they hold.
#include <gtest/gtest.h>

#include "base/utf8_path.h"
#include "platform/platform.h"
#include "support/build_paths.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

TEST(WindowsProcess, ArgumentsAndTheWorkingFolderArriveWhole) {
  testing::TempDir tmp;
  const fs::path work = tmp.path() / pathFromUtf8("carpeta ñandú 日本");
  const fs::path out = tmp.path() / pathFromUtf8("salida ñ.txt");
  fs::create_directories(work);
  const std::vector<std::string> args = {
      utf8FromPath(out),     "a b",       "ñandú",     "日本 \xf0\x9f\x8e\xae", "", R"(--quorvane-ticket=a"b)",
      R"(C:\Juegos\Bruma\)", R"(\\"x\\)", "tab\there",
  };
  auto process = startProcess(testing::binDir() + "/args_echo.exe", args, work);
  ASSERT_TRUE(process.has_value()) << process.error().message();
  // Bounded: a program that never ends fails the test with the deadline's error.
  auto code = process->wait(Context::background()->withTimeout(std::chrono::seconds(60)));
  ASSERT_TRUE(code.has_value()) << code.error().message();
  ASSERT_EQ(*code, 7);
  std::string expected;
  for (size_t i = 1; i < args.size(); ++i) expected += "[" + args[i] + "]\n";
  expected += "cwd=" + utf8FromPath(fs::absolute(work)) + "\n";
  EXPECT_EQ(readWhole(out), expected);
}

TEST(WindowsProcess, AProgramThatIsNotThereIsAFailureNamingIt) {
  testing::TempDir tmp;
  auto process = startProcess(tmp.path() / pathFromUtf8("no está.exe"), {}, tmp.path());
  ASSERT_FALSE(process.has_value());
  EXPECT_NE(process.error().message().find("no está.exe"), std::string::npos) << process.error().message();
}

}  // namespace
}  // namespace quorvane
