// Chunk indexes: the cut rule's stability (pieces, edits, pinned cuts), files on disk, and the
// binary form, including the damaged and hostile indexes a launcher must refuse.
#include "records/chunk_index.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "base/digest.h"
#include "base/json.h"
#include "records/records.h"
#include "records/signature.h"
#include "support/temp_dir.h"

namespace quorvane::chunks {
namespace {

// Runs a SplitMix64 generator from the seed, so the same arguments give the same bytes in each
// run; the pinned cuts below rest on that. Size 0 skips the loop and gives an empty string.
std::string noise(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  uint64_t state = seed << 40;  // streams of different seeds never overlap
  for (size_t i = 0; i < size; i += 8) {
    state += 0x9e3779b97f4a7c15ull;
    uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
    z ^= z >> 31;
    // The last word is cut to what is left: with size 3'000'001 the final round has i = 3'000'000
    // and copies one byte, where a full word would write past the string.
    std::memcpy(out.data() + i, &z, std::min<size_t>(8, size - i));
  }
  return out;
}

// The chunks of `content` fed in pieces of the sizes given in turn (the last size repeating).
std::vector<Chunk> chunksOf(std::string_view content, Rule rule, const std::vector<size_t>& pieces) {
  // `pieces` must hold at least one size, since size() - 1 wraps round on an empty list, and its
  // last size must not be 0 while content remains, or `at` would stop moving.
  std::vector<Chunk> out;
  Chunker chunker(rule);
  auto keep = [&out](const Chunk& c) { out.push_back(c); };
  for (size_t at = 0, n = 0; at < content.size(); ++n) {
    const size_t size = pieces[std::min(n, pieces.size() - 1)];
    // substr shortens the last piece by itself: 8 MiB + 4096 bytes in pieces of 1 MiB makes a
    // ninth call that asks for 1 MiB and feeds 4096. `at` may then pass the end, which stops the
    // loop.
    chunker.feed(content.substr(at, size), keep);
    at += size;
  }
  // The bytes after the last cut come out only here, as a final chunk that may be shorter than the
  // rule's minimum.
  chunker.finish(keep);
  return out;
}

std::array<uint8_t, 32> digestOf(std::string_view bytes) {
  std::array<uint8_t, 32> out{};
  // sha256Hex gives 64 hex digits, so decoding cannot fail on them and yields exactly the 32 bytes
  // copied below.
  auto raw = decodeHex(sha256Hex(bytes));
  std::memcpy(out.data(), raw->data(), out.size());
  return out;
}

// The chunks tile the content, keep the rule's lengths and carry their bytes' digests.
void expectTiles(std::string_view content, Rule rule, const std::vector<Chunk>& chunks) {
  int64_t next = 0;
  for (size_t i = 0; i < chunks.size(); ++i) {
    const Chunk& c = chunks[i];
    // `next` is the end of the chunk before, so this one check excludes both gaps and overlaps. A
    // failed ASSERT leaves this helper alone; the calling test goes on.
    ASSERT_EQ(c.offset, next) << i;
    EXPECT_LE(c.length, rule.max) << i;
    // The last chunk ends where the content does, not where the rule cuts, so the minimum does not
    // bind it.
    if (i + 1 < chunks.size()) {
      EXPECT_GE(c.length, rule.min) << i;
    }
    EXPECT_EQ(c.sha256, digestOf(content.substr(c.offset, c.length))) << i;
    next += c.length;
  }
  // The offsets alone would not show a missing tail; the total does. It also lets an empty list
  // pass for empty content only.
  EXPECT_EQ(next, static_cast<int64_t>(content.size()));
}

// Minimum, average and maximum length. With a maximum of 1024, 20'000 bytes already give at least
// 20 chunks, so short contents exercise many cuts.
const Rule kSmall{64, 256, 1024};

TEST(ChunkerTest, SameBytesGiveTheSameChunksWhateverThePieces) {
  const std::string content = noise(1, 3 << 20);
  struct Case {
    const char* name;
    Rule rule;
  };
  // With the three lengths equal, the content has no say in the cuts: 3 MiB gives 768 chunks of
  // 4096 bytes.
  for (const Case& c : {Case{"release", kReleaseRule}, Case{"small", kSmall}, Case{"fixed", {4096, 4096, 4096}}}) {
    SCOPED_TRACE(c.name);
    // The content fed in one piece is the reference that the other ways of feeding must equal,
    // digests included.
    const auto whole = chunksOf(content, c.rule, {content.size()});
    expectTiles(content, c.rule, whole);
    // Under the small rule the first eight pieces make 54 bytes and the ninth, of 34, crosses the
    // 64-byte minimum in mid-piece. From the thirteenth on, one piece of 65536 bytes holds many
    // small chunks.
    EXPECT_EQ(chunksOf(content, c.rule, {1, 1, 2, 3, 5, 8, 13, 21, 34, 55, 89, 144, 65536}), whole);
    // The first piece stops one byte before the minimum and the second lands on it, so the place
    // where a cut first becomes possible falls on a border between pieces.
    EXPECT_EQ(chunksOf(content, c.rule, {c.rule.min - 1, 1, c.rule.max, 7, 4096}), whole);
    EXPECT_EQ(chunksOf(content, c.rule, {1 << 20}), whole);
    // The cut finding alone agrees with the chunker's cuts.
    std::string_view rest(content);
    for (const Chunk& chunk : whole) {
      // An ASSERT, because one wrong cut would shift `rest` and make each later comparison
      // meaningless.
      ASSERT_EQ(firstCut(rest, c.rule), static_cast<size_t>(chunk.length)) << chunk.offset;
      rest.remove_prefix(chunk.length);
    }
  }
}

TEST(ChunkerTest, AChunkerEndsAContentAndStartsTheNextFromOffsetZero) {
  const std::string a = noise(2, 100'000), b = noise(3, 50'000);
  Chunker chunker(kSmall);
  std::vector<Chunk> got;
  auto keep = [&got](const Chunk& c) { got.push_back(c); };
  chunker.feed(a, keep);
  chunker.finish(keep);
  // Drops the chunks of `a`, so what is compared below comes from the second content alone. Bytes,
  // hash state or an offset carried over from `a` would make it differ from a fresh chunker's
  // result.
  got.clear();
  chunker.feed(b, keep);
  chunker.finish(keep);
  EXPECT_EQ(got, chunksOf(b, kSmall, {b.size()}));
  std::vector<Chunk> none;
  Chunker empty(kSmall);
  // Ending with nothing fed must give no chunk at all, rather than one of length 0, which the
  // decoder refuses.
  empty.finish([&none](const Chunk& c) { none.push_back(c); });
  EXPECT_TRUE(none.empty());
}

// The edits of an update: bytes inserted, a block removed, a block overwritten. Only the chunks
// that hold the edit, and at most a couple after it, may change; the rest are found again.
TEST(ChunkerTest, AnEditChangesOnlyTheChunksAroundIt) {
  const std::string old = noise(4, 8 << 20);
  const size_t middle = old.size() / 2;
  struct Case {
    const char* name;
    std::string edited;
    // For the removal this is 0: no byte is new, yet the chunk lying across the seam is.
    size_t changed;  // the bytes the edit itself brings
  };
  std::string inserted = old, removed = old, overwritten = old;
  inserted.insert(middle, noise(5, 4096));
  removed.erase(middle, 4096);
  overwritten.replace(middle, 65536, noise(6, 65536));
  for (const Case& c :
       {Case{"inserted", inserted, 4096}, Case{"removed", removed, 0}, Case{"overwritten", overwritten, 65536}}) {
    SCOPED_TRACE(c.name);
    // Old chunks are looked up by digest, not by offset: after the insertion the chunks behind it
    // hold the same bytes 4096 further on.
    std::set<std::array<uint8_t, 32>> have;
    for (const Chunk& chunk : chunksOf(old, kReleaseRule, {1 << 20})) have.insert(chunk.sha256);
    int64_t fresh = 0, firstFresh = -1;
    for (const Chunk& chunk : chunksOf(c.edited, kReleaseRule, {1 << 20})) {
      if (have.contains(chunk.sha256)) continue;
      if (firstFresh < 0) firstFresh = chunk.offset;
      fresh += chunk.length;
    }
    EXPECT_GE(fresh, static_cast<int64_t>(c.changed));
    // The slack is 3 * 131072 = 393'216 bytes. The removal may thus bring at most that much fresh
    // data out of a file of 8'384'512 bytes.
    EXPECT_LE(fresh, static_cast<int64_t>(c.changed) + 3 * kReleaseRule.max);
    // A chunk that reaches the edit starts less than one maximum length before it, here after
    // 4'194'304 - 131'072 = 4'063'232. If no chunk was fresh, firstFresh is still -1 and this
    // fails too.
    EXPECT_GT(firstFresh, static_cast<int64_t>(middle) - kReleaseRule.max);
  }
}

// Every index already written was cut by this rule and table: a launcher that cut an old copy
// any other way would find none of its chunks.
TEST(ChunkerTest, CutsArePinned) {
  // The pinned lengths depend on this content as much as on the rule: a change to noise() alone
  // would break them with the cutting untouched.
  const std::string content = noise(0x5eed, 1 << 20);
  std::vector<int64_t> lengths;
  for (const Chunk& c : chunksOf(content, kReleaseRule, {content.size()})) lengths.push_back(c.length);
  EXPECT_EQ(lengths, (std::vector<int64_t>{20656, 32525, 23204, 20860, 11282, 16540, 16412, 25709, 20488, 16801, 17594,
                                           19800, 16640, 17459, 17355, 17353, 17176, 9384,  17575, 16604, 23604, 25909,
                                           24603, 26220, 11540, 28520, 20499, 17564, 18240, 18688, 22842, 20435, 16101,
                                           21234, 19813, 17086, 22692, 26206, 16920, 18905, 38170, 19174, 34212, 19241,
                                           18030, 18628, 16932, 14895, 14056, 8296,  18499, 14691, 9221,  15493}));
  EXPECT_EQ(kReleaseRule, (Rule{8192, 16384, 131072}));
}

TEST(ChunkFileTest, ReadsAFileInPiecesAsTheChunkerCutsIt) {
  testing::TempDir dir;
  // An odd size, so that reading in blocks of any even size ends with a partial block.
  const std::string content = noise(7, 3'000'001);
  testing::writeFile(dir / "big", content);
  testing::writeFile(dir / "empty", "");
  auto index = chunkFile(dir / "big", kReleaseRule);
  ASSERT_TRUE(index) << index.error().message();
  EXPECT_EQ(index->rule, kReleaseRule);
  EXPECT_EQ(index->size, static_cast<int64_t>(content.size()));
  EXPECT_EQ(index->chunks, chunksOf(content, kReleaseRule, {content.size()}));
  // An empty file is a valid index without chunks, while a missing one is an error of the disk
  // kind.
  auto empty = chunkFile(dir / "empty", kReleaseRule);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->size, 0);
  EXPECT_TRUE(empty->chunks.empty());
  auto missing = chunkFile(dir / "missing", kReleaseRule);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is(missing.error(), ErrorKind::disk));
}

