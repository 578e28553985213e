// A temporary folder removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>

namespace quorvane::testing {

class TempDir {
 public:
  TempDir();
  // A fresh folder inside `parent` (another file system than the system's temporary folder).
  explicit TempDir(const std::filesystem::path& parent);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  [[nodiscard]] std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);
// Writes a whole file, creating its folders.
void writeFile(const std::filesystem::path& path, const std::string& content);

}  // namespace quorvane::testing
