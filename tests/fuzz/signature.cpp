// The release signature: the canonical text a signature covers and the check that accepts a
// manifest. The input is a manifest's JSON, checked for its own game against the build's keys.
//
// The canonical text must keep every field apart (no field may add a line or a field break of
// its own), and an accepted manifest must be for the game asked and this platform.
#include "records/signature.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/json.h"
#include "check.h"
#include "records/records.h"

namespace {

using quorvane::Manifest;

size_t count(const std::string& text, char c) {
  return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

void checkText(const Manifest& m) {
  const std::string text = quorvane::signedText(m);
  // One line for the header, the release and the notes, then one per file; tabs only between
  // the fields of a line (four on the release line, four on each file's line).
  FUZZ_CHECK(count(text, '\n') == 3 + m.Files.size());
  FUZZ_CHECK(count(text, '\t') == 3 + 4 * m.Files.size());
  FUZZ_CHECK(text.ends_with('\n'));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Manifest m;
  if (!quorvane::decodeJson(quorvane::fuzz::asText(data, size), m)) return 0;
  checkText(m);
  if (quorvane::checkSigned(m, m.GameID)) {
    FUZZ_CHECK(m.Platform == quorvane::kPlatform);
    // Signed for one game, never for another.
    FUZZ_CHECK(!quorvane::checkSigned(m, m.GameID + "x"));
  }
  // Keys in the build's form that are not keys are skipped, never read past their end.
  const std::vector<std::string> keys = {"", "zz", m.Signature, std::string(64, 'g'), m.GameID};
  FUZZ_CHECK(!quorvane::checkSignedWith(m, m.GameID, keys));
  return 0;
}
