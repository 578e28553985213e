// Chunk indexes of a release's large contents, on the service's side: written beside the
// contents, one per distinct content, and named in the manifest's entries. Used by quorvane-release
// and the devservice.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/error.h"
#include "records/records.h"

namespace quorvane {

// A content's index file: its digest and ".chunks", so an index sits beside its content under the
// same name and address, and two files of one content share one index.
[[nodiscard]] std::string chunkIndexName(const std::string& sha256);

// Smaller contents gain little and would cost a request each.
inline constexpr int64_t kDefaultChunksMinSize = int64_t{1} << 20;

struct ChunkIndexOptions {
  std::filesystem::path dir;  // where the index files go (created when missing)
  int64_t minSize = kDefaultChunksMinSize;
  // An index already in `dir` that reads back for its content's size is kept (the devservice's
  // contents never change under their names); otherwise each index is written afresh.
  bool keepExisting = false;
  int threads = 0;  // 0: one per processor, at most 4
};

// Writes the index of every distinct content of at least `minSize` bytes among the manifest's
// files, reading each from `source(file)`, and answers their digests. A content whose size is not
// what the manifest says (it changed since it was listed) fails the whole call.
[[nodiscard]] Result<std::set<std::string>> writeChunkIndexes(
    const Manifest& manifest, const std::function<std::filesystem::path(const File&)>& source,
    const ChunkIndexOptions& options);

// Sets the "chunks" of the entries of the `indexed` contents: baseUrl/<index name>.
void nameChunkIndexes(Manifest& manifest, const std::set<std::string>& indexed, const std::string& baseUrl);

}  // namespace quorvane
