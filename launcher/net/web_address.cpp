#include "net/web_address.h"

#include <algorithm>
#include <cstdint>
#include <vector>

#include "base/ascii.h"
#include "base/json.h"

namespace quorvane {

namespace {

constexpr char kHex[] = "0123456789ABCDEF";

bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = asciiLower(c);
  return c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
}

// Characters the browser drops or reads silently (tabs and newlines anywhere, spaces and controls
// at either end) and the backslash, which it reads as "/" in these schemes: an address holding
// one is refused rather than judged.
bool refusedAnywhere(unsigned char c) {
  return c <= 0x20 || c == 0x7F || c == '\\';
}

// The forbidden domain code points of the URL rules, as bytes.
bool forbiddenInHost(unsigned char c) {
  return c < 0x20 || c == 0x7F ||
         std::string_view(" #%/:<>?@[\\]^|").find(static_cast<char>(c)) != std::string_view::npos;
}

// The percent-encode sets of the URL rules beyond controls and non-ASCII bytes, which every set
// holds.
constexpr std::string_view kPathSet = " \"#<>?^`{}";
constexpr std::string_view kQuerySet = " \"#<>'";
constexpr std::string_view kFragmentSet = " \"<>`";

void appendEncoded(std::string& out, std::string_view text, std::string_view set) {
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7E || set.find(ch) != std::string_view::npos) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += ch;
    }
  }
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

std::vector<std::string_view> splitDots(std::string_view text) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (size_t dot; (dot = text.find('.', start)) != std::string_view::npos; start = dot + 1) {
    parts.push_back(text.substr(start, dot - start));
  }
  parts.push_back(text.substr(start));
  return parts;
}

// One part of an IPv4 address: decimal, octal after a leading "0", hexadecimal after "0x".
// Values are capped just past 32 bits: any larger one is refused the same way.
std::optional<uint64_t> ipv4Number(std::string_view part) {
  constexpr uint64_t kCap = uint64_t{1} << 33;
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && asciiLower(part[1]) == 'x') {
    part.remove_prefix(2);
    radix = 16;
  } else if (part.size() >= 2 && part[0] == '0') {
    part.remove_prefix(1);
    radix = 8;
  }
  uint64_t value = 0;
  for (char c : part) {
    int digit = hexValue(c);
    if (digit < 0 || digit >= radix) return std::nullopt;
    value = std::min(value * radix + digit, kCap);
  }
  return value;
}

// Whether the host is read as an IPv4 address: its last label (a trailing dot aside) is a number.
bool endsInNumber(std::string_view host) {
  auto parts = splitDots(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), isDigit)) return true;
  return ipv4Number(last).has_value();
}

// "0x7f.1" is 127.0.0.1 to the browser: the address it connects to, in dotted decimal.
std::optional<std::string> ipv4(std::string_view host) {
  auto parts = splitDots(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<uint64_t> numbers;
  for (std::string_view part : parts) {
    auto n = ipv4Number(part);
    if (!n) return std::nullopt;
    numbers.push_back(*n);
  }
  for (size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= uint64_t{1} << (8 * (5 - numbers.size()))) return std::nullopt;
  uint64_t address = numbers.back();
  for (size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xFF);
  }
  return out;
}

// The host as the browser resolves it: percent-decoded, lower case, an IPv4 address in dotted
// decimal. Hosts that need IDNA (non-ASCII, or "xn--" labels the browser decodes and checks) and
// IPv6 literals are refused.
std::optional<std::string> parseHost(std::string_view raw) {
  if (raw.empty() || raw.front() == '[') return std::nullopt;
  std::string host;
  for (char ch : percentDecode(raw)) {
    auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80 || forbiddenInHost(c)) return std::nullopt;
    host += asciiLower(ch);
  }
  if (host.empty()) return std::nullopt;
  for (std::string_view label : splitDots(host)) {
    if (label.starts_with("xn--")) return std::nullopt;
  }
  if (endsInNumber(host)) return ipv4(host);
  return host;
}

