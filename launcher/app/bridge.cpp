#include "app/bridge.h"

#include <exception>

#include "base/log.h"

namespace quorvane {

namespace {
Error serverError() {
  return {ErrorKind::other, "server"};
}
}  // namespace

void Bridge::add(const std::string& name, Method method) {
  methods_[name] = std::move(method);
}

std::vector<std::string> Bridge::names() const {
  std::vector<std::string> out;
  for (const auto& [name, _] : methods_) out.push_back(name);
  return out;
}

Result<Json> Bridge::call(const std::string& name, const Json& args) const {
  auto it = methods_.find(name);
  if (it == methods_.end()) {
    logf("puente: método desconocido %s", name.c_str());
    return fail(serverError());
  }
  if (!args.is_array()) return fail(serverError());
  // No exception may cross into a shell's thread: a bug in a method becomes "server".
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    logf("puente: %s: %s", name.c_str(), e.what());
    return fail(serverError());
  }
}

Result<std::string> textArg(const Json& args, size_t index) {
  if (!args.is_array() || index >= args.size() || !args[index].is_string()) return fail(serverError());
  return args[index].get<std::string>();
}

}  // namespace quorvane
