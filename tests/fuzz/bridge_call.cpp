// A bridge call as the page sends it: `{"method": M, "args": [...]}`. The body is read as both
// shells read it, the call goes through the bridge registry to methods that read their arguments
// with `textArg`, and the answer is written as the shells write it. No body may throw, and every
// answer is JSON that reads back.
#include <cstddef>
#include <cstdint>
#include <string>

#include "app/bridge.h"
#include "base/json.h"
#include "check.h"

namespace {

using quorvane::Bridge;
using quorvane::Json;
using quorvane::Result;

// Methods with the argument shapes of the bound ones: none, one text, two texts. Each answers
// what it read, so that the page's own text travels back through the answer's encoding.
Bridge makeBridge() {
  Bridge bridge;
  bridge.add("Start", [](const Json&) -> Result<Json> { return Json::object(); });
  bridge.add("Install", [](const Json& args) -> Result<Json> {
    auto id = quorvane::textArg(args, 0);
    if (!id) return std::unexpected(id.error());
    return Json(*id);
  });
  bridge.add("Login", [](const Json& args) -> Result<Json> {
    auto email = quorvane::textArg(args, 0);
    auto password = quorvane::textArg(args, 1);
    if (!email || !password) return std::unexpected(email ? password.error() : email.error());
    return Json::array({*email, *password});
  });
  return bridge;
}

// The answer body: {"result": R} or {"error": CODE}, as the web shell writes it.
std::string answer(const Bridge& bridge, const Json& body) {
  Json args = body.contains("args") ? body["args"] : Json::array();
  auto result = bridge.call(body["method"].get<std::string>(), args);
  Json out = Json::object();
  if (result)
    out["result"] = *result;
  else
    out["error"] = result.error().message();
  return quorvane::dumpJson(out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const Bridge bridge = makeBridge();
  auto body = quorvane::parseJson(quorvane::fuzz::asText(data, size));
  if (!body || !body->is_object() || !body->contains("method") || !(*body)["method"].is_string()) return 0;
  const std::string text = answer(bridge, *body);
  auto back = quorvane::parseJson(text);
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->contains("result") != back->contains("error"));
  return 0;
}
