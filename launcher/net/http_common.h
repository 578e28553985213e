// What both forms of the HTTP client share (libcurl on Linux, WinHTTP on Windows): text helpers,
// reason phrases, origins and the authority that tests put in place of the system's. Only the
// net layer includes this; callers see http.h.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quorvane::http::detail {

[[nodiscard]] std::string lower(std::string_view s);
// The first value of `name` (any letter case) among an answer's headers, kept with their names in
// lower case; empty when there is none.
using Headers = std::vector<std::pair<std::string, std::string>>;
[[nodiscard]] std::string headerNamed(const Headers& headers, std::string_view name);
// Without the spaces, tabs and line ends around it.
[[nodiscard]] std::string_view trim(std::string_view s);

// "scheme://host:port", the port always written; empty for an address that does not parse.
[[nodiscard]] std::string originOf(const std::string& url);

// The port the address names, else the scheme's default.
[[nodiscard]] std::string portOrDefault(std::string_view scheme, const std::string& port);

// True for names under ".localhost": development servers, always on the loopback (RFC 6761).
[[nodiscard]] bool isDevHost(std::string_view host);

// The PEM text of the authority a test trusts in place of the system's; empty in the product.
[[nodiscard]] std::string currentTestAuthority();

}  // namespace quorvane::http::detail
