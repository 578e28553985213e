// The art route's path rule: which request paths name a cached picture. An accepted path names
// exactly "/art/<valid id>/<file of the table>" once cleaned, so the route can reach neither
// another address of the service nor a file outside its cache. The cleaning itself always gives
// a rooted path without empty, "." or ".." names, and cleaning it again changes nothing.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/art.h"
#include "base/slash_path.h"
#include "check.h"
#include "records/ids.h"

namespace {

using quorvane::AboveStart;

void checkClean(std::string_view path) {
  const std::string clean = quorvane::cleanUrlPath(path);
  FUZZ_CHECK(clean.starts_with('/'));
  FUZZ_CHECK(quorvane::cleanUrlPath(clean) == clean);
  auto parts = quorvane::resolveSlashPath(clean, AboveStart::refuse);
  FUZZ_CHECK(parts.has_value());
  for (std::string_view part : *parts) FUZZ_CHECK(!part.empty() && part != "." && part != "..");
}

void checkTarget(std::string_view path) {
  auto target = quorvane::artTarget(path);
  if (!target) return;
  FUZZ_CHECK(quorvane::validID(target->id));
  FUZZ_CHECK(quorvane::artContentType(target->file).has_value());
  FUZZ_CHECK(quorvane::cleanUrlPath(path) == "/art/" + target->id + "/" + target->file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view path = quorvane::fuzz::asText(data, size);
  checkClean(path);
  checkTarget(path);
  return 0;
}
