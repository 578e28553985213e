// The page (launcher/frontend) as compiled into the program: path from the page's root, content
// type and bytes. The table is generated at build time by embed_page.cmake.
#pragma once

#include <string_view>
#include <vector>

namespace quorvane {

struct PageFile {
  std::string_view path;  // "/index.html", "/img/icon.svg", ...
  std::string_view type;  // the Content-Type header's value
  std::string_view bytes;
};

[[nodiscard]] const std::vector<PageFile>& pageFiles();

// The file a request path names: "/" is "/index.html"; none for any other path.
[[nodiscard]] inline const PageFile* findPageFile(std::string_view path) {
  if (path == "/" || path.empty()) path = "/index.html";
  for (const auto& f : pageFiles()) {
    if (f.path == path) return &f;
  }
  return nullptr;
}

}  // namespace quorvane
