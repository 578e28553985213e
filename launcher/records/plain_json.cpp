#include "records/plain_json.h"

#include <algorithm>

#include "base/ascii.h"

namespace quorvane {
namespace plain_json {
namespace {

// The length of the valid UTF-8 sequence at `p` (one that the general decoder keeps as it is),
// or 0: an invalid one is replaced there, which the quick way does not do.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  const unsigned char c = *p;
  size_t len = 0;
  uint32_t cp = 0, least = 0;
  if ((c & 0xE0) == 0xC0) {
    len = 2, cp = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    len = 3, cp = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    len = 4, cp = c & 0x07, least = 0x10000;
  } else {
    return 0;
  }
  if (static_cast<size_t>(end - p) < len) return 0;
  for (size_t k = 1; k < len; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (p[k] & 0x3F);
  }
  if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Whether none of eight bytes ends or breaks the plain form of a string: no quote, backslash,
// control character or byte of a UTF-8 sequence. Such runs are most of a manifest's text.
bool plainWord(const unsigned char* p) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
  uint64_t w = 0;
  std::memcpy(&w, p, sizeof w);
  auto zeroIn = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
  const uint64_t special = zeroIn(w ^ (kOnes * '"')) | zeroIn(w ^ (kOnes * '\\')) | ((w - kOnes * 0x20) & ~w & kHighs);
  return ((special | w) & kHighs) == 0;
}

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

// Deeper than this, a value nobody reads is left to the general decoder and its nesting limit.
constexpr int kSkipDepth = 16;

}  // namespace

bool Cursor::literal(std::string_view word) {
  skipSpace();
  if (static_cast<size_t>(end_ - p_) < word.size() || std::memcmp(p_, word.data(), word.size()) != 0) return false;
  p_ += word.size();
  return true;
}

bool Cursor::string(std::string_view& out) {
  if (peek() != '"') return false;
  const auto* p = reinterpret_cast<const unsigned char*>(p_ + 1);
  const auto* end = reinterpret_cast<const unsigned char*>(end_);
  const auto* start = p;
  while (p < end) {
    while (end - p >= 8 && plainWord(p)) p += 8;
    if (p == end) break;
    const unsigned char c = *p;
    if (c == '"') {
      out = std::string_view(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));
      p_ = reinterpret_cast<const char*>(p + 1);
      return true;
    }
    if (c == '\\' || c < 0x20) return false;
    if (c < 0x80) {
      ++p;
      continue;
    }
    const size_t len = utf8Length(p, end);
    if (len == 0) return false;
    p += len;
  }
  return false;
}

bool Cursor::integer(bool& negative, uint64_t& magnitude) {
  skipSpace();
  negative = p_ < end_ && *p_ == '-';
  if (negative) ++p_;
  if (p_ == end_ || !isDigit(*p_)) return false;
  magnitude = 0;
  if (*p_ == '0') {
    ++p_;
  } else {
    while (p_ < end_ && isDigit(*p_)) {
      const auto digit = static_cast<uint64_t>(*p_ - '0');
      if (magnitude > (std::numeric_limits<uint64_t>::max() - digit) / 10) return false;
      magnitude = magnitude * 10 + digit;
      ++p_;
    }
  }
  // A fraction or an exponent makes it a number of another kind; what else follows is the
  // caller's to refuse.
  return p_ == end_ || (*p_ != '.' && *p_ != 'e' && *p_ != 'E');
}

bool Cursor::skipValue(int depth) {
  switch (peek()) {
    case '"': {
      std::string_view text;
      return string(text);
    }
    case 't':
      return literal("true");
    case 'f':
      return literal("false");
    case 'n':
      return literal("null");
    case '[':
      if (depth >= kSkipDepth) return false;
      ++p_;
      if (take(']')) return true;
      do {
        if (!entry() || !skipValue(depth + 1)) return false;
      } while (take(','));
      return take(']');
    case '{':
      if (depth >= kSkipDepth) return false;
      ++p_;
      if (take('}')) return true;
      do {
        std::string_view name;
        if (!string(name) || !take(':') || !skipValue(depth + 1)) return false;
      } while (take(','));
      return take('}');
    default: {
      bool negative = false;
      uint64_t magnitude = 0;
      return integer(negative, magnitude);
    }
  }
}

size_t Cursor::countItems() const {
  Cursor ahead = *this;
  size_t items = 0;
  if (!ahead.take('[') || ahead.take(']')) return 0;
  do {
    if (!ahead.skipValue(1)) break;
    ++items;
  } while (ahead.take(','));
  return std::min(items, entriesLeft_);
}

Members::One* Members::find(std::string_view name, size_t hint, bool& folded) {
  if (hint < count && list[hint].name == name) return &list[hint];
  for (size_t i = 0; i < count; ++i) {
    if (list[i].name == name) return &list[i];
  }
  for (size_t i = 0; i < count; ++i) {
    if (equalFold(list[i].name, name)) folded = true;
  }
  return nullptr;
}

}  // namespace plain_json

JsonReader readerOf(std::string_view text) {
  return [text](char* buf, size_t size) mutable -> size_t {
    const size_t n = std::min(size, text.size());
    text.copy(buf, n);
    text.remove_prefix(n);
    return n;
  };
}

std::string readAllText(const JsonReader& read, size_t expected) {
  // One byte over the length told, so that the read that finds the end needs no growth.
  std::string text(std::max<size_t>(expected + 1, 64 * 1024), '\0');
  size_t filled = 0;
  for (;;) {
    if (filled == text.size()) text.resize(text.size() * 2);
    const size_t n = read(text.data() + filled, text.size() - filled);
    if (n == 0) break;
    filled += n;
  }
  text.resize(filled);
  return text;
}

}  // namespace quorvane
