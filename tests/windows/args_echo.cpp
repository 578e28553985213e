// A program for the process tests: writes each argument after the first on a line of its own in
// brackets, then its working folder, to the file the first argument names, and exits with 7.
// Given "--wait-for FILE" instead, it runs until FILE exists, as a game that the player ends.
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "base/file_io.h"
#include "base/utf8_path.h"

int main() {
  using namespace quorvane;
  const std::vector<std::string> args = utf8Arguments();
  if (args.size() < 2) return 2;
  if (args.size() == 3 && args[1] == "--wait-for") {
    std::error_code ec;
    while (!std::filesystem::exists(pathFromUtf8(args[2]), ec))
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  }
  std::string text;
  for (size_t i = 2; i < args.size(); ++i) text += "[" + args[i] + "]\n";
  text += "cwd=" + utf8FromPath(std::filesystem::current_path()) + "\n";
  return writeFileAtomic(pathFromUtf8(args[1]), text, 0644) ? 7 : 3;
}
