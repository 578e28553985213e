// The window drag regions that a page's style sheets declare. WebKitGTK drops the app-region
// property from the page's styles, so the page cannot read it from computed style: the build reads
// the rules here and hands them to the native window's bridge script (page_regions.cpp).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A style rule that marks window drag regions: one selector of its list, and whether the
// elements it matches move the window ("app-region: drag") or not ("no-drag"). `specificity` is
// the selector's (ids, classes, types), for the cascade among rules matching the same element.
struct DragRule {
  std::string selector;
  bool drag = false;
  int specificity[3] = {0, 0, 0};
};

// The drag rules of a style sheet, in the order of the cascade: for an element that several
// match, the last one wins. Reads "app-region" and "-webkit-app-region" (the last declaration of
// a rule counts); rules inside @media and @supports count whatever their condition, those of other
// at-rules (@font-face, @keyframes) are skipped.
[[nodiscard]] std::vector<DragRule> dragRules(std::string_view css);

// The rules as the bridge script takes them: a JSON list of [selector, drag] in cascade order,
// ASCII only, so that the text is also a valid JavaScript expression.
[[nodiscard]] std::string dragRulesScript(const std::vector<DragRule>& rules);

}  // namespace quorvane
