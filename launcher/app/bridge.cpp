/*
 * Dispatches the page's calls by name and turns each outcome into JSON. The overload of call that
 * takes a body parses it and passes the method name and arguments to the other overload, which
 * runs the registered function; the outcome is then wrapped under "result" or "error".
 */
#include "app/bridge.h"

#include <exception>

#include "app/app.h"
#include "base/log.h"

namespace quorvane {

Error badRequest() {
  return Error::coded(PageCode::server);
}

void Bridge::add(const std::string& name, Method method) {
  // Adding a name a second time replaces the earlier method.
  methods_[name] = std::move(method);
}

std::vector<std::string> Bridge::names() const {
  std::vector<std::string> out;
  // The map keeps its keys ordered, so the names come out sorted.
  for (const auto& [name, _] : methods_) out.push_back(name);
  return out;
}

Result<Json> Bridge::call(const std::string& name, const Json& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    logf("puente: método desconocido %s", name.c_str());
    return fail(badRequest());
  }
  if (!args.is_array()) return fail(badRequest());
  // No exception may cross into a shell's thread: a bug in a method becomes "server".
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    logf("puente: %s: %s", name.c_str(), e.what());
    return fail(badRequest());
  }
}

Json Bridge::failed(const Error& err) {
  Json body = Json::object();
  body["error"] = App::errorCode(err);
  return body;
}

Bridge::Reply Bridge::call(std::string_view body) const {
  auto request = parseJson(body);
  // The order matters: is_object has to hold before the member lookups.
  if (!request || !request->is_object() || !request->contains("method") || !(*request)["method"].is_string()) {
    return {failed(badRequest()), Request::malformed};
  }
  // Moved, not copied: copying a value recurses once per level of its nesting.
  Json args = request->contains("args") ? std::move((*request)["args"]) : Json::array();
  auto result = call((*request)["method"].get<std::string>(), args);
  // The request stays wellFormed here, even for an unknown method or `args` that is no list.
  if (!result) return {failed(result.error())};
  Json reply = Json::object();
  reply["result"] = std::move(*result);
  return {std::move(reply)};
}

}  // namespace quorvane
