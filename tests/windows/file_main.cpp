// The entry point of the Windows tests' program: it holds the cases of many test files, and
// --file=NAME_test.cpp runs the cases of that one file only, so that each file stays a ctest entry
// of its own (a start of wine per file, as when each file was a program of its own).
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace {

constexpr std::string_view kFileFlag = "--file=";

// "Suite.Name:Suite.Other:" for every case declared in `file`, empty when there is none.
std::string casesOf(const std::string& file) {
  std::string filter;
  const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
  for (int s = 0; s < unit.total_test_suite_count(); ++s) {
    const ::testing::TestSuite& suite = *unit.GetTestSuite(s);
    for (int t = 0; t < suite.total_test_count(); ++t) {
      const ::testing::TestInfo& test = *suite.GetTestInfo(t);
      if (std::filesystem::path(test.file()).filename() == file) {
        filter += std::string(suite.name()) + "." + test.name() + ":";
      }
    }
  }
  return filter;
}

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (!arg.starts_with(kFileFlag)) continue;
    const std::string file(arg.substr(kFileFlag.size()));
    const std::string cases = casesOf(file);
    if (cases.empty()) {
      std::fprintf(stderr, "no test case is declared in %s\n", file.c_str());
      return 1;
    }
    GTEST_FLAG_SET(filter, cases);
  }
  return RUN_ALL_TESTS();
}
