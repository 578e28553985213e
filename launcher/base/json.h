// JSON for every record the launcher reads or writes.
//
// A record declares its members once, in declaration order, with a `describe` function found by
// argument-dependent lookup:
//
//   template <class V> void describe(V& v, Account& a) {
//     v("id", a.ID); v("name", a.Name); v("email", a.Email); v("role", a.Role);
//   }
//
// and `toJson` / `fromJson` walk it. The rules are the service's and the settings file's:
//   - reading matches member names without regard to ASCII letter case (an exact match wins),
//     ignores unknown members and leaves absent or null members at their zero value; a member of
//     the wrong type is a decoding error, or, for the launcher's own files, read as if it were
//     null (WrongType::skipped), so that one bad member does not lose the others;
//   - writing keeps declaration order, sorts map keys (std::map) and writes text that is not
//     valid UTF-8 with replacement characters instead of failing, so a game name from the
//     service can never make a save or an answer fail.
//
// Records that can be large (a release manifest, a game folder's install record: a hundred
// thousand files) are decoded by `decodeJsonStream` straight from their text, piece by piece,
// without a document in between, and written by `encodeJson` straight to text. Both give the
// results and the error messages of the document's way.
#pragma once

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace quorvane {

using Json = nlohmann::ordered_json;

// Member flags for writing.
enum class Omit { never, empty };

// What reading does with a value of the wrong type. The service's answers fail on one: a record
// half understood is not acted on. The launcher's own files (settings, install records) read it
// as null and go on, since the rest of the file is the player's chosen folders, cached catalogue
// or installed files, which are worth more than a failure.
enum class WrongType : bool { fails, skipped };

namespace json_detail {

struct Encoder;
struct Decoder;

template <class T>
concept Record = requires(Encoder& e, T& t) {
  describe(e, t);
};

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};

template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_same_v<T, std::string>)
    return v.empty();
  else if constexpr (std::is_same_v<T, bool>)
    return !v;
  else if constexpr (std::is_arithmetic_v<T>)
    return v == 0;
  else if constexpr (IsOptional<T>::value)
    return !v.has_value();
  else if constexpr (requires { v.empty(); })
    return v.empty();
  else
    return false;
}

template <class T>
Json encodeValue(const T& v);

struct Encoder {
  Json out = Json::object();
  template <class T>
  void operator()(const char* key, const T& value, Omit omit = Omit::never) {
    if (omit == Omit::empty && isEmpty(value)) return;
    out[key] = encodeValue(value);
  }
};

template <class T>
Json encodeValue(const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return Json(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? encodeValue(*v) : Json(nullptr);
  } else if constexpr (Record<T>) {
    Encoder e;
    describe(e, const_cast<T&>(v));  // describe only reads through an Encoder
    return std::move(e.out);
  } else if constexpr (requires { typename T::mapped_type; }) {
    // The keys of a std::map are unique and sorted: appended as they come, since the ordered
    // object's own insert searches every earlier key and makes a large map quadratic.
    Json obj = Json::object();
    auto& members = obj.get_ref<Json::object_t&>();
    members.reserve(v.size());
    for (const auto& [k, val] : v) members.emplace_back(k, encodeValue(val));
    return obj;
  } else {
    Json arr = Json::array();
    for (const auto& item : v) arr.push_back(encodeValue(item));
    return arr;
  }
}

// Finds a member: the exact name first, then the first name equal without regard to case.
const Json* member(const Json& obj, std::string_view key);

struct Decoder {
  const Json& obj;
  std::optional<std::string> error;
  WrongType wrong = WrongType::fails;

  template <class T>
  void operator()(const char* key, T& field, Omit = Omit::never) {
    if (error) return;
    const Json* v = member(obj, key);
    if (v == nullptr || v->is_null()) return;
    (void)decodeValue(*v, field, key);
  }

  // False when the value was not taken: a type error, or an earlier one.
  template <class T>
  [[nodiscard]] bool decodeValue(const Json& v, T& field, std::string_view where);
  // Records the error unless wrong types are skipped; false either way.
  bool typeError(std::string_view where, std::string_view want, const Json& got);
};