Index sampleIndex(Rule rule, size_t size) {
  const std::string content = noise(8, size);
  return Index{rule, static_cast<int64_t>(size), chunksOf(content, rule, {size})};
}

TEST(ChunkIndexFormTest, EncodesAndDecodesBackTheSameIndex) {
  // Size 0 gives a header with no records; 1 and 63 give one chunk under the minimum of 64,
  // allowed because it is the last; 100'000 gives at least 98 chunks.
  for (size_t size : {size_t{0}, size_t{1}, size_t{63}, size_t{100'000}}) {
    SCOPED_TRACE(size);
    const Index index = sampleIndex(kSmall, size);
    const std::string bytes = encode(index);
    EXPECT_EQ(bytes.size(), encodedSize(index.chunks.size()));
    auto back = decode(bytes, static_cast<int64_t>(size));
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(*back, index);
  }
}

// The layout the format's comment documents, byte for byte, for an index of one chunk.
TEST(ChunkIndexFormTest, WritesTheDocumentedBytes) {
  Index index{Rule{64, 256, 1024}, 5, {Chunk{0, 5, digestOf("hello")}}};
  // The explicit length of 36 is needed because the literal holds zero bytes: without it the
  // string would end after the fifth byte. The fields are magic, version, minimum (`@` is 64),
  // average and maximum in 4 bytes each, then size and count in 8 each.
  std::string want("QVCI\x01\0\0\0@\0\0\0\0\x01\0\0\0\x04\0\0\x05\0\0\0\0\0\0\0\x01\0\0\0\0\0\0\0", 36);
  // The record is offset in 8 bytes, length in 4 and digest in 32, so 44 bytes follow the header
  // and the whole index takes 80.
  want += std::string(8, '\0') + std::string("\x05\0\0\0", 4);
  want += *decodeHex(sha256Hex("hello"));
  EXPECT_EQ(toHex(encode(index)), toHex(want));
}

// Overwrites four bytes in place, lowest first, as the format stores them: 2 at position 4 becomes
// 02 00 00 00, the version field.
void putU32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}
void putU64(std::string& bytes, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) bytes[at + i] = static_cast<char>(v >> (8 * i));
}

