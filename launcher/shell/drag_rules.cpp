#include "shell/drag_rules.h"

#include <algorithm>
#include <cctype>
#include <optional>

#include "base/json.h"

namespace quorvane {

namespace {

std::string_view trim(std::string_view s) {
  size_t begin = s.find_first_not_of(" \t\r\n\f");
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(" \t\r\n\f") - begin + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string withoutComments(std::string_view css) {
  std::string out;
  for (size_t i = 0; i < css.size();) {
    size_t open = css.find("/*", i);
    if (open == std::string_view::npos) {
      out.append(css.substr(i));
      break;
    }
    out.append(css.substr(i, open - i)).push_back(' ');
    size_t close = css.find("*/", open + 2);
    i = close == std::string_view::npos ? css.size() : close + 2;
  }
  return out;
}

// The closing brace of the block that opens at css[open], nested blocks counted; css.size() when
// the sheet ends first.
size_t blockClose(std::string_view css, size_t open) {
  int depth = 0;
  for (size_t i = open; i < css.size(); ++i) {
    if (css[i] == '{') ++depth;
    if (css[i] == '}' && --depth == 0) return i;
  }
  return css.size();
}

// What a rule's declarations make of its elements: drag (true), no-drag (false), or nothing.
std::optional<bool> regionOf(std::string_view declarations) {
  std::optional<bool> region;
  for (size_t start = 0; start < declarations.size();) {
    size_t end = std::min(declarations.find(';', start), declarations.size());
    std::string_view declaration = declarations.substr(start, end - start);
    start = end + 1;
    size_t colon = declaration.find(':');
    if (colon == std::string_view::npos) continue;
    std::string name = lower(trim(declaration.substr(0, colon)));
    std::string value = lower(trim(declaration.substr(colon + 1)));
    if (value.ends_with("!important")) value = std::string(trim(value.substr(0, value.size() - 10)));
    if (name != "app-region" && name != "-webkit-app-region") continue;
    if (value == "drag") region = true;
    if (value == "no-drag") region = false;
  }
  return region;
}

// The selectors of a list: split at the commas that stand outside brackets and parentheses.
std::vector<std::string> selectorsOf(std::string_view list) {
  std::vector<std::string> out;
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i <= list.size(); ++i) {
    char c = i < list.size() ? list[i] : ',';
    if (c == '(' || c == '[') ++depth;
    if (c == ')' || c == ']') --depth;
    if (c != ',' || depth > 0) continue;
    if (auto one = trim(list.substr(start, i - start)); !one.empty()) out.emplace_back(one);
    start = i + 1;
  }
  return out;
}

bool nameChar(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || static_cast<unsigned char>(c) >= 0x80;
}

size_t skipName(std::string_view s, size_t i) {
  while (i < s.size() && (nameChar(s[i]) || s[i] == '\\')) i += s[i] == '\\' ? 2 : 1;
  return std::min(i, s.size());
}

size_t skipParentheses(std::string_view s, size_t open) {
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') ++depth;
    if (s[i] == ')' && --depth == 0) return i + 1;
  }
  return s.size();
}

// Selector specificity: ids; classes, attributes and pseudo-classes; types and pseudo-elements.
// The arguments of functional pseudo-classes are not counted, and :where() counts nothing: near
// enough for the page's own sheets, which use neither for their regions.
void countSpecificity(std::string_view sel, int (&out)[3]) {
  for (size_t i = 0; i < sel.size();) {
    char c = sel[i];
    if (c == '#' || c == '.') {
      ++out[c == '#' ? 0 : 1];
      i = skipName(sel, i + 1);
    } else if (c == '[') {
      ++out[1];
      size_t close = sel.find(']', i);
      i = close == std::string_view::npos ? sel.size() : close + 1;
    } else if (c == ':') {
      bool element = i + 1 < sel.size() && sel[i + 1] == ':';
      size_t start = i + (element ? 2 : 1);
      i = skipName(sel, start);
      std::string name = lower(sel.substr(start, i - start));
      if (element || name == "before" || name == "after" || name == "first-line" || name == "first-letter") {
        ++out[2];
      } else if (name != "where") {
        ++out[1];
      }
      if (i < sel.size() && sel[i] == '(') i = skipParentheses(sel, i);
    } else if (nameChar(c) && !std::isdigit(static_cast<unsigned char>(c))) {
      ++out[2];
      i = skipName(sel, i);
    } else {
      ++i;  // combinators, '*', white space
    }
  }
}

void collectDragRules(std::string_view css, std::vector<DragRule>& out) {
  for (size_t i = 0; i < css.size();) {
    size_t open = css.find_first_of("{;}", i);
    if (open == std::string_view::npos) break;
    std::string_view prelude = trim(css.substr(i, open - i));
    if (css[open] != '{') {
      i = open + 1;  // a statement such as @import, or a stray brace
      continue;
    }
    size_t close = blockClose(css, open);
    std::string_view body = css.substr(open + 1, close - open - 1);
    i = close + 1;
    if (prelude.starts_with('@')) {
      std::string name = lower(prelude.substr(1, skipName(prelude, 1) - 1));
      // Conditional groups hold ordinary rules; the rest (@font-face, @keyframes, @page) none.
      if (name == "media" || name == "supports" || name == "layer" || name == "container") collectDragRules(body, out);
      continue;
    }
    std::optional<bool> region = regionOf(body);
    if (!region) continue;
    for (auto& selector : selectorsOf(prelude)) {
      DragRule rule{std::move(selector), *region};
      countSpecificity(rule.selector, rule.specificity);
      out.push_back(std::move(rule));
    }
  }
}

}  // namespace

std::vector<DragRule> dragRules(std::string_view css) {
  std::vector<DragRule> rules;
  collectDragRules(withoutComments(css), rules);
  // The cascade: higher specificity wins, then the later rule.
  std::stable_sort(rules.begin(), rules.end(), [](const DragRule& a, const DragRule& b) {
    return std::lexicographical_compare(a.specificity, a.specificity + 3, b.specificity, b.specificity + 3);
  });
  return rules;
}

std::string dragRulesScript(const std::vector<DragRule>& rules) {
  Json list = Json::array();
  for (const auto& r : rules) list.push_back(Json::array({r.selector, r.drag}));
  return list.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace quorvane
