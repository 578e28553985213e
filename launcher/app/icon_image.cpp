// What every system shares of the icon's conversion: the scaling and the .ico container.
#include "app/icon_image.h"

#include <algorithm>
#include <cmath>

namespace quorvane {

namespace {

// The share of source column (or row) `s` that the output span [from, to) covers.
double overlap(double from, double to, int s) {
  return std::max(0.0, std::min(to, s + 1.0) - std::max(from, static_cast<double>(s)));
}

// Sums the weighted channels of the source pixels under one output pixel.
struct Sum {
  double r = 0, g = 0, b = 0, a = 0, area = 0;
  void add(const uint8_t* px, double weight) {
    const double alpha = px[3] * weight;
    r += px[0] * alpha;
    g += px[1] * alpha;
    b += px[2] * alpha;
    a += alpha;
    area += weight;
  }
  void store(uint8_t* out) const {
    const auto channel = [](double v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); };
    if (a <= 0 || area <= 0) {
      std::fill(out, out + 4, uint8_t{0});
      return;
    }
    out[0] = channel(r / a);
    out[1] = channel(g / a);
    out[2] = channel(b / a);
    out[3] = channel(a / area);
  }
};

void appendLittle(std::string& out, uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

}  // namespace

Rgba fittedSquare(const Rgba& image, int size) {
  Rgba out{size, size, std::vector<uint8_t>(static_cast<size_t>(size) * size * 4, 0)};
  if (image.width <= 0 || image.height <= 0 || size <= 0) return out;
  const double scale = static_cast<double>(std::max(image.width, image.height)) / size;
  const int w = std::max(1, static_cast<int>(std::lround(image.width / scale)));
  const int h = std::max(1, static_cast<int>(std::lround(image.height / scale)));
  const int left = (size - w) / 2, top = (size - h) / 2;
  const double sx = static_cast<double>(image.width) / w, sy = static_cast<double>(image.height) / h;
  for (int y = 0; y < h; ++y) {
    const double y0 = y * sy, y1 = (y + 1) * sy;
    for (int x = 0; x < w; ++x) {
      const double x0 = x * sx, x1 = (x + 1) * sx;
      Sum sum;
      for (int syi = static_cast<int>(y0); syi < std::min(image.height, static_cast<int>(std::ceil(y1))); ++syi) {
        const double wy = overlap(y0, y1, syi);
        for (int sxi = static_cast<int>(x0); sxi < std::min(image.width, static_cast<int>(std::ceil(x1))); ++sxi) {
          const double weight = wy * overlap(x0, x1, sxi);
          if (weight > 0) sum.add(&image.pixels[(static_cast<size_t>(syi) * image.width + sxi) * 4], weight);
        }
      }
      sum.store(&out.pixels[(static_cast<size_t>(top + y) * size + left + x) * 4]);
    }
  }
  return out;
}

std::string icoWithPngs(const std::vector<std::pair<int, std::string>>& images) {
  // ICONDIR, then one ICONDIRENTRY per image, then the images; a side of 256 is written as 0.
  std::string out;
  appendLittle(out, 0, 2);
  appendLittle(out, 1, 2);
  appendLittle(out, static_cast<uint32_t>(images.size()), 2);
  uint32_t offset = static_cast<uint32_t>(6 + 16 * images.size());
  for (const auto& [size, png] : images) {
    const uint32_t side = size >= 256 ? 0 : static_cast<uint32_t>(size);
    appendLittle(out, side, 1);
    appendLittle(out, side, 1);
    appendLittle(out, 0, 1);   // no palette
    appendLittle(out, 0, 1);   // reserved
    appendLittle(out, 1, 2);   // colour planes
    appendLittle(out, 32, 2);  // bits per pixel
    appendLittle(out, static_cast<uint32_t>(png.size()), 4);
    appendLittle(out, offset, 4);
    offset += static_cast<uint32_t>(png.size());
  }
  for (const auto& image : images) out.append(image.second);
  return out;
}

}  // namespace quorvane
