/*
 * Runs a regular expression over a string view and hands the match back as owned strings, so the
 * result outlives the text.
 */
#include "support/pattern.h"

#include <regex>

namespace quorvane::testing {
namespace {

Groups groupsOf(const std::match_results<std::string_view::const_iterator>& m) {
  Groups groups;
  // A group that took no part becomes an empty string, which keeps the indexes in step with the
  // pattern: "(a)|(b)" on "b" gives "b", "", "b".
  for (const auto& group : m) groups.emplace_back(group.str());
  return groups;
}

}  // namespace

std::optional<Groups> matchWhole(std::string_view text, const std::string& pattern) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_match(text.begin(), text.end(), m, std::regex(pattern))) return std::nullopt;
  return groupsOf(m);
}

std::optional<Groups> searchFirst(std::string_view text, const std::string& pattern) {
  std::match_results<std::string_view::const_iterator> m;
  if (!std::regex_search(text.begin(), text.end(), m, std::regex(pattern))) return std::nullopt;
  return groupsOf(m);
}

}  // namespace quorvane::testing
