// The parts of the HTTP client that do not depend on the system's HTTP library.
#include "net/http_common.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "net/http.h"

namespace quorvane::http {

namespace detail {

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string headerNamed(const Headers& headers, std::string_view name) {
  const std::string want = lower(name);
  for (const auto& [k, v] : headers) {
    if (k == want) return v;
  }
  return {};
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string portOrDefault(std::string_view scheme, const std::string& port) {
  if (!port.empty()) return port;
  return scheme == "https" ? "443" : "80";
}

std::string originOf(const std::string& url) {
  auto u = parseUrl(url);
  if (!u) return {};
  return u->scheme + "://" + u->host + ":" + portOrDefault(u->scheme, u->port);
}

bool isDevHost(std::string_view host) {
  static constexpr std::string_view kDevSuffix = ".localhost";
  return host.size() > kDevSuffix.size() && lower(host.substr(host.size() - kDevSuffix.size())) == kDevSuffix;
}

namespace {
std::mutex authorityMu;
std::string& testAuthority() {
  static std::string pem;
  return pem;
}
}  // namespace

std::string currentTestAuthority() {
  std::lock_guard l(authorityMu);
  return testAuthority();
}

}  // namespace detail

namespace {

std::string getenvOr(const char* upper, const char* lowerName) {
  for (const char* name : {upper, lowerName}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
// RFC 3986 unreserved characters: the only ones a path segment keeps as they are.
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// Bytes that one reader of an address would skip or take as a separator and another would not
// (a space, a control character, a backslash): an address holding one is refused, so that what
// was checked is what every client opens.
bool ambiguous(std::string_view s) {
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return true;
  }
  return false;
}

// A host as written: a bracketed IPv6 literal, or a name of letters, digits, "-", "_" and "."
// (bytes past ASCII are kept for international names, which the system converts).
bool validHost(std::string_view h) {
  if (h.empty()) return false;
  if (h.front() == '[') {
    if (h.size() < 3 || h.back() != ']') return false;
    for (char c : h.substr(1, h.size() - 2)) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) return false;
    }
    return true;
  }
  for (unsigned char c : h) {
    if (!(c >= 0x80 || isAlpha(static_cast<char>(c)) || isDigit(static_cast<char>(c)) || c == '-' || c == '_' ||
          c == '.')) {
      return false;
    }
  }
  return true;
}

bool validPort(std::string_view p) {
  if (p.empty() || p.size() > 5) return p.empty();
  for (char c : p) {
    if (!isDigit(c)) return false;
  }
  return std::stoi(std::string(p)) <= 65535;
}

}  // namespace

Proxies proxiesFromEnvironment() {
  return {getenvOr("HTTP_PROXY", "http_proxy"), getenvOr("HTTPS_PROXY", "https_proxy"),
          getenvOr("NO_PROXY", "no_proxy")};
}

// RFC 3986's generic form, "scheme://[userinfo@]host[:port][/path][?query][#fragment]", with
// only what decides where a request goes taken apart.
std::optional<Url> parseUrl(const std::string& url) {
  if (ambiguous(url)) return std::nullopt;
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0 || !isAlpha(url[0])) return std::nullopt;
  for (char c : std::string_view(url).substr(0, colon)) {
    if (!(isAlpha(c) || isDigit(c) || c == '+' || c == '-' || c == '.')) return std::nullopt;
  }
  Url out;
  out.scheme = detail::lower(url.substr(0, colon));
  size_t start = colon + 3;
  size_t end = url.find_first_of("/?#", start);
  if (end == std::string::npos) end = url.size();
  std::string_view authority = std::string_view(url).substr(start, end - start);
  std::string_view userinfo;
  // "@" ends the user information; a second one makes the host a matter of which reader asks.
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    if (authority.find('@', at + 1) != std::string_view::npos) return std::nullopt;
    userinfo = authority.substr(0, at + 1);
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 literal's colons are its own; the port's colon comes after its "]".
  size_t hostEnd = authority.starts_with('[') ? authority.find(']') : 0;
  size_t portColon = hostEnd == std::string_view::npos ? hostEnd : authority.find(':', hostEnd);
  if (portColon != std::string_view::npos) {
    host = authority.substr(0, portColon);
    port = authority.substr(portColon + 1);
  }
  if (!validHost(host) || !validPort(port)) return std::nullopt;
  out.host = std::string(host);
  // Written as a number, "0080" as "80", so that one port never reads as two.
  out.port = port.empty() ? std::string() : std::to_string(std::stoi(std::string(port)));
  std::string rest = url.substr(end);
  if (rest.empty() || rest.front() != '/') rest.insert(0, "/");
  out.full = out.scheme + "://" + std::string(userinfo) + out.host + (out.port.empty() ? "" : ":" + out.port) + rest;
  return out;
}

std::string escapeSegment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (isUnreserved(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

// One copy for both forms: it only reads through `read`.
Status Response::readAll(size_t limit, std::string& out) {
  constexpr size_t kPiece = 256 * 1024;
  while (out.size() < limit) {
    size_t before = out.size();
    size_t want = std::min(kPiece, limit - before);
    out.resize(before + want);
    auto n = read(out.data() + before, want);
    out.resize(before + (n ? *n : 0));
    if (!n) return fail(n.error());
    if (*n == 0) break;
  }
  return {};
}

TrustedAuthorityForTests::TrustedAuthorityForTests(std::string pem) {
  std::lock_guard l(detail::authorityMu);
  previous_ = std::exchange(detail::testAuthority(), std::move(pem));
}

TrustedAuthorityForTests::~TrustedAuthorityForTests() {
  std::lock_guard l(detail::authorityMu);
  detail::testAuthority() = std::move(previous_);
}

}  // namespace quorvane::http