template <class T>
bool Decoder::decodeValue(const Json& v, T& field, std::string_view where) {
  if (error) return false;
  if constexpr (std::is_same_v<T, std::string>) {
    if (!v.is_string()) return typeError(where, "string", v);
    field = v.get<std::string>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!v.is_boolean()) return typeError(where, "bool", v);
    field = v.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    if (!v.is_number_integer()) return typeError(where, "integer", v);
    if (v.is_number_unsigned()) {
      auto u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeError(where, "integer in range", v);
      field = static_cast<T>(u);
    } else {
      auto s = v.get<int64_t>();
      if (s < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
          (s > 0 && static_cast<uint64_t>(s) > static_cast<uint64_t>(std::numeric_limits<T>::max())))
        return typeError(where, "integer in range", v);
      field = static_cast<T>(s);
    }
  } else if constexpr (IsOptional<T>::value) {
    if (v.is_null()) {
      field.reset();
      return true;
    }
    typename T::value_type inner{};
    if (!decodeValue(v, inner, where)) return false;
    field = std::move(inner);
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return typeError(where, "object", v);
    Decoder d{v, std::nullopt, wrong};
    describe(d, field);
    if (d.error) error = d.error;
  } else if constexpr (requires { typename T::mapped_type; }) {
    if (!v.is_object()) return typeError(where, "object", v);
    for (auto it = v.begin(); it != v.end() && !error; ++it) {
      typename T::mapped_type val{};
      if (!it.value().is_null()) (void)decodeValue(it.value(), val, where);
      field[it.key()] = std::move(val);
    }
  } else {
    if (!v.is_array()) return typeError(where, "array", v);
    field.clear();
    for (const auto& item : v) {
      typename T::value_type val{};
      if (!item.is_null()) (void)decodeValue(item, val, where);
      if (error) return false;
      field.push_back(std::move(val));
    }
  }
  return !error;
}

// ---------------------------------------------------------------------------------------------
// Streaming decoding: each value of the text goes straight into its field. The containers still
// open while the text is read are `Frame`s; each value is delivered to a `Target`.

enum class Kind : uint8_t { null, object, array, string, boolean, number };
// The type's name as the document's decoder writes it in its messages.
[[nodiscard]] const char* kindName(Kind kind);

// One scalar of the text; a string's value may be moved out.
struct Scalar {
  Kind kind = Kind::null;
  bool boolean = false;
  bool integer = false;   // a number without fraction or exponent that fits 64 bits
  bool negative = false;  // then `i` holds it, else `u`
  int64_t i = 0;
  uint64_t u = 0;
  const std::string* text = nullptr;
};

class Frame;
struct Target;

// How a field of one type takes a value: a scalar, or an object or array opened for it.
struct ValueOps {
  void (*scalar)(void* field, Scalar& value, const Target& target);
  std::unique_ptr<Frame> (*open)(void* field, Kind container, const Target& target);
  void (*reset)(void* field);
};

// Where a value goes. A target without a field skips the value (checked, then dropped).
struct Target {
  void* field = nullptr;
  const ValueOps* ops = nullptr;
  std::optional<std::string>* fault = nullptr;  // receives the value's type error
  std::string_view where;                       // the member named in that error
  WrongType wrong = WrongType::fails;           // and the containers inside the value too
};

// Records the type error "json: cannot decode GOT into member WHERE (want WANT)" at the target,
// or, when wrong types are skipped, puts the target back to zero as a null would have left it.
void typeFault(const Target& target, std::string_view want, Kind got);

class Frame {
 public:
  virtual ~Frame() = default;
  virtual void key(std::string& name) { (void)name; }
  // Where the container's next value (after `key` for objects) goes.
  [[nodiscard]] virtual Target next() = 0;
  // The container ended: its first fault goes to the target it was opened for.
  virtual void close() {}
};

// A container whose values are all skipped.
class SkipFrame final : public Frame {
 public:
  [[nodiscard]] Target next() override { return {}; }
};

struct StreamMember {
  const char* name;
  void* field;
  const ValueOps* ops;
  uint8_t rank = 0;  // 0 not seen, 1 matched without regard to case, 2 matched exactly
  std::optional<std::string> fault;
};

// A record's object. Member matching is the document's: the last exact name wins, else the
// first name equal without regard to case. At its end the first fault in declaration order
// counts, and the members declared after it go back to zero, as if decoding had stopped there.
[[nodiscard]] std::unique_ptr<Frame> recordFrame(std::vector<StreamMember> members, const Target& target);