// The port in decimal, empty for none or the scheme's default; none when it is not a port.
std::optional<std::string> parsePort(std::string_view raw, std::string_view scheme) {
  if (raw.empty()) return std::string();
  uint32_t port = 0;
  for (char c : raw) {
    if (!isDigit(c)) return std::nullopt;
    port = port * 10 + static_cast<uint32_t>(c - '0');
    if (port > 65535) return std::nullopt;
  }
  if (port == (scheme == "https" ? 443U : 80U)) return std::string();
  return std::to_string(port);
}

bool singleDot(std::string_view s) {
  return s == "." || equalFold(s, "%2e");
}

bool doubleDot(std::string_view s) {
  return s == ".." || equalFold(s, ".%2e") || equalFold(s, "%2e.") || equalFold(s, "%2e%2e");
}

// The path after the host: segments percent-encoded, "." dropped and ".." removing the segment
// before it, never climbing above the root.
std::string parsePath(std::string_view raw) {
  if (raw.starts_with('/')) raw.remove_prefix(1);
  std::vector<std::string> segments;
  std::string buffer;
  for (size_t i = 0;; ++i) {
    bool end = i == raw.size();
    if (!end && raw[i] != '/') {
      appendEncoded(buffer, raw.substr(i, 1), kPathSet);
      continue;
    }
    if (doubleDot(buffer)) {
      if (!segments.empty()) segments.pop_back();
      if (end) segments.emplace_back();
    } else if (singleDot(buffer)) {
      if (end) segments.emplace_back();
    } else {
      segments.push_back(buffer);
    }
    buffer.clear();
    if (end) break;
  }
  std::string path;
  for (const std::string& segment : segments) path += "/" + segment;
  return path;
}

// The scheme in lower case and the rest after its ":"; none for a relative address.
std::optional<std::pair<std::string, std::string_view>> splitScheme(std::string_view text) {
  if (text.empty() || !isAlpha(text.front())) return std::nullopt;
  std::string scheme;
  size_t i = 0;
  for (; i < text.size() &&
         (isAlpha(text[i]) || isDigit(text[i]) || std::string_view("+-.").find(text[i]) != std::string_view::npos);
       ++i) {
    scheme += asciiLower(text[i]);
  }
  if (i == text.size() || text[i] != ':') return std::nullopt;
  return std::pair{std::move(scheme), text.substr(i + 1)};
}

}  // namespace

std::string WebAddress::href() const {
  std::string out = scheme + "://" + host;
  if (!port.empty()) out += ":" + port;
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

std::optional<WebAddress> parseWebAddress(std::string_view text) {
  // Text that is not UTF-8 cannot have come from the page, whose strings always are.
  if (validUtf8(text) != text) return std::nullopt;
  for (char c : text) {
    if (refusedAnywhere(static_cast<unsigned char>(c))) return std::nullopt;
  }
  auto split = splitScheme(text);
  if (!split || (split->first != "http" && split->first != "https")) return std::nullopt;
  WebAddress out;
  out.scheme = std::move(split->first);
  std::string_view rest = split->second;

  // These schemes always have a host: any number of slashes, none included, lead to it.
  rest.remove_prefix(std::min(rest.find_first_not_of('/'), rest.size()));
  size_t authorityEnd = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authorityEnd);
  rest.remove_prefix(authorityEnd);
  // User information: the browser takes the host from after the last "@"; none is judged here.
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  size_t colon = authority.find(':');
  auto host = parseHost(authority.substr(0, colon));
  auto port = colon == std::string_view::npos ? std::optional<std::string>("")
                                              : parsePort(authority.substr(colon + 1), out.scheme);
  if (!host || !port) return std::nullopt;
  out.host = std::move(*host);
  out.port = std::move(*port);

  size_t pathEnd = std::min(rest.find_first_of("?#"), rest.size());
  out.path = parsePath(rest.substr(0, pathEnd));
  rest.remove_prefix(pathEnd);
  if (rest.starts_with('?')) {
    size_t queryEnd = std::min(rest.find('#'), rest.size());
    out.query.emplace();
    appendEncoded(*out.query, rest.substr(1, queryEnd - 1), kQuerySet);
    rest.remove_prefix(queryEnd);
  }
  if (rest.starts_with('#')) {
    out.fragment.emplace();
    appendEncoded(*out.fragment, rest.substr(1), kFragmentSet);
  }
  return out;
}

}  // namespace quorvane
