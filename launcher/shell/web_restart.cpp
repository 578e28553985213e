/*
 * Turns a shell's address, token and optional sign-in into one JSON text, as WebShell::restartWith
 * needs, and parses such text back. Writing checks nothing; reading checks every field and yields
 * a whole CarriedShell or none.
 */
#include "shell/web_restart.h"

#include <algorithm>

#include "base/json.h"
#include "base/log.h"
#include "platform/platform.h"
#include "shell/web_shell.h"
#include "shell/web_system.h"

namespace quorvane {

namespace {

// Lowercase only: 64 characters with one "A" among them fail.
bool tokenShaped(const std::string& token) {
  return token.size() == 64 &&
         std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

std::pair<std::string, std::string> carriedVariable(const CarriedShell& carried) {
  Json text = Json::object();
  text["listen"] = carried.listen;
  text["token"] = carried.token;
  if (carried.session) text["session"] = *carried.session;
  // Escapes non-ASCII characters and replaces invalid UTF-8, where the default handler would
  // throw.
  return {kCarriedShellVariable, text.dump(-1, ' ', true, Json::error_handler_t::replace)};
}

std::optional<CarriedShell> readCarried(std::string_view text) {
  auto read = parseJson(text);
  if (!read || !read->is_object()) return std::nullopt;
  const Json& j = *read;
  if (!j.contains("listen") || !j["listen"].is_string() || !j.contains("token") || !j["token"].is_string()) {
    return std::nullopt;
  }
  CarriedShell carried{j["listen"].get<std::string>(), j["token"].get<std::string>(), std::nullopt};
  // parseListen only validates here; the text is kept as given, and bindCarried parses it again.
  if (!parseListen(carried.listen) || !tokenShaped(carried.token)) return std::nullopt;
  // A missing session is fine, but a bad one voids the address and token too.
  if (j.contains("session")) {
    if (!j["session"].is_string()) return std::nullopt;
    carried.session = j["session"].get<std::string>();
    if (carried.session->empty() || checkSecretSize(*carried.session)) return std::nullopt;
  }
  return carried;
}

std::optional<CarriedShell> takeCarriedShell() {
  auto text = takeEnvironmentVariable(kCarriedShellVariable);
  if (!text) return std::nullopt;
  auto carried = readCarried(*text);
  if (!carried) logf("web: el relevo del launcher anterior no es válido; se empieza de nuevo");
  return carried;
}

}  // namespace quorvane
