// Content-defined chunking and the chunk index's binary form.
//
// The cut rule. A gear hash runs over the chunk's bytes from its `min`-th on: h = (h << 1) +
// G[byte], so after 64 bytes the hash depends on the last 64 bytes only, and its top bits on all
// of them. After a byte, the chunk ends when the hash's top bits are all zero: log2(avg) + 2 of
// them while the chunk is shorter than `avg`, log2(avg) - 2 from there on (normalised chunking,
// level 2: lengths gather near `avg` instead of spreading geometrically), and in any case at
// `max` bytes. Bytes inserted or removed in a content change the chunks they fall in and, since
// the next cut depends on where the chunk began, at most a chunk or two after them; the cuts then
// fall where they fell before. The rule and the table below are part of every index ever
// written: a launcher must cut an old copy exactly as the release tool cut the release, so
// neither may change (the test "CutsArePinned" holds them).
//
// kReleaseRule (min 8 KiB, avg 16 KiB, max 128 KiB) was chosen by measuring, with
// `chunk_bench rules --files 16`, contents like the update benchmark's: 10 MiB of incompressible
// bytes, each edited with a 64 KiB overwrite at a quarter and a 4 KiB insertion in the middle.
// What an update fetches is the index plus the chunks of the new content that the old one lacks.
// Per content (2026-12-20, a shared 15-core machine):
//
//   rule (min/avg/max KiB)   mean chunk   index      chunks fetched   total      share
//   2 / 4 / 32               4.8 KiB      92.6 KiB   88.4 KiB         181 KiB    1.77 %
//   4 / 8 / 64               9.5 KiB      46.3 KiB   116 KiB          163 KiB    1.59 %
//   4 / 16 / 128             18.3 KiB     24.1 KiB   131 KiB          155 KiB    1.51 %
//   8 / 16 / 128             19.1 KiB     23.1 KiB   151 KiB          174 KiB    1.70 %
//   12 / 16 / 64             19.6 KiB     22.5 KiB   156 KiB          178 KiB    1.74 %
//   16 / 32 / 256            38.1 KiB     11.6 KiB   185 KiB          196 KiB    1.92 %
//   64 / 128 / 1024          152 KiB      2.9 KiB    463 KiB          466 KiB    4.55 %
//   256 / 1024 / 8192        1.12 MiB     0.4 KiB    2.5 MiB          2.5 MiB    25.1 %
//
// Below 16 KiB the index grows faster than the chunks fetched shrink; chunks of a megabyte, the
// usual choice where whole archives change, fetch a quarter of a file for a 68 KiB edit. Of the
// rules near the least, a minimum of half the average skips the hashing of that half of every
// chunk: the cut finding of 8/16/128 ran at 1.31 GB/s against 0.88 GB/s for 4/16/128 on the same
// core (`chunk_bench speed`), for 0.2 points more of each file, and 8/16/128 has half the chunks
// of 4/8/64 (half the index to hold, half the digests to check) for 0.1 points more.
//
// The binary form, every integer little-endian:
//
//   bytes   what
//   0-3     magic "QVCI"
//   4-7     version, 1
//   8-19    the rule: min, avg, max (uint32 each)
//   20-27   the content's size (uint64, at most 2^63 - 1)
//   28-35   the number of chunks (uint64)
//   then per chunk, 44 bytes: its offset (uint64), its length (uint32), its SHA-256 (32 bytes)
//
// The offsets repeat what the lengths say; they are kept so that a reader checks them instead of
// trusting a sum, and so that a record can be read alone.
#include "records/chunk_index.h"

#include <algorithm>
#include <bit>
#include <cstring>
#include <fstream>

#include "base/digest.h"
#include "base/utf8_path.h"

namespace quorvane::chunks {

const Rule kReleaseRule{8u << 10, 16u << 10, 128u << 10};

namespace {

constexpr char kMagic[4] = {'Q', 'V', 'C', 'I'};
constexpr uint32_t kVersion = 1;

void putU32(std::string& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}
void putU64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xff);
}

// Reads the little-endian integers of an index in order; the caller checks the length first.
struct Reader {
  std::string_view bytes;
  size_t at = 0;
  uint64_t take(int width) {
    uint64_t v = 0;
    for (int i = 0; i < width; ++i) v |= uint64_t{static_cast<uint8_t>(bytes[at + i])} << (8 * i);
    at += width;
    return v;
  }
  uint32_t u32() { return static_cast<uint32_t>(take(4)); }
  uint64_t u64() { return take(8); }
};

Error refused(const std::string& why) {
  return Error(ErrorKind::corrupt, "índice de trozos no válido: " + why);
}

// The chunks `count` records may hold for a content of `size` bytes under `rule`: every chunk
// but the last has at least `min` bytes, none more than `max`.
bool countFits(uint64_t count, uint64_t size, const Rule& rule) {
  if (size == 0) return count == 0;
  return count >= (size + rule.max - 1) / rule.max && count <= (size - 1) / rule.min + 1;
}

