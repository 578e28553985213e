// The sample games' pictures, drawn in code: a landscape in each game's own colours for the cover
// and the icon (WebP, as the launcher's art route serves them), the name as the logo and a small
// badge as the mark (SVG).
#pragma once

#include <filesystem>
#include <string>

#include "base/error.h"

namespace quorvane::devservice {

// Writes cover.webp, icon.webp, logo.svg and mark.svg for a game into `folder`.
[[nodiscard]] Status writeArt(const std::filesystem::path& folder, const std::string& id, const std::string& name);

// The pieces, for tests and for other tools.
[[nodiscard]] std::string drawWebp(const std::string& id, int width, int height);
[[nodiscard]] std::string logoSvg(const std::string& id, const std::string& name);
[[nodiscard]] std::string markSvg(const std::string& id);

}  // namespace quorvane::devservice
