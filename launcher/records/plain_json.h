// The quick way through the two large texts the launcher reads: a release manifest and a game
// folder's install record, each a hundred thousand files at most. The general decoder
// (decodeJsonStream, base/json.h) takes a few tenths of a second over such a text, most of it in
// a lexer fed one character at a time and a frame allocated for every record; this one reads the
// text in place, straight into the fields.
//
// It takes only the plain form in which the service and the launcher write those texts, where
// both ways give the same record: valid JSON; strings of valid UTF-8 without escapes; each member
// of a record at most once, under its exact name, with a value of its type or null; integers in
// range; the names of a map in rising order; members the record does not know holding scalars or
// small containers of them. Anything else (an escape, a name in other letter case, a repeated
// member, a type error, a fault of the text, one list entry too many) is left to the general
// decoder over the same text, so its rules and messages decide every such case.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/json.h"

namespace quorvane {

namespace plain_json {

// Reads the text in place. Each method answers false on anything outside the plain form, and
// the caller then gives up on the whole text.
class Cursor {
 public:
  Cursor(std::string_view text, size_t listEntries)
      : p_(text.data()), end_(text.data() + text.size()), entriesLeft_(listEntries) {}

  // The next character after white space, or 0 at the end of the text.
  [[nodiscard]] char peek() {
    skipSpace();
    return p_ < end_ ? *p_ : '\0';
  }
  [[nodiscard]] bool take(char c) {
    if (peek() != c) return false;
    ++p_;
    return true;
  }
  [[nodiscard]] bool literal(std::string_view word);
  // A string's text, which points into the text read.
  [[nodiscard]] bool string(std::string_view& out);
  // An integer without fraction or exponent: its sign and magnitude, which fits 64 bits.
  [[nodiscard]] bool integer(bool& negative, uint64_t& magnitude);
  // A value nobody reads, checked as far as the plain form goes.
  [[nodiscard]] bool skipValue(int depth = 0);
  // Counts one value of a list against the text's limit.
  [[nodiscard]] bool entry() {
    if (entriesLeft_ == 0) return false;
    --entriesLeft_;
    return true;
  }
  // The values of the list that starts here, as far as they are in the plain form, and no more
  // than the list entries the text has left.
  [[nodiscard]] size_t countItems() const;
  [[nodiscard]] bool atEnd() {
    skipSpace();
    return p_ == end_;
  }

 private:
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  const char* p_;
  const char* end_;
  size_t entriesLeft_;
};

template <class T>
[[nodiscard]] bool value(Cursor& c, T& field);

template <class T>
bool valueAt(Cursor& c, void* field) {
  return value(c, *static_cast<T*>(field));
}

// The members of one record, as its describe function lists them.
struct Members {
  struct One {
    std::string_view name;
    void* field;
    bool (*read)(Cursor&, void*);
    bool seen;
  };
  static constexpr size_t kMost = 16;
  One list[kMost];
  size_t count = 0;
  bool tooMany = false;

