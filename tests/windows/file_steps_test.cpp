// The install engine's file steps in their Windows form: paths from a manifest's UTF-8 text, and
// the staging file's life from its first byte to its place, through the system's UTF-16 calls.
#include "engine/file_steps.h"

#include <gtest/gtest.h>

#include "base/win32.h"
#include "engine/files.h"
#include "support/temp_dir.h"

namespace quorvane {
namespace {

namespace fs = std::filesystem;

// A manifest path names the same file on every system: read as UTF-8, never through the ANSI
// code page, where "ñ" would become two other characters and name another file.
TEST(WindowsFileSteps, ManifestPathsAreReadAsUtf8) {
  const fs::path game(L"C:\\Juegos\\\u00c1mbar");
  struct Case {
    const char* manifest;
    std::wstring onDisk;
  };
  const Case cases[] = {
      {"bin/juego.exe", L"bin\\juego.exe"},
      {"datos/ñandú.pak", L"datos\\\u00f1and\u00fa.pak"},
      {"日本/データ.bin", L"\u65e5\u672c\\\u30c7\u30fc\u30bf.bin"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.manifest);
    auto path = inside(game, c.manifest);
    ASSERT_TRUE(path);
    EXPECT_EQ(path->lexically_normal().native(), (game / c.onDisk).lexically_normal().native());
  }
}

TEST(WindowsFileSteps, AStagedFileGrowsAcrossOpensAndReplacesWhatStandsInItsPlace) {
  testing::TempDir dir;
  const fs::path staging = dir.path() / L"\u00f1.staging";
  const fs::path placed = dir.path() / L"\u65e5\u672c.pak";
  testing::writeFile(placed, "old");

  files::WritingFile file;
  ASSERT_TRUE(file.open(staging, files::WritingFile::From::empty));
  ASSERT_TRUE(file.write("abc", 3));
  ASSERT_TRUE(file.close());
  // A resumed download appends after what is staged.
  ASSERT_TRUE(file.open(staging, files::WritingFile::From::end));
  ASSERT_TRUE(file.write("def", 3));
  ASSERT_TRUE(file.close());
  EXPECT_EQ(files::sizeOf(staging), 6);

  const files::Examined found = files::examine(staging);
  EXPECT_EQ(found.kind, files::Examined::Kind::file);
  EXPECT_EQ(found.size, 6);
  EXPECT_GT(found.mtime, 0) << "the time counts from 1970, not from 1601";

  ASSERT_TRUE(files::moveTo(staging, placed));
  EXPECT_EQ(testing::readFile(placed), "abcdef");
  EXPECT_EQ(files::examine(staging).kind, files::Examined::Kind::missing);
  EXPECT_TRUE(files::flushFile(placed));

  Sha256 digest;
  ASSERT_TRUE(hashInto(digest, placed));
  EXPECT_EQ(digest.hex(), "bef57ec7f53a6d40beb640a780a639c83bc29ac8a9816f1fc6c5c6dcd93c4721");
}

TEST(WindowsFileSteps, FailuresNameTheFileAndCountAsDiskFaults) {
  testing::TempDir dir;
  const fs::path missing = dir.path() / L"no\u00f1" / L"x";
  files::WritingFile file;
  ASSERT_FALSE(file.open(missing, files::WritingFile::From::empty));
  const Error err = files::lastDiskFailure("abrir", missing);
  EXPECT_TRUE(is(err, ErrorKind::disk));
  EXPECT_NE(err.message().find("abrir " + narrow(missing.native())), std::string::npos) << err.message();
  EXPECT_FALSE(files::moveTo(missing, dir.path() / L"y"));
  EXPECT_FALSE(files::flushFile(missing));
}

}  // namespace
}  // namespace quorvane