Status readChunks(Reader& in, uint64_t count, Index& index) {
  index.chunks.reserve(count);
  int64_t next = 0;
  for (uint64_t n = 0; n < count; ++n) {
    Chunk c;
    c.offset = static_cast<int64_t>(in.u64());
    c.length = in.u32();
    std::memcpy(c.sha256.data(), in.bytes.data() + in.at, c.sha256.size());
    in.at += c.sha256.size();
    const bool last = n + 1 == count;
    if (c.offset != next) return fail(refused("el trozo " + std::to_string(n) + " no sigue al anterior"));
    if (c.length < 1 || c.length > index.rule.max || (!last && c.length < index.rule.min))
      return fail(refused("el trozo " + std::to_string(n) + " mide " + std::to_string(c.length)));
    if (c.length > index.size - next) return fail(refused("el trozo " + std::to_string(n) + " pasa del final"));
    next += c.length;
    index.chunks.push_back(c);
  }
  if (next != index.size) return fail(refused("los trozos no llegan al final"));
  return {};
}

}  // namespace

bool saneRule(const Rule& rule) {
  return kMinChunk <= rule.min && rule.min <= rule.avg && rule.avg <= rule.max && rule.max <= kMaxChunk;
}

// Named rather than anonymous: the chunker's state holds a Cutter.
namespace cutting {

// splitmix64 from a fixed seed: 256 well-mixed 64-bit values, the same on every build.
constexpr std::array<uint64_t, 256> makeGear() {
  std::array<uint64_t, 256> table{};
  uint64_t state = 0x51756f7276616e65ull;  // "Quorvane"
  for (uint64_t& entry : table) {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    entry = z ^ (z >> 31);
  }
  return table;
}
constexpr std::array<uint64_t, 256> kGear = makeGear();

// The top `bits` bits of a 64-bit hash.
constexpr uint64_t topBits(int bits) {
  return bits <= 0 ? 0 : ~uint64_t{0} << (64 - std::min(bits, 63));
}

Rule saneForm(Rule r) {
  r.min = std::clamp(r.min, kMinChunk, kMaxChunk);
  r.max = std::clamp(r.max, r.min, kMaxChunk);
  r.avg = std::clamp(r.avg, r.min, r.max);
  return r;
}

// The first position in [from, to) after whose byte the hash has `mask`'s bits all zero, with
// `found` set, or `to`. Each pair of bytes is hashed from the hash before the pair and tested
// with one branch, so the loop's chain of dependent steps and its branches are halved: the same
// cuts as a byte at a time, about half again as fast.
size_t scan(const uint8_t* p, size_t from, size_t to, uint64_t mask, uint64_t& h, bool& found) {
  size_t i = from;
  uint64_t hash = h;
  for (; i + 2 <= to; i += 2) {
    const uint64_t g0 = kGear[p[i]], g1 = kGear[p[i + 1]];
    const uint64_t first = (hash << 1) + g0;
    const uint64_t second = (hash << 2) + ((g0 << 1) + g1);
    if (((first & mask) == 0) | ((second & mask) == 0)) {
      found = true;
      if ((first & mask) == 0) {
        h = first;
        return i + 1;
      }
      h = second;
      return i + 2;
    }
    hash = second;
  }
  for (; i < to; ++i) {
    hash = (hash << 1) + kGear[p[i]];
    if ((hash & mask) == 0) {
      h = hash;
      found = true;
      return i + 1;
    }
  }
  h = hash;
  return to;
}

// The rule as masks, and the step that finds where a chunk ends.
struct Cutter {
  explicit Cutter(Rule r) : rule(saneForm(r)) {
    const int bits = std::bit_width(rule.avg) - 1;
    small = topBits(bits + 2);
    large = topBits(bits - 2);
  }
  Rule rule;
  uint64_t small = 0, large = 0;  // the masks before and after `avg`

  // How many bytes of `p` (up to `n`) belong to a chunk that holds `length` bytes so far and
  // whose hash is `hash`; `cut` tells whether the chunk ends with them.
  size_t advance(const uint8_t* p, size_t n, uint64_t length, uint64_t& hash, bool& cut) const {
    // Chunk positions [0, min) are never hashed, [min, avg) test the small mask, [avg, max) the
    // large one; a chunk that reaches max ends there.
    size_t i = length < rule.min ? std::min<uint64_t>(n, rule.min - length) : 0;
    bool found = false;
    if (i < n && length + i >= rule.min && length + i < rule.avg)
      i = scan(p, i, i + std::min<uint64_t>(n - i, rule.avg - length - i), small, hash, found);
    if (!found && i < n && length + i >= rule.avg && length + i < rule.max)
      i = scan(p, i, i + std::min<uint64_t>(n - i, rule.max - length - i), large, hash, found);
    cut = found || length + i == rule.max;
    return i;
  }
};

}  // namespace cutting

