// The page bridge: a registry of named methods that the shells expose to the page.
//
// A method takes the page's JSON argument list and answers a JSON result (null for "nothing") or
// an error whose message is the error code the page shows. The shells run each call on a thread of
// their own; the registry itself is filled once, before the first call, and only read afterwards.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace quorvane {

class Bridge {
 public:
  using Method = std::function<Result<Json>(const Json& args)>;

  void add(const std::string& name, Method method);
  [[nodiscard]] bool has(const std::string& name) const { return methods_.contains(name); }
  [[nodiscard]] std::vector<std::string> names() const;

  // Runs a method. An unknown method or a malformed argument list fails with "server"; a method
  // never lets an exception through.
  [[nodiscard]] Result<Json> call(const std::string& name, const Json& args) const;

 private:
  std::map<std::string, Method> methods_;
};

// Reads argument `index` as text; fails with "server" when it is missing or not text.
[[nodiscard]] Result<std::string> textArg(const Json& args, size_t index);

}  // namespace quorvane
