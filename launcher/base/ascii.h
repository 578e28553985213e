// ASCII letter case, for the names and words that protocols and formats compare without it
// (JSON member names the decoders also accept in another case, URL schemes, hosts and escapes).
// Only A-Z and a-z fold: locale rules and other scripts never apply to these texts.
#pragma once

#include <cstddef>
#include <string_view>

namespace quorvane {

[[nodiscard]] constexpr char asciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}

// Whether `a` and `b` are equal without regard to ASCII letter case.
[[nodiscard]] constexpr bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace quorvane