template <class T>
struct Stream;

struct MemberCollector {
  std::vector<StreamMember>& out;
  template <class T>
  void operator()(const char* key, T& field, Omit = Omit::never) {
    out.push_back(StreamMember{key, &field, &Stream<T>::ops, 0, std::nullopt});
  }
};

// An array into a std::vector: cleared first; the first item with a fault is not kept, and the
// items after it are skipped.
template <class V>
class VectorFrame final : public Frame {
 public:
  VectorFrame(V& items, const Target& target) : items_(items), target_(target) { items_.clear(); }
  [[nodiscard]] Target next() override {
    settle();
    if (failed_) return {};
    items_.emplace_back();
    return {&items_.back(), &Stream<typename V::value_type>::ops, &itemFault_, target_.where, target_.wrong};
  }
  // The slack of the vector's growth goes: up to a third of a manifest's hundred thousand files.
  void close() override {
    settle();
    items_.shrink_to_fit();
  }

 private:
  void settle() {
    if (failed_ || !itemFault_) return;
    failed_ = true;
    items_.pop_back();
    if (target_.fault != nullptr) *target_.fault = std::move(itemFault_);
  }
  V& items_;
  Target target_;
  std::optional<std::string> itemFault_;
  bool failed_ = false;
};

// An object into a std::map: a repeated name takes the later value; the entry with a fault keeps
// what was decoded of it, and the entries after it are skipped.
template <class M>
class MapFrame final : public Frame {
 public:
  MapFrame(M& entries, const Target& target) : entries_(entries), target_(target) {}
  void key(std::string& name) override { name_ = std::move(name); }
  [[nodiscard]] Target next() override {
    settle();
    if (failed_) return {};
    // The install record's names come sorted: a hint at the end makes each insert constant time.
    auto it = entries_.try_emplace(entries_.end(), std::move(name_));
    it->second = typename M::mapped_type{};
    return {&it->second, &Stream<typename M::mapped_type>::ops, &entryFault_, target_.where, target_.wrong};
  }
  void close() override { settle(); }

 private:
  void settle() {
    if (failed_ || !entryFault_) return;
    failed_ = true;
    if (target_.fault != nullptr) *target_.fault = std::move(entryFault_);
  }
  M& entries_;
  Target target_;
  std::string name_;
  std::optional<std::string> entryFault_;
  bool failed_ = false;
};

template <class T>
void integerFromScalar(T& field, const Scalar& v, const Target& t) {
  if (v.kind != Kind::number || !v.integer) return typeFault(t, "integer", v.kind);
  if (!v.negative) {
    if (v.u > static_cast<uint64_t>(std::numeric_limits<T>::max())) return typeFault(t, "integer in range", v.kind);
    field = static_cast<T>(v.u);
  } else {
    if (v.i < static_cast<int64_t>(std::numeric_limits<T>::min())) return typeFault(t, "integer in range", v.kind);
    field = static_cast<T>(v.i);
  }
}

// The streaming side of each field type. Optional records and containers are not streamed yet:
// records that hold one are decoded through the document.
template <class T>
struct Stream {
  static constexpr bool kRecord = Record<T>;
  static constexpr bool kMap = requires { typename T::mapped_type; };
  static constexpr bool kString = std::is_same_v<T, std::string>;
  static constexpr bool kArray = !kRecord && !kMap && !kString && !std::is_arithmetic_v<T>;

  static void scalar(void* f, Scalar& v, const Target& t) {
    T& field = *static_cast<T*>(f);
    if constexpr (kString) {
      if (v.kind != Kind::string) return typeFault(t, "string", v.kind);
      // Copied, not moved: the parser's buffer grew by doubling, and a moved string would keep
      // that slack (a 130-byte address holding 240) while the buffer grows again for the next.
      field.assign(*v.text);
    } else if constexpr (std::is_same_v<T, bool>) {
      if (v.kind != Kind::boolean) return typeFault(t, "bool", v.kind);
      field = v.boolean;
    } else if constexpr (std::is_integral_v<T>) {
      integerFromScalar(field, v, t);
    } else {
      typeFault(t, kArray ? "array" : "object", v.kind);
    }
  }

