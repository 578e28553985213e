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
//     the wrong type is a decoding error;
//   - writing keeps declaration order, sorts map keys (std::map) and writes text that is not
//     valid UTF-8 with replacement characters instead of failing, so a game name from the
//     service can never make a save or an answer fail.
#pragma once

#include <cstdint>
#include <map>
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
    Json obj = Json::object();
    for (const auto& [k, val] : v) obj[k] = encodeValue(val);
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

  template <class T>
  void operator()(const char* key, T& field, Omit = Omit::never) {
    if (error) return;
    const Json* v = member(obj, key);
    if (v == nullptr || v->is_null()) return;
    decodeValue(*v, field, key);
  }

  template <class T>
  void decodeValue(const Json& v, T& field, std::string_view where);
  void typeError(std::string_view where, std::string_view want, const Json& got);
};

template <class T>
void Decoder::decodeValue(const Json& v, T& field, std::string_view where) {
  if (error) return;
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
      return;
    }
    typename T::value_type inner{};
    decodeValue(v, inner, where);
    if (!error) field = std::move(inner);
  } else if constexpr (Record<T>) {
    if (!v.is_object()) return typeError(where, "object", v);
    Decoder d{v, std::nullopt};
    describe(d, field);
    if (d.error) error = d.error;
  } else if constexpr (requires { typename T::mapped_type; }) {
    if (!v.is_object()) return typeError(where, "object", v);
    for (auto it = v.begin(); it != v.end() && !error; ++it) {
      typename T::mapped_type val{};
      if (!it.value().is_null()) decodeValue(it.value(), val, where);
      field[it.key()] = std::move(val);
    }
  } else {
    if (!v.is_array()) return typeError(where, "array", v);
    field.clear();
    for (const auto& item : v) {
      typename T::value_type val{};
      if (!item.is_null()) decodeValue(item, val, where);
      if (error) return;
      field.push_back(std::move(val));
    }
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

// Decodes into `record`, keeping fields whose members are absent. Fails on a type mismatch.
template <class T>
[[nodiscard]] Status fromJson(const Json& value, T& record) {
  json_detail::Decoder d{value, std::nullopt};
  if constexpr (json_detail::Record<T>) {
    if (!value.is_object()) {
      if (value.is_null()) return {};
      d.typeError("", "object", value);
    } else {
      describe(d, record);
    }
  } else if (!value.is_null()) {
    d.decodeValue(value, record, "");
  }
  if (d.error) return fail(Error(ErrorKind::other, *d.error));
  return {};
}

// Parses text and decodes it into `record`.
template <class T>
[[nodiscard]] Status decodeJson(std::string_view text, T& record) {
  auto parsed = parseJson(text);
  if (!parsed) return fail(parsed.error());
  return fromJson(*parsed, record);
}

// Compact text, or indented by `indent` spaces per level; never throws on invalid UTF-8.
[[nodiscard]] std::string dumpJson(const Json& value, int indent = -1);

template <json_detail::Record T>
[[nodiscard]] std::string encodeJson(const T& record, int indent = -1) {
  return dumpJson(toJson(record), indent);
}

}  // namespace quorvane
