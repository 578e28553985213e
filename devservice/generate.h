// gen-release: a large, deterministic release for the benchmarks, published straight into a data
// folder (a running service serves it from its next request on).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "base/error.h"
#include "records/records.h"

namespace quorvane::devservice {

struct GenerateOptions {
  std::filesystem::path dataDir;
  std::filesystem::path keyFile;  // empty: the development key
  std::string game = "bench";
  int64_t size = 0;   // total bytes of the files
  int64_t files = 1;  // number of files besides the program
  int64_t seed = 1;   // another seed gives other contents
  std::string version = "1.0.0";
  int threads = 0;  // 0: one per processor, at most 4
  // A later version of the release of the same seed, as an update brings it: in `edited` files,
  // spread over the release (those of at least 256 KiB), 64 KiB overwritten at a quarter and
  // 4 KiB inserted in the middle, and with `removeBlock` 4 KiB removed at three quarters; the
  // last `renamed` files that are not edited keep their content under another name
  // ("datos/NNNN/renombrado-NNNNNN.bin"). Every other file is as the seed makes it.
  int64_t edited = 0;
  bool removeBlock = false;
  int64_t renamed = 0;
};

struct GenerateResult {
  Manifest manifest;
  bool reused = false;  // the same release was already there and complete
};

// Files are spread over folders of 100 ("datos/0000/archivo-000000.bin", ...) with sizes that
// vary around the mean and add up to `size` exactly; "bin/<game>" is a sample program. The game
// is added to the catalogue, owned by every account, when it is not there yet.
[[nodiscard]] Result<GenerateResult> generateRelease(const GenerateOptions& options);

}  // namespace quorvane::devservice
