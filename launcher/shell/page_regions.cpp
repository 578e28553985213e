// Writes the drag regions that the page's style sheets declare, as the native window's bridge
// script takes them (dragRulesScript), for the build to put into that script.
//   page-regions OUT STYLE.css...
// The sheets count in the order given, as one sheet, each ended by a line break.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "shell/drag_rules.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: page-regions OUT STYLE.css...\n", stderr);
    return 2;
  }
  std::string css;
  for (int i = 2; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    if (!in) {
      std::fprintf(stderr, "page-regions: cannot read %s\n", argv[i]);
      return 1;
    }
    std::ostringstream text;
    text << in.rdbuf();
    css.append(text.str()).append("\n");
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << quorvane::dragRulesScript(quorvane::dragRules(css));
  out.close();
  if (!out) {
    std::fprintf(stderr, "page-regions: cannot write %s\n", argv[1]);
    return 1;
  }
  return 0;
}
