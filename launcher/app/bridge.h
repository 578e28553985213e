// The page bridge: a registry of named methods that the shells expose to the page.
//
// A method is registered by its signature, `bridge.add("Install", app, &App::Install)`: its
// arguments are decoded from the page's JSON argument list by their types (base/json.h's rules)
// and its result encoded the same way. What it may answer:
//   - `void`: always null. Such a method cannot fail, so a missing or wrongly typed argument
//     answers null without calling it (the page never waits on the outcome of a "show" or a
//     "pause");
//   - `Status`: null, or its error;
//   - `Result<T>`: T as JSON, or its error;
//   - any other T: T as JSON.
// For every method that can fail, a missing or wrongly typed argument fails with "server";
// arguments past the last one are ignored.
//
// The shells run each call on a thread of their own; the registry itself is filled once, before
// the first call, and only read afterwards.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvane {

// A bridge request that is not `{"method": text, "args": list}`, and the arguments that a
// method cannot read: both fail with the page's code "server".
[[nodiscard]] Error badRequest();

namespace bridge_detail {

template <class T>
inline constexpr bool kCanFail = false;
template <class T>
inline constexpr bool kCanFail<Result<T>> = true;  // Status too

// Argument `index` of the list as a T. A missing or null argument is an error as well: the
// record rule that null leaves a zero value is for members, and a call with a hole in its
// arguments is a fault of the caller.
template <class T>
[[nodiscard]] Result<T> argument(const Json& args, size_t index) {
  if (index >= args.size() || args[index].is_null()) return fail(badRequest());
  T value{};
  if (auto decoded = fromJson(args[index], value); !decoded) return fail(badRequest());
  return value;
}

// The decoded arguments, or the error of the first that could not be read.
template <class... A, size_t... I>
[[nodiscard]] Result<std::tuple<A...>> arguments(const Json& args, std::index_sequence<I...>) {
  std::tuple<Result<A>...> each{argument<A>(args, I)...};
  std::optional<Error> bad;
  [[maybe_unused]] auto check = [&bad](const auto& one) {
    if (!bad && !one) bad = one.error();
  };
  (check(std::get<I>(each)), ...);
  if (bad) return fail(std::move(*bad));
  return std::tuple<A...>{std::move(*std::get<I>(each))...};
}

// A value as the reply's result: a record, text, a number, a list, a map or JSON itself.
template <class T>
[[nodiscard]] Json value(T&& v) {
  if constexpr (std::is_same_v<std::remove_cvref_t<T>, Json>)
    return std::forward<T>(v);
  else
    return json_detail::encodeValue(v);
}

template <class T>
[[nodiscard]] Result<Json> encode(T&& result) {
  using R = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<R, Status>) {
    if (!result) return fail(result.error());
    return Json(nullptr);
  } else if constexpr (kCanFail<R>) {
    if (!result) return fail(result.error());
    return value(std::move(*result));
  } else {
    return value(std::forward<T>(result));
  }
}

// Calls `method(A...) -> R` with the arguments read from `args`.
template <class R, class... A, class F>
[[nodiscard]] Result<Json> invoke(const F& method, const Json& args) {
  auto decoded = arguments<std::remove_cvref_t<A>...>(args, std::index_sequence_for<A...>{});
  if constexpr (std::is_void_v<R>) {
    if (decoded) std::apply(method, std::move(*decoded));
    return Json(nullptr);
  } else {
    if (!decoded) return fail(decoded.error());
    return encode(std::apply(method, std::move(*decoded)));
  }
}

}  // namespace bridge_detail

class Bridge {
 public:
  using Method = std::function<Result<Json>(const Json& args)>;

  // Binds `method` of `self`, which outlives the bridge, by its signature (see above).
  template <class Self, class R, class... A>
  void add(const std::string& name, Self& self, R (Self::*method)(A...)) {
    add(name, [&self, method](const Json& args) {
      return bridge_detail::invoke<R, A...>([&](auto&&... a) -> R { return (self.*method)(std::move(a)...); }, args);
    });
  }
  template <class Self, class R, class... A>
  void add(const std::string& name, const Self& self, R (Self::*method)(A...) const) {
    add(name, [&self, method](const Json& args) {
      return bridge_detail::invoke<R, A...>([&](auto&&... a) -> R { return (self.*method)(std::move(a)...); }, args);
    });
  }
  void add(const std::string& name, Method method);

  [[nodiscard]] bool has(const std::string& name) const { return methods_.contains(name); }
  [[nodiscard]] std::vector<std::string> names() const;

  // Runs a method. An unknown method or an argument list that is not a list fails with "server";
  // a method never lets an exception through.
  [[nodiscard]] Result<Json> call(const std::string& name, const Json& args) const;

  // What a request body of the page comes to.
  enum class Request { wellFormed, malformed };
  struct Reply {
    Json body;  // {"result": R} or {"error": CODE}
    Request request = Request::wellFormed;
  };
  // Answers a request body `{"method": M, "args": [...]}` (no "args": none) with the reply body
  // the page reads. A failure answers its page code (App::errorCode); a body that is not such a
  // request answers "server" and says so, for a shell that answers it otherwise.
  [[nodiscard]] Reply call(std::string_view body) const;
  // The reply body of a call that failed before or without a method: {"error": CODE}.
  [[nodiscard]] static Json failed(const Error& err);

 private:
  std::map<std::string, Method> methods_;
};

}  // namespace quorvane
