// The folders of this clone and of its build, for tests that read the sources' files or start the
// built programs. They are compiled into one file the build writes (build_paths.cpp.in), not
// given to every test as a compile definition: a definition holding the clone's path would make
// the compiler cache miss every test in a clone in another folder.
#pragma once

#include <string>

namespace quorvane::testing {

// The clone's top folder.
[[nodiscard]] std::string sourceDir();
// Where the build puts its programs (build/bin).
[[nodiscard]] std::string binDir();
// tests/data.
[[nodiscard]] std::string testDataDir();

}  // namespace quorvane::testing
