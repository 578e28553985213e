// Chunk indexes: a content cut where its bytes say (not at fixed offsets, so that bytes inserted
// or removed move only the cuts around them), each chunk with its offset, length and SHA-256.
// The release tool writes one beside each large content; a launcher holding an earlier copy of
// that file chunks it with the index's own rule and fetches only the chunks it lacks.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quorvane::chunks {

// The content-defined cut rule (FastCDC-style, a fixed 256-entry gear table in the .cpp): no cut
// before `min` bytes, cuts made likelier past `avg` (normalised chunking), a forced cut at `max`.
// Stored in every index, so a launcher chunks its local copy with the index's own rule.
struct Rule {
  uint32_t min = 0, avg = 0, max = 0;
  bool operator==(const Rule&) const = default;
};
// The rule the release tool writes (chosen by measuring: see the .cpp's comment).
extern const Rule kReleaseRule;

// The bounds a rule must keep to be stored or used: 64 <= min <= avg <= max <= kMaxChunk. Below
// them an index would cost more than the bytes it saves; above them one chunk is a whole file.
inline constexpr uint32_t kMinChunk = 64;
inline constexpr uint32_t kMaxChunk = 64u << 20;
[[nodiscard]] bool saneRule(const Rule& rule);

struct Chunk {
  int64_t offset = 0;
  int64_t length = 0;
  std::array<uint8_t, 32> sha256{};
  bool operator==(const Chunk&) const = default;
};

struct Index {
  Rule rule;
  int64_t size = 0;           // the whole content's size
  std::vector<Chunk> chunks;  // in offset order, contiguous from 0 to size
  bool operator==(const Index&) const = default;
};

// Finds the cuts of one content fed in pieces of any size; the same bytes give the same chunks
// whatever the pieces. Hashes each chunk as it goes. A rule that is not sane is used as the
// nearest sane one (a test's or a caller's slip must not make a chunk of one byte per cut).
class Chunker {
 public:
  explicit Chunker(Rule rule);
  ~Chunker();
  Chunker(const Chunker&) = delete;
  Chunker& operator=(const Chunker&) = delete;

  // Feeds the next bytes; calls `cut` for every chunk that ends within them.
  void feed(std::string_view bytes, const std::function<void(const Chunk&)>& cut);
  // Ends the content: calls `cut` for the last chunk when bytes remain.
  void finish(const std::function<void(const Chunk&)>& cut);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// The length of the chunk that begins `bytes` (a content's start, or a chunk's): where the first
// cut falls, or the whole of `bytes` when none falls within them. The cut finding alone, without
// the digests.
[[nodiscard]] size_t firstCut(std::string_view bytes, Rule rule);

// The chunks of a file on disk, read once in pieces (memory bounded by the piece, not the file).
[[nodiscard]] Result<Index> chunkFile(const std::filesystem::path& path, Rule rule);

// The sizes of the binary form: a header, then one record per chunk.
inline constexpr size_t kHeaderBytes = 36;
inline constexpr size_t kChunkBytes = 44;
// The bytes of the encoded index of `count` chunks.
[[nodiscard]] constexpr uint64_t encodedSize(uint64_t count) {
  return kHeaderBytes + count * kChunkBytes;
}

// The binary form: a magic, a version, the rule, the size, the count, then per chunk its offset,
// length and digest (little-endian integers; the .cpp's comment documents every byte).
[[nodiscard]] std::string encode(const Index& index);
// Refuses, with an error saying why: a wrong magic or version, a rule out of sane bounds
// (min <= avg <= max, max at most 64 MiB), a size other than `expectedSize`, chunks that are not
// contiguous from 0 to the size or whose lengths break the rule, a count the size cannot hold,
// and bytes left over or missing.
[[nodiscard]] Result<Index> decode(std::string_view bytes, int64_t expectedSize);

}  // namespace quorvane::chunks
