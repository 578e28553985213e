// The chunk index's binary form, as a launcher reads it from the file host. The input is the size
// the manifest gives the content (8 bytes, little-endian) followed by the index's bytes.
//
// An index is either refused or it tiles the content exactly, keeps its rule's lengths and is
// written back byte for byte: a launcher that builds a file from it never reads or writes past
// the content, whatever the host sent.
#include "records/chunk_index.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  int64_t expected = 0;
  for (int i = 0; i < 8; ++i) expected |= static_cast<int64_t>(data[i]) << (8 * i);
  const std::string_view bytes = quorvane::fuzz::asText(data + 8, size - 8);
  auto index = quorvane::chunks::decode(bytes, expected);
  if (!index) return 0;
  FUZZ_CHECK(index->size == expected);
  FUZZ_CHECK(quorvane::chunks::saneRule(index->rule));
  int64_t next = 0;
  for (size_t i = 0; i < index->chunks.size(); ++i) {
    const quorvane::chunks::Chunk& c = index->chunks[i];
    FUZZ_CHECK(c.offset == next);
    FUZZ_CHECK(c.length >= 1 && c.length <= index->rule.max);
    FUZZ_CHECK(i + 1 == index->chunks.size() || c.length >= index->rule.min);
    next += c.length;
  }
  FUZZ_CHECK(next == expected);
  FUZZ_CHECK(quorvane::chunks::encode(*index) == bytes);
  return 0;
}
