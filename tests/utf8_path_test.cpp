// Paths made from the launcher's UTF-8 text, and the file steps of base on folders and files whose
// names leave ASCII: on Windows each crosses the UTF-16 boundary, where a conversion through the
// ANSI code page (or std::filesystem's char conversion) would name another file.
#include "base/utf8_path.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>

#include "base/file_io.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// Latin letters with marks, CJK, and a character beyond the Basic Multilingual Plane (a surrogate
// pair in UTF-16).
const char* const kNames[] = {"ñandú", "日本", "Ünïcödé café", "ゲーム \xf0\x9f\x8e\xae"};

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(utf8FromPath(entry.path().filename()));
  return names;
}

TEST(Utf8Path, TextBecomesThePathOfThatNameAndBack) {
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const fs::path path = pathFromUtf8(name);
    EXPECT_EQ(utf8FromPath(path), name);
    // The same name as the compiler's own UTF-8 to path conversion gives.
    const std::string text(name);
    EXPECT_EQ(path, fs::path(std::u8string(text.begin(), text.end())));
  }
  EXPECT_EQ(utf8FromPath(pathFromUtf8("")), "");
  EXPECT_EQ(utf8FromPath(pathFromUtf8("a/ñ/b.json")), "a/ñ/b.json");
}

TEST(Utf8Path, FileStepsKeepEveryNameWhole) {
  testing::TempDir tmp;
  const std::string root = utf8FromPath(tmp.path());
  for (const char* name : kNames) {
    SCOPED_TRACE(name);
    const fs::path dir = pathFromUtf8(root + "/" + name + "/" + name);
    ASSERT_TRUE(createFolders(dir));
    ASSERT_TRUE(createFolders(dir, LinkedFolder::refuse)) << "an existing real folder is no link";
    const fs::path file = dir / pathFromUtf8(std::string(name) + ".json");

    ASSERT_TRUE(writeFileAtomic(file, "uno", 0644, LinkedFolder::refuse));
    EXPECT_EQ(readWhole(file), "uno");
    ASSERT_TRUE(writeFileAtomic(file, name, 0644));
    EXPECT_EQ(readWhole(file), name);
    // The file under its own name, and no temporary file beside it.
    EXPECT_EQ(namesIn(dir), std::set<std::string>{std::string(name) + ".json"});
    EXPECT_EQ(namesIn(dir.parent_path()), std::set<std::string>{name});
    // Made from text again, the path reaches the same file.
    EXPECT_EQ(readWhole(pathFromUtf8(utf8FromPath(file))), name);
  }
  EXPECT_EQ(namesIn(tmp.path()).size(), std::size(kNames));
}

TEST(Utf8Path, WritingIntoAFolderOfAnotherNameFailsAndLeavesNothing) {
  testing::TempDir tmp;
  const fs::path file = tmp.path() / pathFromUtf8("ñ") / "a.json";
  ASSERT_TRUE(writeFileAtomic(file, "x", 0644));
  // "n" is not "ñ": a conversion that dropped the mark would find the file here.
  EXPECT_EQ(readWhole(tmp.path() / "n" / "a.json"), std::nullopt);
  const auto failed = replaceWithNewFile(tmp.path() / pathFromUtf8("日") / "a.json", "x", 0644, LinkedFolder::follow);
  EXPECT_FALSE(failed);
  EXPECT_EQ(namesIn(tmp.path()), std::set<std::string>{"ñ"});
}

TEST(Utf8Path, CleanFolderKeepsTheNamesAndDropsTrailingSeparators) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"juegos/ñandú/", "juegos/ñandú"},
      {"juegos/日本//", "juegos/日本"},
      {"a/./b/../ゲーム", "a/ゲーム"},
      {"/", "/"},
      {"", "."},
      {"x/..", "."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(cleanFolder(pathFromUtf8(c.in)), pathFromUtf8(c.out).lexically_normal());
  }
#ifdef _WIN32
  EXPECT_EQ(utf8FromPath(cleanFolder(pathFromUtf8("C:\\Juegos\\ñandú\\"))), "C:\\Juegos\\ñandú");
  EXPECT_EQ(utf8FromPath(cleanFolder(pathFromUtf8("C:\\"))), "C:\\");
#endif
}

}  // namespace
}  // namespace quorvane