  static std::unique_ptr<Frame> open(void* f, Kind container, const Target& t) {
    T& field = *static_cast<T*>(f);
    if constexpr (kRecord) {
      if (container == Kind::object) {
        std::vector<StreamMember> members;
        MemberCollector collect{members};
        describe(collect, field);
        return recordFrame(std::move(members), t);
      }
      typeFault(t, "object", container);
    } else if constexpr (kMap) {
      if (container == Kind::object) return std::make_unique<MapFrame<T>>(field, t);
      typeFault(t, "object", container);
    } else if constexpr (kArray) {
      if (container == Kind::array) return std::make_unique<VectorFrame<T>>(field, t);
      typeFault(t, "array", container);
    } else {
      scalarFault(t, container);
    }
    return std::make_unique<SkipFrame>();
  }

  static void scalarFault(const Target& t, Kind got) {
    if constexpr (kString)
      typeFault(t, "string", got);
    else if constexpr (std::is_same_v<T, bool>)
      typeFault(t, "bool", got);
    else
      typeFault(t, "integer", got);
  }

  static void reset(void* f) { *static_cast<T*>(f) = T{}; }

  static constexpr ValueOps ops{&scalar, &open, &reset};
};

// An optional scalar: absent and null leave it empty, as the document does, and so does a value of
// the wrong type, whose fault goes where the member's would.
template <class U>
struct Stream<std::optional<U>> {
  static_assert(std::is_arithmetic_v<U> || std::is_same_v<U, std::string>,
                "decodeJsonStream: optional records and containers are decoded through the document");

  static void scalar(void* f, Scalar& v, const Target& t) {
    auto& field = *static_cast<std::optional<U>*>(f);
    std::optional<std::string> fault;
    U value{};
    Stream<U>::scalar(&value, v, Target{&value, &Stream<U>::ops, &fault, t.where, WrongType::fails});
    if (!fault) {
      field = std::move(value);
    } else if (t.wrong == WrongType::fails && t.fault != nullptr) {
      *t.fault = std::move(fault);
    }
  }

  static std::unique_ptr<Frame> open(void* f, Kind container, const Target& t) {
    (void)f;
    Stream<U>::scalarFault(t, container);
    return std::make_unique<SkipFrame>();
  }

  static void reset(void* f) { static_cast<std::optional<U>*>(f)->reset(); }

  static constexpr ValueOps ops{&scalar, &open, &reset};
};

// Parses the text `read` gives and delivers its values, the whole text being the top value of
// `top`, with at most `listEntries` values in all its arrays together. The text's faults first
// (nesting, then syntax), then the first type error.
[[nodiscard]] Status decodeStream(const std::function<size_t(char*, size_t)>& read, const Target& top,
                                  size_t listEntries);

// Appends `value` as a JSON string, exactly as the document's writer does.
void appendString(std::string& out, std::string_view value);

template <class T>
void encodeText(std::string& out, const T& v);

struct TextEncoder {
  std::string& out;
  bool first = true;
  template <class T>
  void operator()(const char* key, const T& value, Omit omit = Omit::never) {
    if (omit == Omit::empty && isEmpty(value)) return;
    if (!first) out += ',';
    first = false;
    appendString(out, key);
    out += ':';
    encodeText(out, value);
  }
};

template <class T>
void appendNumber(std::string& out, T value) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, end);
}

// The text of encodeValue(v).dump(), without the document: a large map is written in linear time.
template <class T>
void encodeText(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    appendString(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    appendNumber(out, v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    out += encodeValue(v).dump();
  } else if constexpr (IsOptional<T>::value) {
    if (v)
      encodeText(out, *v);
    else
      out += "null";
  } else if constexpr (Record<T>) {
    out += '{';
    TextEncoder e{out};
    describe(e, const_cast<T&>(v));  // describe only reads through a TextEncoder
    out += '}';
  } else if constexpr (requires { typename T::mapped_type; }) {
    out += '{';
    bool first = true;
    for (const auto& [k, val] : v) {
      if (!first) out += ',';
      first = false;
      appendString(out, k);
      out += ':';
      encodeText(out, val);
    }
    out += '}';
  } else {
    out += '[';
    bool first = true;
    for (const auto& item : v) {
      if (!first) out += ',';
      first = false;
      encodeText(out, item);
    }
    out += ']';
  }
}

}  // namespace json_detail