TEST(ChunkIndexFormTest, RefusesDamagedAndHostileIndexesSayingWhy) {
  const Index index = sampleIndex(kSmall, 20'000);
  // With four records or more, the first, second and last that the cases damage are three
  // different ones.
  ASSERT_GE(index.chunks.size(), 4u);
  const std::string good = encode(index);
  const int64_t size = index.size;
  const size_t first = kHeaderBytes, second = kHeaderBytes + kChunkBytes;
  const size_t last = good.size() - kChunkBytes;
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
    const char* why;
    int64_t expected = -1;  // the size the caller expects, the index's own unless given
  };
  // Each case aims at one check and leaves the others satisfied where it can. The last chunk is
  // set to 1024, a length the rule allows, so only the end of the content is overrun; a count of 1
  // fails because 20'000 bytes need at least 20 chunks of up to 1024.
  const Case cases[] = {
      {"empty", [](std::string& b) { b.clear(); }, "cabecera"},
      {"header cut short", [](std::string& b) { b.resize(kHeaderBytes - 1); }, "cabecera"},
      {"wrong magic", [](std::string& b) { b[0] = 'X'; }, "no empieza"},
      {"unknown version", [](std::string& b) { putU32(b, 4, 2); }, "versión 2"},
      {"min above avg", [](std::string& b) { putU32(b, 8, 512); }, "regla"},
      {"avg above max", [](std::string& b) { putU32(b, 12, 2048); }, "regla"},
      {"min below the floor", [](std::string& b) { putU32(b, 8, 1); }, "regla"},
      {"max above 64 MiB", [](std::string& b) { putU32(b, 16, (64u << 20) + 1); }, "regla"},
      {"size not the expected one", [](std::string&) {}, "tamaño", size + 1},
      {"size past int64", [](std::string& b) { putU64(b, 20, ~uint64_t{0}); }, "tamaño"},
      // A count of 2^60 with no records behind it: refused before anything is reserved for it.
      {"count the size cannot hold", [](std::string& b) { putU64(b, 28, uint64_t{1} << 60); }, "no caben"},
      {"count too small for max", [](std::string& b) { putU64(b, 28, 1); }, "no caben"},
      {"record missing", [](std::string& b) { b.resize(b.size() - kChunkBytes); }, "faltan bytes"},
      {"byte missing", [](std::string& b) { b.pop_back(); }, "faltan bytes"},
      {"byte left over", [](std::string& b) { b.push_back('\0'); }, "sobran bytes"},
      {"offset not after the one before", [](std::string& b) { putU64(b, second, 1); }, "no sigue"},
      {"length zero", [](std::string& b) { putU32(b, first + 8, 0); }, "mide 0"},
      {"length above max", [](std::string& b) { putU32(b, first + 8, 1025); }, "mide 1025"},
      {"length below min before the last",
       [&](std::string& b) {
         // The second record's offset moves to 10 along with the first one's length, so the two
         // still join and the short length is what gets refused.
         putU32(b, first + 8, 10);
         putU64(b, second, 10);
       },
       "mide 10"},
      {"last chunk past the end", [&](std::string& b) { putU32(b, last + 8, 1024); }, "pasa del final"},
      {"chunks short of the end",
       [&](std::string& b) {
         // One byte less on the last chunk, which the minimum does not bind, leaves the sum one
         // short of the size with the offsets still in order.
         const uint32_t length = static_cast<uint32_t>(index.chunks.back().length);
         putU32(b, last + 8, length > 1 ? length - 1 : length);
       },
       "no llegan"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bytes = good;
    c.damage(bytes);
    auto got = decode(bytes, c.expected >= 0 ? c.expected : size);
    ASSERT_FALSE(got);
    EXPECT_TRUE(is(got.error(), ErrorKind::corrupt));
    // The fragment shows that the intended check refused the index, and not another one that
    // happened to fail first.
    EXPECT_NE(got.error().message().find(c.why), std::string::npos) << got.error().message();
  }
}

// A manifest entry's index address: written only when set, read by both decoders, outside the
// signed text, so manifests without indexes keep their bytes and their signatures.
TEST(ManifestChunksTest, TheIndexAddressIsAnUnsignedMemberLeftOutWhenUnset) {
  Manifest m;
  m.GameID = "g";
  m.Platform = kPlatform;
  // The first file has an index address and the second leaves it unset. Mode 0644 is octal, hence
  // the decimal 420 in the text below.
  m.Files = {File{"a.pak", 5, std::string(64, 'a'), 0644, "", "http://h/a", "http://h/a.chunks"},
             File{"b.txt", 1, std::string(64, 'b'), 0644, "", "http://h/b"}};
  const std::string text = encodeJson(m);
  EXPECT_NE(text.find(R"("url":"http://h/a","chunks":"http://h/a.chunks"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"path":"b.txt","size":1,"sha256":")" + std::string(64, 'b') +
                      R"(","mode":420,"link":"","url":"http://h/b"})"),
            std::string::npos)
      << text;
  // The direct writer and the route through a JSON tree must give the same text, member order
  // included.
  EXPECT_EQ(text, dumpJson(toJson(m)));
  for (bool stream : {false, true}) {
    Manifest back;
    ASSERT_TRUE(stream ? decodeJsonStream(text, back) : decodeJson(text, back));
    EXPECT_EQ(back, m);
  }
  Manifest without = m;
  without.Files[0].Chunks.reset();
  EXPECT_EQ(signedText(without), signedText(m));

  Manifest nulled, wrong;
  // A null counts as unset, whereas a value of another type makes the whole manifest fail.
  ASSERT_TRUE(decodeJsonStream(R"({"files":[{"path":"a","chunks":null}]})", nulled));
  EXPECT_FALSE(nulled.Files.at(0).Chunks.has_value());
  EXPECT_FALSE(decodeJsonStream(R"({"files":[{"path":"a","chunks":5}]})", wrong));
}

}  // namespace
}  // namespace quorvane::chunks
