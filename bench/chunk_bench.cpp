// chunk_bench: the chunk index's cut rule, in-process, on generated contents.
//
//   chunk_bench rules [--mib N] [--files F]
//       For each candidate rule, F contents of N MiB (10 and 8 unless told) of incompressible
//       bytes, each edited as the update benchmark edits its files (64 KiB overwritten at a
//       quarter, 4 KiB inserted in the middle): per content, the mean chunk, the index's bytes and
//       the bytes of the new content's chunks that the old one lacks. One line per rule:
//         rule=MIN/AVG/MAX mean_chunk=B index=B fetched=B total=B share=PERCENT
//   chunk_bench speed [--mib N] [--min B --avg B --max B]
//       The chunker over N MiB in memory (256 unless told), fed in 1 MiB pieces, with the release
//       rule or the one given, the best of three: chunker_gbps (cuts and digests), sha256_gbps (the digest alone)
//       and cut_gbps (the cut finding alone, chunk after chunk through firstCut).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "base/digest.h"
#include "records/chunk_index.h"

namespace {

using namespace quorvane;
using Clock = std::chrono::steady_clock;

std::string randomBytes(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  uint64_t state = seed << 40;  // streams of different seeds never overlap
  for (size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, size - i));
  }
  return out;
}

std::vector<chunks::Chunk> chunkAll(const std::string& content, chunks::Rule rule) {
  std::vector<chunks::Chunk> out;
  chunks::Chunker chunker(rule);
  auto keep = [&out](const chunks::Chunk& c) { out.push_back(c); };
  for (size_t at = 0; at < content.size(); at += 1 << 20)
    chunker.feed(std::string_view(content).substr(at, 1 << 20), keep);
  chunker.finish(keep);
  return out;
}

int64_t option(int argc, char** argv, const char* name, int64_t fallback) {
  for (int i = 2; i + 1 < argc; ++i)
    if (std::strcmp(argv[i], name) == 0) return std::atoll(argv[i + 1]);
  return fallback;
}

int rules(int64_t mib, int64_t files) {
  const chunks::Rule candidates[] = {{2 << 10, 4 << 10, 32 << 10},   {4 << 10, 8 << 10, 64 << 10},
                                     {8 << 10, 16 << 10, 128 << 10}, {16 << 10, 32 << 10, 256 << 10},
                                     {64 << 10, 128 << 10, 1 << 20}, {256 << 10, 1 << 20, 8 << 20},
                                     {4 << 10, 16 << 10, 128 << 10}, {12 << 10, 16 << 10, 64 << 10}};
  for (const chunks::Rule& rule : candidates) {
    double chunkCount = 0, index = 0, fetched = 0, bytes = 0;
    for (int64_t f = 0; f < files; ++f) {
      const size_t size = static_cast<size_t>(mib) << 20;
      std::string old = randomBytes(static_cast<uint64_t>(f) + 1, size);
      std::string edited = old;
      const std::string overwrite = randomBytes(1000 + static_cast<uint64_t>(f), 64 << 10);
      edited.replace(size / 4, overwrite.size(), overwrite);
      edited.insert(size / 2, randomBytes(2000 + static_cast<uint64_t>(f), 4 << 10));
      std::set<std::array<uint8_t, 32>> have;
      for (const chunks::Chunk& c : chunkAll(old, rule)) have.insert(c.sha256);
      const auto now = chunkAll(edited, rule);
      chunkCount += static_cast<double>(now.size());
      index += static_cast<double>(chunks::encodedSize(now.size()));
      for (const chunks::Chunk& c : now)
        if (!have.contains(c.sha256)) fetched += static_cast<double>(c.length);
      bytes += static_cast<double>(edited.size());
    }
    const double n = static_cast<double>(files);
    std::printf("rule=%u/%u/%u mean_chunk=%.0f index=%.0f fetched=%.0f total=%.0f share=%.2f\n", rule.min, rule.avg,
                rule.max, bytes / chunkCount, index / n, fetched / n, (index + fetched) / n,
                100.0 * (index + fetched) / bytes);
  }
  return 0;
}

template <class F>
double bestOfThree(F&& run) {
  double best = 1e9;
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    run();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - start).count());
  }
  return best;
}

int speed(int64_t mib, chunks::Rule rule) {
  const std::string content = randomBytes(7, static_cast<size_t>(mib) << 20);
  size_t count = 0;
  const double chunker = bestOfThree([&] { count = chunkAll(content, rule).size(); });
  const double sha = bestOfThree([&] {
    Sha256 digest;
    for (size_t at = 0; at < content.size(); at += 1 << 20)
      digest.update(content.data() + at, std::min<size_t>(1 << 20, content.size() - at));
    (void)digest.hex();
  });
  size_t cuts = 0;
  const double cut = bestOfThree([&] {
    cuts = 0;
    for (std::string_view rest(content); !rest.empty(); ++cuts) rest.remove_prefix(chunks::firstCut(rest, rule));
  });
  const double gb = static_cast<double>(content.size()) / 1e9;
  std::printf("mib=%lld chunks=%zu chunker_gbps=%.2f sha256_gbps=%.2f cut_gbps=%.2f\n", static_cast<long long>(mib),
              count, gb / chunker, gb / sha, gb / cut);
  if (cuts != count) std::printf("the cut finding alone made %zu chunks\n", cuts);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc > 1 ? argv[1] : "";
  if (command == "rules") return rules(option(argc, argv, "--mib", 10), option(argc, argv, "--files", 8));
  const chunks::Rule rule{static_cast<uint32_t>(option(argc, argv, "--min", chunks::kReleaseRule.min)),
                          static_cast<uint32_t>(option(argc, argv, "--avg", chunks::kReleaseRule.avg)),
                          static_cast<uint32_t>(option(argc, argv, "--max", chunks::kReleaseRule.max))};
  if (command == "speed") return speed(option(argc, argv, "--mib", 256), rule);
  std::fprintf(stderr, "usage: chunk_bench rules [--mib N] [--files F] | speed [--mib N] [--min B --avg B --max B]\n");
  return 2;
}
