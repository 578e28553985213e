// Web addresses read the way the browser that opens them reads them (the WHATWG URL rules), for
// deciding which site an address leads to before it is handed to the system browser.
//
// libcurl, which sends the launcher's own requests, reads some addresses differently from a
// browser: with "http://evil.test\@quorvane.com/" it takes quorvane.com for the host, a browser
// takes evil.test. A decision about where the browser goes must therefore be made with the
// browser's rules, and the browser must then get the address exactly as it was judged.
//
// Only absolute "http" and "https" addresses are read. What the rules would read in ways easy to
// misjudge is refused instead: user information ("@" before the host), backslashes, spaces and
// control characters anywhere (the browser drops or reads them silently), hosts that are not
// ASCII once percent-decoded and labels in the "xn--" form (both need IDNA, which this reader
// does not carry), and IPv6 literals (never one of the service's names).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace quorvane {

struct WebAddress {
  std::string scheme;  // "http" or "https"
  std::string host;    // lower case, percent-decoded; an IPv4 address in dotted decimal
  std::string port;    // decimal; empty for none or the scheme's default
  std::string path;    // begins with "/"; dot segments resolved
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  // The whole address written back from its parts, as the browser serialises it.
  [[nodiscard]] std::string href() const;
};

// Reads an absolute http or https address; none when it does not parse or is refused above.
[[nodiscard]] std::optional<WebAddress> parseWebAddress(std::string_view text);

}  // namespace quorvane
