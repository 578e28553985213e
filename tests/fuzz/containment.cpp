// The containment check of manifest paths: `inside(folder, path)`. A path it accepts names a
// file strictly below the game folder, with nothing in it that the disk or another system would
// read differently from the launcher: no climbing out, no Windows separator or drive, no NUL that
// would cut the name short, no control character, and nothing in the launcher's state folder.
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "check.h"
#include "engine/files.h"

namespace {

namespace fs = std::filesystem;

void checkAccepted(const fs::path& folder, std::string_view manifestPath) {
  auto target = quorvane::inside(folder, manifestPath);
  if (!target) return;
  const fs::path rel = target->lexically_relative(folder);
  FUZZ_CHECK(!rel.empty() && rel != ".");
  FUZZ_CHECK(*rel.begin() != "..");
  for (unsigned char c : target->string()) {
    FUZZ_CHECK(c >= 0x20 && c != 0x7f);
    FUZZ_CHECK(c != '\\' && c != ':');
  }
  // The state folder is the launcher's own: no release file may stand where its record lies.
  std::string first = rel.begin()->string();
  for (char& c : first) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  FUZZ_CHECK(first != ".quorvane");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path = quorvane::fuzz::asText(data, size);
  // An absolute folder and a relative one, as a folder chosen in the dialog and a test's are.
  checkAccepted("/home/jugador/Juegos/Bruma", path);
  checkAccepted("Bruma", path);
  return 0;
}
