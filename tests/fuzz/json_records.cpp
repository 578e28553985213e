// The JSON records the launcher reads from the service and from its own files: a manifest, an
// install record (estado.json) and the settings (ajustes.json). Whatever the text, decoding either
// fails with an error or yields a record that writes out and reads back to the same text.
//
// One program per record (QUORVANE_FUZZ_RECORD picks it), so that each has its own corpus.
#include <cstddef>
#include <cstdint>
#include <string>
#include <type_traits>

#include "base/json.h"
#include "check.h"
#include "records/records.h"
#include "store/state.h"

namespace {

using quorvane::decodeJson;
using quorvane::fuzz::asText;

// Each record as the launcher writes it: its files through their own writers.
template <class Record>
std::string encode(const Record& record) {
  if constexpr (std::is_same_v<Record, quorvane::Installed>)
    return quorvane::encodeInstalled(record);
  else if constexpr (std::is_same_v<Record, quorvane::Settings>)
    return quorvane::encodeSettings(record);
  else
    return quorvane::encodeJson(record);
}

template <class Record>
void roundTrip(std::string_view text) {
  Record first;
  if (!decodeJson(text, first)) return;
  // What the launcher writes must read back as the same record: a saved install record or
  // settings file that no longer decodes loses the player's games.
  const std::string written = encode(first);
  Record second;
  FUZZ_CHECK(decodeJson(written, second).has_value());
  FUZZ_CHECK(encode(second) == written);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  roundTrip<QUORVANE_FUZZ_RECORD>(asText(data, size));
  return 0;
}
