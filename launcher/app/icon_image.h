// The game's icon for the system's menus: the service's WebP picture decoded, scaled to the sizes
// an icon theme holds, and written as PNG, the one format every desktop's icon theme reads.
//
// No toolkit does this: the command line installs games too, and it links no GTK. On Linux libwebp
// decodes and libpng encodes (icon_image_linux.cpp); on Windows the system's imaging component
// (WIC) does both (icon_image_windows.cpp), and the Start menu's .ico holds the PNG images.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace quorvane {

// Straight (not premultiplied) RGBA, 8 bits a channel, rows top to bottom without padding.
struct Rgba {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> pixels;
};

// Refuses what is not a WebP picture, and pictures larger than 4096 pixels a side (an icon is a
// few hundred; the limit keeps a hostile file from asking for gigabytes). On Windows any picture
// the system has a codec for is read, WebP where the system has its codec.
[[nodiscard]] Result<Rgba> decodeWebp(std::string_view bytes);

// The picture fitted into a square of `size` pixels, centred on a transparent ground, each
// output pixel the area-weighted mean of the source pixels it covers (weighted by their alpha, so
// transparent pixels do not darken the edges).
[[nodiscard]] Rgba fittedSquare(const Rgba& image, int size);

[[nodiscard]] Result<std::string> encodePng(const Rgba& image);

// An .ico file holding each (side in pixels, PNG) image as it is, the form Windows Vista and later
// read for every size.
[[nodiscard]] std::string icoWithPngs(const std::vector<std::pair<int, std::string>>& images);

}  // namespace quorvane
