// OpenWeb's host rule: the page may open an address in the browser only on the service's own
// sites. The input is the service's base address, a line break, and the address the page asks
// for (without a line break the base is the product's). The rule is driven through a small
// application object whose shell records what it is asked to open.
//
// The browser reads what it is given again: an address that is opened must, read afresh the
// browser's way, be the same address, http or https, on the service's host or a name under it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"
#include "app/shell.h"
#include "check.h"
#include "net/server.h"
#include "net/web_address.h"
#include "platform/platform.h"

namespace {

using quorvane::Json;

class OpenedShell final : public quorvane::Shell {
 public:
  void emit(const std::string&, const Json&) override {}
  std::string ask(const std::string&, const std::string&, const std::vector<std::string>&) override { return {}; }
  std::optional<std::string> chooseFolder(const std::string&, const std::string&) override { return std::nullopt; }
  void openUrl(const std::string& url) override { opened.push_back(url); }
  void showWindow() override {}
  void quit() override {}

  std::vector<std::string> opened;
};

std::string siteHost(const std::string& base) {
  auto address = quorvane::parseWebAddress(base);
  if (!address) return {};
  std::string host = address->host;
  if (host.starts_with("www.")) host.erase(0, 4);
  return host;
}

void checkOpened(const std::string& base, const std::string& opened) {
  const std::string site = siteHost(base);
  FUZZ_CHECK(!site.empty());
  // Read again as the browser reads it: the same address, on the service's host or under it.
  auto again = quorvane::parseWebAddress(opened);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(again->href() == opened);
  FUZZ_CHECK(again->scheme == "https" || again->scheme == "http");
  FUZZ_CHECK(again->host == site || again->host.ends_with("." + site));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quorvane::MemoryCredentialStore credentials;
  std::string_view input = quorvane::fuzz::asText(data, size);
  std::string base = "https://quorvane.com";
  if (size_t newline = input.find('\n'); newline != std::string_view::npos) {
    base = std::string(input.substr(0, newline));
    input.remove_prefix(newline + 1);
  }
  // The rule must hold whatever the base, but it is the configuration's, never the page's.
  if (base.find('\0') != std::string::npos) return 0;

  OpenedShell shell;
  auto server = std::make_shared<quorvane::Server>(base);
  {
    quorvane::App app(server, quorvane::Settings{}, credentials);
    app.attach(quorvane::Context::background(), &shell);
    app.OpenWeb(std::string(input));
  }
  FUZZ_CHECK(shell.opened.size() <= 1);
  for (const std::string& url : shell.opened) checkOpened(server->base(), url);
  return 0;
}
