/*
 * Draws a game's placeholder artwork from its id and name and writes it as four files in a folder:
 * two WebP pictures and two SVG drawings. The id is hashed into a Look, and both pictures and both
 * SVGs derive their colours from that same Look, so they share one palette. writeArt is the entry
 * that runs the rest: it collects the bytes of each piece, then stores them one by one. An empty
 * string from the WebP drawing means failure, which writeArt turns into an error. The WebP results
 * sit in a process-wide cache guarded by a mutex.
 */
#include "art.h"

#include <webp/encode.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <map>
#include <mutex>
#include <tuple>
#include <vector>

#include "store.h"

namespace quorvane::devservice {

namespace {

struct Rgb {
  float r, g, b;
};

Rgb mix(Rgb a, Rgb b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}

// Hue in [0, 1), saturation and value in [0, 1].
Rgb hsv(float h, float s, float v) {
  // Wraps the hue into range, so callers may add or subtract offsets freely: -0.05 becomes 0.95,
  // which lands in sector 5 with f = 0.7.
  h = h - std::floor(h);
  float i = std::floor(h * 6), f = h * 6 - i;
  float p = v * (1 - s), q = v * (1 - f * s), t = v * (1 - (1 - f) * s);
  switch (static_cast<int>(i) % 6) {
    case 0:
      return {v, t, p};
    case 1:
      return {q, v, p};
    case 2:
      return {p, v, t};
    case 3:
      return {p, q, v};
    case 4:
      return {t, p, v};
    default:
      return {v, p, q};
  }
}

uint64_t fnv(const std::string& s) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return h;
}

// A game's colours and shapes, fixed by its id so that every start draws the same pictures.
struct Look {
  float hue;
  float phase[3];
  float sunX;
  // The order of steps matters: each phase advances h, and sunX reads the state left by the third.
  // Reordering them changes every picture. Phases run from 0 to 6.282, just under a full turn, and
  // sunX from 0.55 to 0.84 of the width.
  explicit Look(const std::string& id) {
    uint64_t h = fnv(id);
    hue = static_cast<float>(h % 360) / 360.0f;
    for (float& p : phase) {
      h = h * 6364136223846793005ull + 1442695040888963407ull;
      p = static_cast<float>((h >> 33) % 6283) / 1000.0f;
    }
    sunX = 0.55f + static_cast<float>((h >> 20) % 30) / 100.0f;
  }
};

// Eases from 0 at edge0 to 1 at edge1, flat outside them. The edges must differ, since their
// distance is the divisor. A quarter of the way along gives 0.15625, halfway gives 0.5.
float smooth(float edge0, float edge1, float x) {
  float t = std::clamp((x - edge0) / (edge1 - edge0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

std::string hexColour(Rgb c) {
  char buf[8];
  // Clamping keeps each channel to two hex digits, so the text always fits buf with its
  // terminator; 0.5 rounds to 128, written 80.
  auto b = [](float v) { return static_cast<int>(std::clamp(v, 0.0f, 1.0f) * 255 + 0.5f); };
  std::snprintf(buf, sizeof buf, "#%02x%02x%02x", b(c.r), b(c.g), b(c.b));
  return buf;
}

std::string xmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace

// Paints into an RGB buffer, then encodes it. Both dimensions must be positive; the result is
// empty if the encoder fails at any stage.
std::string drawWebp(const std::string& id, int width, int height) {
  Look look(id);
  Rgb skyTop = hsv(look.hue, 0.55f, 0.18f), skyLow = hsv(look.hue + 0.08f, 0.45f, 0.62f);
  Rgb sun = hsv(look.hue + 0.12f, 0.35f, 1.0f);
  Rgb ridge[3] = {hsv(look.hue - 0.05f, 0.45f, 0.42f), hsv(look.hue - 0.08f, 0.55f, 0.26f),
                  hsv(look.hue - 0.1f, 0.6f, 0.12f)};
  const float w = static_cast<float>(width), h = static_cast<float>(height);
  // The radius follows the width unless the picture is wide: 1280x720 uses 1152, giving about 127
  // pixels, while 256x256 uses 256, giving about 28.
  const float sunX = look.sunX * w, sunY = 0.38f * h, sunR = 0.11f * std::min(w, h * 1.6f);
  std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
  // The ridge lines depend on the column only.
  std::vector<float> tops(static_cast<size_t>(width) * 3);
  for (int x = 0; x < width; ++x) {
    float u = static_cast<float>(x) / w * 6.2831853f;
    for (int k = 0; k < 3; ++k) {
      float fk = static_cast<float>(k);
      // Smaller y is higher. The ridges rest at 0.52, 0.65 and 0.78 of the height and the two
      // waves move them by at most 0.105, so even the highest crest stays below the sun's centre
      // at 0.38.
      tops[static_cast<size_t>(x) * 3 + k] = h * (0.52f + 0.13f * fk) +
                                             h * 0.07f * std::sin(u * (1.3f + 0.6f * fk) + look.phase[k]) +
                                             h * 0.035f * std::sin(u * (3.1f + fk) + look.phase[(k + 1) % 3]);
    }
  }
  for (int y = 0; y < height; ++y) {
    const float fy = static_cast<float>(y);
    const Rgb sky = mix(skyTop, skyLow, fy / h);
    for (int x = 0; x < width; ++x) {
      float fx = static_cast<float>(x);
      Rgb c = sky;
      float d = std::hypot(fx - sunX, fy - sunY);
      c = mix(c, sun, 0.35f * (1 - smooth(sunR, sunR * 3.5f, d)));  // glow
      c = mix(c, sun, 1 - smooth(sunR - 1.5f, sunR + 1.5f, d));     // disc
      // Painted back to front, so a nearer ridge hides the farther ones and the lower part of the
      // sun. The two-pixel blend around top softens the edge.
      for (int k = 0; k < 3; ++k) {
        float top = tops[static_cast<size_t>(x) * 3 + k];
        c = mix(c, ridge[k], smooth(top - 1.0f, top + 1.0f, fy));
      }
      size_t i = (static_cast<size_t>(y) * width + x) * 3;
      rgb[i] = static_cast<uint8_t>(std::clamp(c.r, 0.0f, 1.0f) * 255 + 0.5f);
      rgb[i + 1] = static_cast<uint8_t>(std::clamp(c.g, 0.0f, 1.0f) * 255 + 0.5f);
      rgb[i + 2] = static_cast<uint8_t>(std::clamp(c.b, 0.0f, 1.0f) * 255 + 0.5f);
    }
  }
  // The fastest encoder method: a new data folder draws five covers, and tests make many folders.
  WebPConfig config;
  WebPPicture picture;
  if (!WebPConfigPreset(&config, WEBP_PRESET_DRAWING, 80.0f) || !WebPPictureInit(&picture)) return {};
  // Set after the preset, which fills in the whole configuration and would overwrite it.
  config.method = 0;
  picture.width = width;
  picture.height = height;
  WebPMemoryWriter writer;
  WebPMemoryWriterInit(&writer);
  picture.writer = WebPMemoryWrite;
  picture.custom_ptr = &writer;
  std::string bytes;
  // The import needs the width and height set above. The encoded bytes are copied out before the
  // writer's memory is released below, and both releases run on failure too.
  if (WebPPictureImportRGB(&picture, rgb.data(), width * 3) && WebPEncode(&config, &picture))
    bytes.assign(reinterpret_cast<const char*>(writer.mem), writer.size);
  WebPPictureFree(&picture);
  WebPMemoryWriterClear(&writer);
  return bytes;
}

std::string logoSvg(const std::string& id, const std::string& name) {
  Look look(id);
  // Counts bytes, not letters, so an accented UTF-8 letter widens the logo by two steps. Up to
  // five bytes give 320; twelve give 768. The text is then stretched to fill all but 8 units on
  // each side.
  int width = std::max(320, 64 * static_cast<int>(name.size()));
  std::string light = hexColour(hsv(look.hue + 0.1f, 0.12f, 1.0f)), deep = hexColour(hsv(look.hue, 0.35f, 0.86f));
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + std::to_string(width) + " 140\" width=\"" +
         std::to_string(width) +
         "\" height=\"140\">\n"
         "  <defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"0\" y2=\"1\">"
         "<stop offset=\"0\" stop-color=\"" +
         light + "\"/><stop offset=\"1\" stop-color=\"" + deep +
         "\"/>"
         "</linearGradient></defs>\n"
         "  <text x=\"8\" y=\"108\" textLength=\"" +
         std::to_string(width - 16) +
         "\" lengthAdjust=\"spacingAndGlyphs\" font-family=\"Inter, 'Segoe UI', Arial, sans-serif\" "
         "font-weight=\"800\" font-size=\"110\" fill=\"url(#g)\">" +
         xmlEscape(name) +
         "</text>\n"
         "</svg>\n";
}

std::string markSvg(const std::string& id) {
  Look look(id);
  std::string ring = hexColour(hsv(look.hue, 0.5f, 0.9f)), fill = hexColour(hsv(look.hue, 0.6f, 0.3f)),
              peak = hexColour(hsv(look.hue + 0.1f, 0.3f, 1.0f));
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 64 64\" width=\"64\" height=\"64\">\n"
         "  <circle cx=\"32\" cy=\"32\" r=\"29\" fill=\"" +
         fill + "\" stroke=\"" + ring +
         "\" stroke-width=\"4\"/>\n"
         "  <path d=\"M12 44 L26 22 L34 34 L40 26 L52 44 Z\" fill=\"" +
         peak +
         "\"/>\n"
         "</svg>\n";
}

namespace {
// Drawing is the slow part of a new data folder; tests make many, so each picture is drawn once
// per process.
std::string drawnOnce(const std::string& id, int width, int height) {
  static std::mutex mu;
  static std::map<std::tuple<std::string, int, int>, std::string> drawn;
  // Held while drawing as well, so two threads asking for the same picture cannot both draw it;
  // requests for other pictures wait meanwhile.
  std::lock_guard lock(mu);
  auto key = std::make_tuple(id, width, height);
  auto it = drawn.find(key);
  if (it == drawn.end()) it = drawn.emplace(key, drawWebp(id, width, height)).first;
  return it->second;
}
}  // namespace

Status writeArt(const std::filesystem::path& folder, const std::string& id, const std::string& name) {
  struct Piece {
    const char* file;
    std::string bytes;
  };
  // All four pieces are made before the first write. The checks below go in this order, so if the
  // icon is empty the cover has already been written and stays there.
  Piece pieces[] = {{"cover.webp", drawnOnce(id, 1280, 720)},
                    {"icon.webp", drawnOnce(id, 256, 256)},
                    {"logo.svg", logoSvg(id, name)},
                    {"mark.svg", markSvg(id)}};
  for (const auto& p : pieces) {
    if (p.bytes.empty()) return fail(Error(ErrorKind::other, std::string("no se pudo dibujar ") + p.file));
    if (auto st = writeAtomic(folder / p.file, p.bytes); !st) return st;
  }
  return {};
}

}  // namespace quorvane::devservice
