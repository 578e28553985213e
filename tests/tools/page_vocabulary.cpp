// Writes the words the backend can send the page, from the backend's own tables, as JSON for the
// page tests (tests/page/vocabulary.test.js), which hold them against what the page draws:
//
//   page_vocabulary OUT.json
//
// {"statuses": [...], "closed": [...], "selfUpdate": [...], "codes": [...], "whilePlaying": [...],
//  "messages": {...}};
// "selfUpdate" leaves out the empty state (no update), for which the page draws nothing.
// "messages" holds, for each code of the command line's copy of the page's messages, its Spanish
// and the English the command line makes of it: the test holds both against what the page itself
// shows, so a table the build misread from the page's files fails there.
#include <cstdio>
#include <fstream>
#include <span>

#include "app/vocabulary.h"
#include "base/json.h"
#include "base/page_code.h"
#include "cli/messages.h"
#include "store/state.h"

using namespace quorvane;

namespace {

template <class E>
Json texts(std::span<const Word<E>> table) {
  Json list = Json::array();
  for (const Word<E>& row : table) {
    if (!row.text.empty()) list.push_back(std::string(row.text));
  }
  return list;
}

// Each message of the command line in both languages, as it prints them.
Json cliMessages() {
  Json messages = Json::object();
  for (const cli::PageError& row : cli::pageErrors()) {
    messages[std::string(row.code)] = {
        {"es", cli::errorMessage(row.code, cli::Language::spanish)},
        {"en", cli::errorMessage(row.code, cli::Language::english)},
    };
  }
  return messages;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("uso: page_vocabulary SALIDA.json\n", stderr);
    return 2;
  }
  Json out = Json::object();
  out["statuses"] = texts<GameStatus>(kGameStatuses);
  out["closed"] = texts<ClosedReason>(kClosedReasons);
  out["selfUpdate"] = texts<SelfUpdateState>(kSelfUpdateStates);
  out["codes"] = texts<PageCode>(kPageCodes);
  out["whilePlaying"] = texts<WhilePlaying>(kWhilePlaying);
  out["messages"] = cliMessages();
  std::ofstream file(argv[1], std::ios::binary | std::ios::trunc);
  file << out.dump(2) << "\n";
  file.close();
  if (!file) {
    std::fprintf(stderr, "page_vocabulary: no se puede escribir %s\n", argv[1]);
    return 1;
  }
  return 0;
}
