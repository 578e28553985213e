#include "app/icon_image.h"

#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace quorvane {

namespace {

constexpr int kMaxSide = 4096;

Error imageError(const std::string& what) {
  return Error(ErrorKind::other, "icono: " + what);
}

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

struct PngWrite {
  png_structp png = nullptr;
  png_infop info = nullptr;
  PngWrite() {
    png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    if (png) info = png_create_info_struct(png);
  }
  ~PngWrite() { png_destroy_write_struct(&png, &info); }
  // libpng keeps the address of this object's fields: neither copied nor moved.
  PngWrite(const PngWrite&) = delete;
  PngWrite& operator=(const PngWrite&) = delete;
};

void appendBytes(png_structp png, png_bytep data, png_size_t size) {
  auto* out = static_cast<std::string*>(png_get_io_ptr(png));
  out->append(reinterpret_cast<const char*>(data), size);
}

}  // namespace

Result<Rgba> decodeWebp(std::string_view bytes) {
  const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
  int width = 0, height = 0;
  if (!WebPGetInfo(data, bytes.size(), &width, &height)) return fail(imageError("no es una imagen WebP"));
  if (width <= 0 || height <= 0 || width > kMaxSide || height > kMaxSide) {
    return fail(imageError("tamaño no válido"));
  }
  Rgba image{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4)};
  if (!WebPDecodeRGBAInto(data, bytes.size(), image.pixels.data(), image.pixels.size(), width * 4)) {
    return fail(imageError("imagen WebP dañada"));
  }
  return image;
}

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

Result<std::string> encodePng(const Rgba& image) {
  if (image.width <= 0 || image.height <= 0 ||
      image.pixels.size() != static_cast<size_t>(image.width) * image.height * 4) {
    return fail(imageError("imagen vacía"));
  }
  PngWrite w;
  if (!w.png || !w.info) return fail(imageError("sin memoria para el PNG"));
  std::string out;
  std::vector<png_bytep> rows(image.height);
  for (int y = 0; y < image.height; ++y) {
    rows[y] = const_cast<png_bytep>(&image.pixels[static_cast<size_t>(y) * image.width * 4]);
  }
  // libpng reports its failures by a long jump back here; nothing with a destructor is made
  // between this point and the end of the writing.
  if (setjmp(png_jmpbuf(w.png))) return fail(imageError("no se pudo escribir el PNG"));
  png_set_write_fn(w.png, &out, appendBytes, nullptr);
  png_set_IHDR(w.png, w.info, image.width, image.height, 8, PNG_COLOR_TYPE_RGBA, PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  png_write_info(w.png, w.info);
  png_write_image(w.png, rows.data());
  png_write_end(w.png, nullptr);
  return out;
}

}  // namespace quorvane
