#include "cli/safe_text.h"

#include <cstdint>
#include <optional>

namespace quorvane::cli {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

struct Decoded {
  char32_t code = 0;
  size_t length = 0;
};

// The UTF-8 sequence at the start of `text` (RFC 3629: no overlong forms, no surrogates, nothing
// above U+10FFFF); none when the first byte does not begin a valid one.
std::optional<Decoded> decodeOne(std::string_view text) {
  const auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  size_t length = 0;
  char32_t code = 0;
  char32_t lowest = 0;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, lowest = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  for (size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    code = (code << 6) | (byte(i) & 0x3F);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return std::nullopt;
  return Decoded{code, length};
}

bool bidiControl(char32_t c) {
  return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

std::string hexEscape(const char* prefix, char32_t code, int digits) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out.push_back(kDigits[(code >> shift) & 0xF]);
  return out;
}

// The visible form of a character a terminal acts on; none for one it only shows.
std::optional<std::string> escapeFor(char32_t c) {
  if (c == '\n') return "\\n";
  if (c == '\r') return "\\r";
  if (c == '\t') return "\\t";
  if (c < 0x20 || c == 0x7F) return hexEscape("\\x", c, 2);
  if ((c >= 0x80 && c <= 0x9F) || bidiControl(c)) return hexEscape("\\u", c, 4);
  return std::nullopt;
}

}  // namespace

std::string safeText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t at = 0; at < text.size();) {
    const std::optional<Decoded> one = decodeOne(text.substr(at));
    if (!one) {
      out += kReplacement;
      ++at;
      continue;
    }
    if (auto escaped = escapeFor(one->code)) {
      out += *escaped;
    } else {
      out.append(text.substr(at, one->length));
    }
    at += one->length;
  }
  return out;
}

std::string terminalSafeJson(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t at = 0; at < json.size();) {
    const std::optional<Decoded> one = decodeOne(json.substr(at));
    const size_t length = one ? one->length : 1;
    // Outside strings JSON is ASCII without DEL: every character caught here lies inside a string.
    if (one && (one->code == 0x7F || (one->code >= 0x80 && one->code <= 0x9F) || bidiControl(one->code))) {
      out += hexEscape("\\u", one->code, 4);
    } else {
      out.append(json.substr(at, length));
    }
    at += length;
  }
  return out;
}

}  // namespace quorvane::cli