  template <class T>
  void operator()(const char* key, T& field, Omit = Omit::never) {
    if (count == kMost) {
      tooMany = true;
      return;
    }
    list[count++] = One{key, &field, &valueAt<T>, false};
  }
  // The member named exactly `name`, or null; `folded` tells whether another matches it without
  // regard to case.
  [[nodiscard]] One* find(std::string_view name, size_t hint, bool& folded);
};

template <class T>
bool integerInto(Cursor& c, T& field) {
  bool negative = false;
  uint64_t magnitude = 0;
  if (!c.integer(negative, magnitude)) return false;
  if (!negative || magnitude == 0) {
    if (magnitude > static_cast<uint64_t>(std::numeric_limits<T>::max())) return false;
    field = static_cast<T>(magnitude);
    return true;
  }
  constexpr uint64_t kMostNegative = uint64_t{1} << 63;
  if (magnitude > kMostNegative) return false;
  const int64_t signedValue =
      magnitude == kMostNegative ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  if (signedValue < static_cast<int64_t>(std::numeric_limits<T>::min())) return false;
  field = static_cast<T>(signedValue);
  return true;
}

template <class T>
bool recordInto(Cursor& c, T& record) {
  if (!c.take('{')) return false;
  Members members;
  describe(members, record);
  if (members.tooMany) return false;
  if (c.take('}')) return true;
  size_t next = 0;  // members mostly come in declaration order
  do {
    std::string_view name;
    if (!c.string(name) || !c.take(':')) return false;
    bool folded = false;
    Members::One* m = members.find(name, next, folded);
    if (m == nullptr) {
      if (folded || !c.skipValue()) return false;
      continue;
    }
    if (m->seen) return false;
    m->seen = true;
    if (!m->read(c, m->field)) return false;
    next = static_cast<size_t>(m - members.list) + 1;
  } while (c.take(','));
  return c.take('}');
}

template <class V>
bool listInto(Cursor& c, V& items) {
  if (c.peek() != '[') return false;
  // Made at its size: grown by doubling, a list of a hundred thousand files holds up to a third
  // more, and letting that go at the end copies the list while both are held.
  items.reserve(c.countItems());
  if (!c.take('[')) return false;
  if (c.take(']')) return true;
  do {
    if (!c.entry()) return false;
    items.emplace_back();
    if (!value(c, items.back())) return false;
  } while (c.take(','));
  if (!c.take(']')) return false;
  // The slack of the vector's growth goes, as the general decoder lets it go.
  items.shrink_to_fit();
  return true;
}

template <class M>
bool mapInto(Cursor& c, M& entries) {
  if (!c.take('{')) return false;
  if (c.take('}')) return true;
  std::string_view last;
  do {
    std::string_view name;
    if (!c.string(name) || !c.take(':')) return false;
    if (!entries.empty() && !(last < name)) return false;  // a repeated name, or out of order
    last = name;
    auto it = entries.emplace_hint(entries.end(), std::string(name), typename M::mapped_type{});
    if (!value(c, it->second)) return false;
  } while (c.take(','));
  return c.take('}');
}

// A null leaves the field as it is: at its zero value (an optional empty), where every field starts.
template <class T>
bool value(Cursor& c, T& field) {
  if (c.peek() == 'n') return c.literal("null");
  if constexpr (json_detail::IsOptional<T>::value) {
    static_assert(std::is_arithmetic_v<typename T::value_type> || std::is_same_v<typename T::value_type, std::string>,
                  "plain_json: optional records and containers are decoded through the document");
    typename T::value_type inner{};
    if (!value(c, inner)) return false;
    field = std::move(inner);
    return true;
  } else if constexpr (std::is_same_v<T, std::string>) {
    std::string_view text;
    if (!c.string(text)) return false;
    field.assign(text);
    return true;
  } else if constexpr (std::is_same_v<T, bool>) {
    if (c.literal("true")) {
      field = true;
      return true;
    }
    return c.literal("false");
  } else if constexpr (std::is_integral_v<T>) {
    return integerInto(c, field);
  } else if constexpr (json_detail::Record<T>) {
    return recordInto(c, field);
  } else if constexpr (requires { typename T::mapped_type; }) {
    return mapInto(c, field);
  } else {
    return listInto(c, field);
  }
}

// Decodes the whole text into `record`, which starts at its zero values; false when the text is
// not in the plain form, and the record then holds nothing worth keeping.
template <json_detail::Record T>
[[nodiscard]] bool decode(std::string_view text, T& record, size_t listEntries) {
  record = T{};
  Cursor c(text, listEntries);
  if (c.peek() == 'n') return c.literal("null") && c.atEnd();
  return recordInto(c, record) && c.atEnd();
}

}  // namespace plain_json

// Hands out `text` piece by piece, as a reader of a file or an answer would.
[[nodiscard]] JsonReader readerOf(std::string_view text);

// Decodes a whole text as decodeJsonStream would, with its results and messages, taking the quick
// way when the text is in the plain form.
template <json_detail::Record T>
[[nodiscard]] Status decodeLarge(std::string_view text, T& record, JsonStreamLimits limits = {},
                                 WrongType wrong = WrongType::fails) {
  if (plain_json::decode(text, record, limits.listEntries)) return {};
  return decodeJsonStream(readerOf(text), record, limits, wrong);
}

// The whole text a reader gives, read in large pieces; `expected` is its length when known.
[[nodiscard]] std::string readAllText(const JsonReader& read, size_t expected = 0);

}  // namespace quorvane