// Replaces every byte sequence that is not valid UTF-8 with U+FFFD.
[[nodiscard]] std::string validUtf8(std::string_view text);

// How deep arrays and objects may nest in any text the launcher reads: the deepest record (the
// settings' catalogue of games with their art) needs four levels.
inline constexpr size_t kJsonDepthLimit = 256;

// Parses text (invalid UTF-8 replaced first); the error message is the parser's. Text nested
// deeper than kJsonDepthLimit is refused without being parsed.
[[nodiscard]] Result<Json> parseJson(std::string_view text);

template <json_detail::Record T>
[[nodiscard]] Json toJson(const T& record) {
  return json_detail::encodeValue(record);
}

// Decodes into `record`, keeping fields whose members are absent. Fails on a type mismatch,
// unless `wrong` skips those values.
template <class T>
[[nodiscard]] Status fromJson(const Json& value, T& record, WrongType wrong = WrongType::fails) {
  json_detail::Decoder d{value, std::nullopt, wrong};
  if constexpr (json_detail::Record<T>) {
    if (!value.is_object()) {
      if (value.is_null()) return {};
      (void)d.typeError("", "object", value);
    } else {
      describe(d, record);
    }
  } else if (!value.is_null()) {
    (void)d.decodeValue(value, record, "");
  }
  if (d.error) return fail(Error(ErrorKind::other, *d.error));
  return {};
}

// Parses text and decodes it into `record`.
template <class T>
[[nodiscard]] Status decodeJson(std::string_view text, T& record, WrongType wrong = WrongType::fails) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  return fromJson(*parsed, record, wrong);
}

// Reads up to `size` bytes of JSON text into `buf`; 0 at the end of the text. A reader that
// fails ends the text there and keeps its failure for its caller, who knows what it means.
using JsonReader = std::function<size_t(char* buf, size_t size)>;

// What a streamed text may hold. Every value in an array becomes an item of a list, which costs
// the item's whole record however short its text ("{}" is a whole `File`), so the number of items
// bounds a text's memory where its length cannot.
struct JsonStreamLimits {
  size_t listEntries = std::numeric_limits<size_t>::max();  // values in all arrays together
};

// Decodes the text `read` gives into `record`, which starts at its zero values, without holding
// the text or a document: the way for records of a hundred thousand entries. The rules and the
// error messages are decodeJson's. On a fault of the text itself (syntax, nesting) the record is
// left at its zero values, as decodeJson leaves a fresh record; on a type error it keeps what
// decodeJson would have decoded before the fault. A member name repeated inside a map counts
// once, with its later value, as in the document; a type error in an earlier copy of it still
// stops the map. A text with more list entries than `limits` allows fails as soon as it has one
// too many ("json: más de N entradas en listas"), without reading the rest, and leaves the
// record at its zero values. With WrongType::skipped a value of the wrong type is read as null,
// there and everywhere inside.
template <json_detail::Record T>
[[nodiscard]] Status decodeJsonStream(const JsonReader& read, T& record, JsonStreamLimits limits = {},
                                      WrongType wrong = WrongType::fails) {
  record = T{};
  std::optional<std::string> fault;
  json_detail::Target top{&record, &json_detail::Stream<T>::ops, &fault, "", wrong};
  auto st = json_detail::decodeStream(read, top, limits.listEntries);
  if (!st && !fault) record = T{};
  return st;
}

// The same over text already in memory.
template <json_detail::Record T>
[[nodiscard]] Status decodeJsonStream(std::string_view text, T& record, WrongType wrong = WrongType::fails) {
  return decodeJsonStream(JsonReader([&text](char* buf, size_t size) {
                            size_t n = std::min(size, text.size());
                            text.copy(buf, n);
                            text.remove_prefix(n);
                            return n;
                          }),
                          record, {}, wrong);
}

// Compact text, or indented by `indent` spaces per level; never throws on invalid UTF-8.
[[nodiscard]] std::string dumpJson(const Json& value, int indent = -1);

// Compact text is written straight from the record, without a document: the same bytes.
template <json_detail::Record T>
[[nodiscard]] std::string encodeJson(const T& record, int indent = -1) {
  if (indent >= 0) return dumpJson(toJson(record), indent);
  std::string out;
  json_detail::encodeText(out, record);
  return out;
}

}  // namespace quorvane