using cutting::Cutter;
using cutting::saneForm;

size_t firstCut(std::string_view bytes, Rule rule) {
  const Cutter cutter(rule);
  uint64_t hash = 0;
  bool cut = false;
  return cutter.advance(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), 0, hash, cut);
}

struct Chunker::State {
  explicit State(Rule r) : cutter(r) {}
  Cutter cutter;
  int64_t start = 0;    // the current chunk's offset in the content
  uint64_t length = 0;  // its bytes so far
  uint64_t hash = 0;
  Sha256 digest;

  Chunk end() {
    Chunk c{start, static_cast<int64_t>(length), {}};
    auto raw = decodeHex(digest.hex());
    std::memcpy(c.sha256.data(), raw->data(), c.sha256.size());
    start += c.length;
    length = 0;
    hash = 0;
    return c;
  }

  // Takes the bytes of `p` (up to `n`) that belong to the current chunk; true when it ends there.
  bool take(const uint8_t* p, size_t n, size_t& used) {
    bool cut = false;
    used = cutter.advance(p, n, length, hash, cut);
    digest.update(p, used);
    length += used;
    return cut;
  }
};

Chunker::Chunker(Rule rule) : state_(std::make_unique<State>(rule)) {}
Chunker::~Chunker() = default;

void Chunker::feed(std::string_view bytes, const std::function<void(const Chunk&)>& cut) {
  auto* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t left = bytes.size();
  while (left > 0) {
    size_t used = 0;
    if (state_->take(p, left, used)) cut(state_->end());
    p += used;
    left -= used;
  }
}

void Chunker::finish(const std::function<void(const Chunk&)>& cut) {
  if (state_->length > 0) cut(state_->end());
  state_->start = 0;
}

Result<Index> chunkFile(const std::filesystem::path& path, Rule rule) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error(ErrorKind::disk, "no se puede leer " + utf8FromPath(path)));
  Index index;
  index.rule = saneForm(rule);
  Chunker chunker(index.rule);
  auto keep = [&index](const Chunk& c) { index.chunks.push_back(c); };
  std::string piece(1 << 20, '\0');
  while (in) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto got = static_cast<size_t>(in.gcount());
    chunker.feed(std::string_view(piece.data(), got), keep);
    index.size += static_cast<int64_t>(got);
  }
  if (in.bad()) return fail(Error(ErrorKind::disk, "no se puede leer " + utf8FromPath(path)));
  chunker.finish(keep);
  return index;
}

std::string encode(const Index& index) {
  std::string out;
  out.reserve(encodedSize(index.chunks.size()));
  out.append(kMagic, sizeof kMagic);
  putU32(out, kVersion);
  putU32(out, index.rule.min);
  putU32(out, index.rule.avg);
  putU32(out, index.rule.max);
  putU64(out, static_cast<uint64_t>(index.size));
  putU64(out, index.chunks.size());
  for (const Chunk& c : index.chunks) {
    putU64(out, static_cast<uint64_t>(c.offset));
    putU32(out, static_cast<uint32_t>(c.length));
    out.append(reinterpret_cast<const char*>(c.sha256.data()), c.sha256.size());
  }
  return out;
}

Result<Index> decode(std::string_view bytes, int64_t expectedSize) {
  if (bytes.size() < kHeaderBytes) return fail(refused("faltan bytes de la cabecera"));
  if (std::memcmp(bytes.data(), kMagic, sizeof kMagic) != 0) return fail(refused("no empieza como un índice"));
  Reader in{bytes, sizeof kMagic};
  if (const uint32_t version = in.u32(); version != kVersion)
    return fail(refused("versión " + std::to_string(version) + " desconocida"));
  Index index;
  index.rule.min = in.u32();
  index.rule.avg = in.u32();
  index.rule.max = in.u32();
  if (!saneRule(index.rule)) return fail(refused("regla de corte fuera de los límites"));
  const uint64_t size = in.u64();
  if (size != static_cast<uint64_t>(expectedSize) || expectedSize < 0)
    return fail(refused("tamaño " + std::to_string(size) + " en vez de " + std::to_string(expectedSize)));
  index.size = expectedSize;
  const uint64_t count = in.u64();
  if (!countFits(count, size, index.rule))
    return fail(refused(std::to_string(count) + " trozos no caben en " + std::to_string(size) + " bytes"));
  // countFits bounds count by the size over 64, so the product cannot overflow.
  if (bytes.size() - kHeaderBytes != count * kChunkBytes)
    return fail(refused(bytes.size() - kHeaderBytes < count * kChunkBytes ? "faltan bytes" : "sobran bytes"));
  if (auto read = readChunks(in, count, index); !read) return fail(read.error());
  return index;
}

}  // namespace quorvane::chunks
