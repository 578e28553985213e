// Makes the stand-in service's sample data once for a whole test run (the sample_template
// fixture); each test process copies it instead of drawing, signing and hashing it again.
//
//   sample_template DIR
#include <cstdio>
#include <exception>
#include <filesystem>

#include "support/game_folder.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: sample_template DIR\n");
    return 2;
  }
  const std::filesystem::path dir = argv[1];
  try {
    // A template of an earlier run may come from other code: every run starts from none.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    quorvane::testing::makeSampleTemplate(dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sample_template: %s\n", e.what());
    return 1;
  }
  return 0;
}
