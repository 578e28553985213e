// The Linux form of the icon codecs: libwebp decodes, libpng encodes.
#include <png.h>
#include <webp/decode.h>

#include "app/icon_image.h"

namespace quorvane {

namespace {

constexpr int kMaxSide = 4096;

Error imageError(const std::string& what) {
  return Error(ErrorKind::other, "icono: " + what);
}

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
