// A bridge call as the page sends it: `{"method": M, "args": [...]}`, any text at all. The body
// goes through Bridge::call, as both shells hand it over, to methods bound by their signature with
// the argument shapes of the bound ones (none, one text, two texts, a method that cannot fail).
// No body may throw, and every reply is JSON that reads back with exactly one of result or error.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "app/bridge.h"
#include "base/json.h"
#include "check.h"

namespace {

using quorvane::Bridge;
using quorvane::Json;
using quorvane::Result;

// Each answers what it read, so that the page's own text travels back through the reply's encoding.
struct Methods {
  Json Start() { return Json::object(); }
  Result<std::string> Install(const std::string& id) { return id; }
  Result<std::vector<std::string>> Login(const std::string& email, const std::string& password) {
    return std::vector<std::string>{email, password};
  }
  void Pause(const std::string&) {}
};

Bridge makeBridge(Methods& methods) {
  Bridge bridge;
  bridge.add("Start", methods, &Methods::Start);
  bridge.add("Install", methods, &Methods::Install);
  bridge.add("Login", methods, &Methods::Login);
  bridge.add("Pause", methods, &Methods::Pause);
  return bridge;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Methods methods;
  static const Bridge bridge = makeBridge(methods);
  const Bridge::Reply reply = bridge.call(quorvane::fuzz::asText(data, size));
  auto back = quorvane::parseJson(quorvane::dumpJson(reply.body));
  FUZZ_CHECK(back.has_value());
  FUZZ_CHECK(back->contains("result") != back->contains("error"));
  return 0;
}
