// The library as "list" prints it: an aligned table for people, or the window's own records as
// JSON for scripts.
#pragma once

#include <string>
#include <vector>

#include "app/app.h"
#include "cli/messages.h"

namespace quorvane::cli {

// One row per game: id, name, status in words, installed version, published version. Columns are
// aligned on characters, not bytes, so that "Vigía" lines up with "Bruma".
[[nodiscard]] std::string libraryTable(const std::vector<GameView>& views, Language language);
// The records the window's page gets from Library, as a JSON array.
[[nodiscard]] std::string libraryJson(const std::vector<GameView>& views);

}  // namespace quorvane::cli
