// The hand-off argument rule: the command line of a second start, one argument per NUL-separated
// piece of the input. The answer is empty or the id of the first "--jugar=" request whose id is
// valid, so a game id that could name a path or an address never reaches the launcher.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "app/handoff.h"
#include "check.h"
#include "records/ids.h"

namespace {

std::vector<std::string> split(std::string_view text) {
  std::vector<std::string> args;
  for (;;) {
    size_t nul = text.find('\0');
    args.emplace_back(text.substr(0, nul));
    if (nul == std::string_view::npos) return args;
    text.remove_prefix(nul + 1);
  }
}

// The first request with a valid id, worked out independently of the rule's own loop.
std::string firstValid(const std::vector<std::string>& args) {
  constexpr std::string_view prefix = "--jugar=";
  for (const std::string& arg : args) {
    if (arg.size() >= prefix.size() && arg.compare(0, prefix.size(), prefix) == 0 &&
        quorvane::validID(std::string_view(arg).substr(prefix.size())))
      return arg.substr(prefix.size());
  }
  return {};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto args = split(quorvane::fuzz::asText(data, size));
  const std::string wanted = quorvane::wantedIn(args);
  FUZZ_CHECK(wanted.empty() || quorvane::validID(wanted));
  FUZZ_CHECK(wanted == firstValid(args));
  return 0;
}
