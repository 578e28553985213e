// Regular expressions for the tests' checks of printed text, compiled once in the support library:
// <regex> costs each file that includes it seconds of template instantiation.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quorvane::testing {

// The whole match and its groups ([0] the match, [1] the first group, ...).
using Groups = std::vector<std::string>;

// `pattern` (ECMAScript syntax) matching the whole of `text`.
[[nodiscard]] std::optional<Groups> matchWhole(std::string_view text, const std::string& pattern);
// The first place in `text` that `pattern` matches.
[[nodiscard]] std::optional<Groups> searchFirst(std::string_view text, const std::string& pattern);

}  // namespace quorvane::testing
