// The window drag regions as the native window reads them from the page's style sheets (WebKitGTK
// drops the app-region property, so the page cannot read them back itself).
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "shell/drag_rules.h"
#include "shell/page_files.h"

namespace quorvane {
namespace {

using Regions = std::vector<std::pair<std::string, bool>>;

// Flattens the parsed rules into selector and flag pairs, keeping the order dragRules gives them,
// so a comparison of two Regions checks the order as well as the content.
Regions regionsOf(std::string_view css) {
  Regions out;
  for (const auto& rule : dragRules(css)) out.emplace_back(rule.selector, rule.drag);
  return out;
}

TEST(DragRules, ReadTheRegionsOfAStyleSheet) {
  struct Case {
    const char* name;
    const char* css;
    // In the order expected from dragRules, lowest specificity first: "#top .a" opens its sheet
    // but is listed last, after ".a" and ".a .b". Empty when no declaration in the sheet sets drag
    // or no-drag.
    Regions regions;
  };
  const Case cases[] = {
      {"both spellings, the last declaration wins",
       ".a { -webkit-app-region: drag; app-region: no-drag; }",
       {{".a", false}}},
      {"capitals and !important", ".a { color: red; APP-REGION: Drag !important }", {{".a", true}}},
      {"a selector list", ".a,\n.b > span { app-region: drag }", {{".a", true}, {".b > span", true}}},
      {"commas inside a selector",
       ":is(.a, .b) p, [data-x=\"1,2\"] { app-region: drag }",
       {{"[data-x=\"1,2\"]", true}, {":is(.a, .b) p", true}}},  // by specificity
      {"a commented-out rule", "/* .a { app-region: drag } */ .b { app-region: no-drag }", {{".b", false}}},
      {"a rule inside @media",
       "@media (min-width: 600px) { .a { app-region: drag } } .b { color: red }",
       {{".a", true}}},
      {"@import and @font-face around",
       "@import url(\"x.css\"); @font-face { font-family: X; src: url(x.woff2) }"
       " .a { app-region: drag }",
       {{".a", true}}},
      {"keyframes hold no rules", "@keyframes k { from { app-region: drag } } .a { opacity: 1 }", {}},
      {"other values", ".a { app-region: none } .b { app-region: }", {}},
      // Higher specificity comes later, whatever the source order, so that the last match wins.
      {"the cascade",
       "#top .a { app-region: no-drag } .a .b { app-region: drag } .a { app-region: drag }",
       {{".a", true}, {".a .b", true}, {"#top .a", false}}},
      {"a sheet cut short", ".a { app-region: drag", {{".a", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compares whole vectors, so a surplus, missing or misplaced rule fails the case too.
    EXPECT_EQ(regionsOf(c.css), c.regions);
  }
}

TEST(DragRules, ThePagesBarAndLoginStripDragAndTheBarsControlsDoNot) {
  const PageFile* style = findPageFile("/style.css");
  // Stops the test here, since style is dereferenced next.
  ASSERT_NE(style, nullptr);
  Regions regions = regionsOf(style->bytes);
  // Only these five must be present; further regions in the sheet are accepted, and their order is
  // not checked here. A button in the bar matches both ".bar" and ".bar button"; the second is
  // more specific, so its no-drag wins.
  for (const auto& expected : Regions{
           {".drag-strip", true}, {".bar", true}, {".bar button", false}, {".bar a", false}, {".bar .menu", false}}) {
    // The search matches selector and flag together, so a selector listed with the opposite flag
    // counts as missing.
    EXPECT_NE(std::find(regions.begin(), regions.end(), expected), regions.end()) << expected.first;
  }
}

}  // namespace
}  // namespace quorvane
