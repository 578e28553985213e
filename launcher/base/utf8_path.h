// Paths from the launcher's UTF-8 text and back, the same on every system. On Windows the
// conversion goes through the UTF-16 boundary of base/win32.h: std::filesystem's own conversion
// of a char string reads each byte as one character there, so "ñ" would name another file.
// Everywhere a path is made from text (a setting, a manifest, an argument), it is made here.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

#ifdef _WIN32
// win32.cpp
[[nodiscard]] std::filesystem::path pathFromUtf8(std::string_view text);
[[nodiscard]] std::string utf8FromPath(const std::filesystem::path& path);
// The path with "/" between its names, as manifests and the service write paths.
[[nodiscard]] std::string utf8GenericPath(const std::filesystem::path& path);
// The program's arguments as UTF-8, read from the system's UTF-16 command line: the argv that
// main() receives is in the ANSI code page.
[[nodiscard]] std::vector<std::string> utf8Arguments();
#else
// POSIX paths are bytes: UTF-8 passes unchanged.
[[nodiscard]] inline std::filesystem::path pathFromUtf8(std::string_view text) {
  return std::filesystem::path(std::string(text));
}
[[nodiscard]] inline std::string utf8FromPath(const std::filesystem::path& path) {
  return path.native();
}
[[nodiscard]] inline std::string utf8GenericPath(const std::filesystem::path& path) {
  return path.generic_string();
}
#endif

}  // namespace quorvane
