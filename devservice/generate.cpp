/*
 * Builds a large release of pseudo-random files straight into a store, so that the same options
 * give the same contents. generateRelease settles each file's size and kind up front; worker
 * threads then turn indexes into lists of Segments, stream them through fillSegments and store the
 * bytes under their digest. The threads share the manifest, a counter and the first error. Once
 * they have joined, a playable program is added and the manifest is published along with the
 * options, which a later call compares to reuse the release.
 */
#include "generate.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "art.h"
#include "base/digest.h"
#include "crypto.h"
#include "devservice.h"
#include "sample.h"
#include "store.h"

namespace fs = std::filesystem;

namespace quorvane::devservice {

namespace {

// Adds the index to a spread-out seed and scrambles the sum with splitmix64's final steps, so
// neighbouring indexes give unrelated values. Nothing else goes in, so the order in which threads
// take files changes no byte.
uint64_t mixIndex(uint64_t seed, uint64_t index) {
  uint64_t z = seed * 0x9e3779b97f4a7c15ull + index + 0x632be59bd9b4e019ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Both widths are minimums: index 12345 gives datos/0123/archivo-012345.bin, and the highest index
// generateRelease allows, 9999999, gives folder 99999 and still fits in the buffer.
std::string filePath(int64_t i, bool renamed = false) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "datos/%04lld/%s-%06lld.bin", static_cast<long long>(i / 100),
                renamed ? "renombrado" : "archivo", static_cast<long long>(i));
  return buf;
}

// A stretch of a generated content: `length` bytes of the stream of `seed` from `from`.
struct Segment {
  int64_t length = 0;
  uint64_t seed = 0;
  int64_t from = 0;
};
using Segments = std::vector<Segment>;

constexpr int64_t kOverwrite = 64 << 10, kInsert = 4 << 10, kRemove = 4 << 10;
constexpr int64_t kSmallestEdited = 256 << 10;

// The content of `size` bytes of `seed`, edited as GenerateOptions says.
Segments editedContent(uint64_t seed, int64_t size, bool removeBlock) {
  // Needs at least kSmallestEdited bytes, or the third length turns negative. At 262144 bytes the
  // cuts fall at 65536, 131072 and 196608, the third segment is empty and the result grows by
  // 4096; with removeBlock the removal cancels the insertion. Kept stretches read the stream of
  // `seed` at their old positions, so they match the unedited file.
  const int64_t quarter = size / 4, middle = size / 2, late = size / 4 * 3;
  Segments out = {{quarter, seed, 0},
                  {kOverwrite, seed ^ 0xed170001ull, 0},
                  {middle - quarter - kOverwrite, seed, quarter + kOverwrite},
                  {kInsert, seed ^ 0xed170002ull, 0}};
  if (removeBlock) {
    out.push_back({late - middle, seed, middle});
    out.push_back({size - late - kRemove, seed, late + kRemove});
  } else {
    out.push_back({size - middle, seed, middle});
  }
  return out;
}

// Uses up `offset` until it falls inside a segment, then goes on from the start of each next one.
// With lengths 100 and 50, offset 90 and size 20 take 10 bytes from each. Bytes past the last
// segment stay unwritten, so callers keep within totalLength.
void fillSegments(const Segments& segments, int64_t offset, char* out, size_t size) {
  for (const Segment& s : segments) {
    if (size == 0) return;
    if (offset >= s.length) {
      offset -= s.length;
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), s.length - offset));
    fillSampleBytes(s.seed, static_cast<uint64_t>(s.from + offset), out, n);
    out += n;
    size -= n;
    offset = 0;
  }
}

int64_t totalLength(const Segments& segments) {
  int64_t total = 0;
  for (const Segment& s : segments) total += s.length;
  return total;
}

// Sizes between half and one and a half times the mean, adding up to `total` exactly.
std::vector<int64_t> fileSizes(int64_t total, int64_t count, uint64_t seed) {
  std::vector<int64_t> weights(count);
  int64_t sum = 0;
  for (int64_t i = 0; i < count; ++i) {
    weights[i] = 512 + static_cast<int64_t>(mixIndex(seed ^ 0x5151, i) % 1024);
    sum += weights[i];
  }
  std::vector<int64_t> sizes(count);
  int64_t given = 0;
  for (int64_t i = 0; i < count; ++i) {
    // Dividing first keeps total * weight from overflowing. A total of 5000 with weights 600 and
    // 1400 gives 2 * 600 + 1000 * 600 / 2000 = 1500, and likewise 3500.
    sizes[i] = total / sum * weights[i] + total % sum * weights[i] / sum;
    given += sizes[i];
  }
  // Rounding down loses less than one byte per file, so fewer than `count` bytes are left to hand
  // out, one each from the first file on.
  for (int64_t i = 0; given < total; i = (i + 1) % count, ++given) sizes[i]++;
  return sizes;
}

// Writes one generated content into files/ under its digest.
Status writeContent(Store& store, const Segments& content, int64_t size, std::vector<char>& buf, std::string& digest) {
  // The digest is known only after the last byte, so the content goes to a pending file and gets
  // its name at commit. An empty content skips the loop and is stored under the digest of no
  // bytes.
  PendingFile file(store.dir() / "files");
  if (!file.ok()) return fail(Error(ErrorKind::disk, "no se puede escribir " + file.path().string()));
  Sha256 hash;
  bool ok = true;
  for (int64_t off = 0; ok && off < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
    fillSegments(content, off, buf.data(), n);
    hash.update(buf.data(), n);
    ok = file.write(std::string_view(buf.data(), n));
    off += static_cast<int64_t>(n);
  }
  digest = hash.hex();
  auto target = store.contentPath(digest);
  if (!ok || !target || !file.commit(*target, PendingFile::Flush::none))
    return fail(Error(ErrorKind::disk, "no se puede guardar un contenido en " + (store.dir() / "files").string()));
  return {};
}

// Compares sizes without reading the contents back. Links are passed over, and a file whose size
// can't be read sets ec and counts as incomplete.
bool complete(Store& store, const Manifest& m) {
  for (const File& f : m.Files) {
    if (!f.Link.empty()) continue;
    auto p = store.contentPath(f.SHA256);
    std::error_code ec;
    if (!p || fs::file_size(*p, ec) != static_cast<uintmax_t>(f.Size) || ec) return false;
  }
  return true;
}

}  // namespace

Result<GenerateResult> generateRelease(const GenerateOptions& o) {
  if (!validID(o.game) || o.game == kLauncherId)
    return fail(Error(ErrorKind::other, "id de juego no válido: " + o.game));
  if (o.size < 0 || o.files < 1 || o.files > 10'000'000)
    return fail(Error(ErrorKind::other, "tamaño o número de archivos no válido"));
  if (!validVersion(o.version)) return fail(Error(ErrorKind::other, "versión no válida: " + o.version));
  Store store(o.dataDir, o.keyFile.empty() ? defaultDevKey() : o.keyFile);
  if (auto st = store.open(); !st) return fail(st.error());

  if (!store.game(o.game)) {
    GameRecord g;
    g.ID = o.game;
    g.Name = o.game;
    g.Name[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(g.Name[0])));
    g.Tagline = "Publicación generada para las pruebas de rendimiento.";
    g.Site = "/juegos/" + o.game;
    g.Store = "/es/tienda/" + o.game + "/";
    g.Order = 100;
    g.Owners = store.accountEmails();
    if (auto st = store.saveGame(g); !st) return fail(st.error());
    if (auto st = writeArt(store.dir() / "art" / o.game, o.game, g.Name); !st) return fail(st.error());
  }

  if (o.edited < 0 || o.edited > o.files || o.renamed < 0 || o.edited + o.renamed > o.files)
    return fail(Error(ErrorKind::other, "número de archivos cambiados o renombrados no válido"));
  // Holds the options that shape the contents; the thread count stays out because it changes only
  // the speed. The version is compared on its own.
  const GeneratedWith wanted{o.size, o.files, o.seed, o.edited, o.removeBlock, o.renamed};
  if (auto current = store.release(o.game);
      current && current->Generated == wanted && current->Man.Version == o.version && complete(store, current->Man)) {
    // A release generated before indexes were written gets them now.
    if (auto st = store.writeChunkIndexes(current->Man); !st) return fail(st.error());
    return GenerateResult{current->Man, true};
  }

  const auto sizes = fileSizes(o.size, o.files, static_cast<uint64_t>(o.seed));
  std::vector<char> kind(static_cast<size_t>(o.files), 'k');  // kept, 'e'dited or 'r'enamed
  for (int64_t e = 0; e < o.edited; ++e) {
    // 10 files with 3 edited picks indexes 0, 3 and 6. As edited never exceeds files, no index
    // comes up twice; a picked file that is too small stays 'k', so fewer may be edited than
    // asked.
    const auto i = static_cast<size_t>(e * o.files / o.edited);
    if (sizes[i] >= kSmallestEdited) kind[i] = 'e';
  }
  for (int64_t i = o.files - 1, left = o.renamed; i >= 0 && left > 0; --i)
    if (kind[static_cast<size_t>(i)] == 'k') {
      kind[static_cast<size_t>(i)] = 'r';
      --left;
    }
  Manifest manifest;
  // Sized before the threads start, so each worker fills its own elements without a lock and no
  // reallocation moves them.
  manifest.Files.resize(static_cast<size_t>(o.files));
  std::atomic<int64_t> next{0};
  std::mutex errMu;
  std::optional<Error> firstError;
  // hardware_concurrency may return 0 when the number is unknown; the clamp makes that one thread.
  int threads = o.threads > 0 ? o.threads : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  {
    // The jthreads join when this vector leaves its scope, so the code after it reads firstError
    // and the manifest without the lock.
    std::vector<std::jthread> workers;
    for (int t = 0; t < threads; ++t) {
      workers.emplace_back([&] {
        std::vector<char> buf(1 << 20);
        for (int64_t i = next++; i < o.files; i = next++) {
          {
            std::lock_guard lock(errMu);
            if (firstError) return;
          }
          File& f = manifest.Files[static_cast<size_t>(i)];
          const char k = kind[static_cast<size_t>(i)];
          // The seed comes from the index and not from the kind, so a renamed file keeps its bytes
          // and an edited one keeps most of them.
          const uint64_t seed = mixIndex(static_cast<uint64_t>(o.seed), static_cast<uint64_t>(i));
          const int64_t size = sizes[static_cast<size_t>(i)];
          const Segments content = k == 'e' ? editedContent(seed, size, o.removeBlock) : Segments{{size, seed, 0}};
          f.Path = filePath(i, k == 'r');
          f.Size = totalLength(content);
          f.Mode = 0644;
          if (auto st = writeContent(store, content, f.Size, buf, f.SHA256); !st) {
            std::lock_guard lock(errMu);
            if (!firstError) firstError = st.error();
            return;
          }
        }
      });
    }
  }
  if (firstError) return fail(*firstError);

  // The program, so that the generated game can also be played.
  fs::path program = store.dir() / "files" / (".tmp-program-" + randomHex(4));
  std::string text = sampleProgram(o.game, o.version);
  if (auto st = writeAtomic(program, text); !st) return fail(st.error());
  File launch{sampleLaunch(o.game), static_cast<int64_t>(text.size()), sha256Hex(text), 0755, "", ""};
  auto imported = store.importContent(program, launch.SHA256);
  std::error_code ec;
  fs::remove(program, ec);
  if (!imported) return fail(imported.error());
  manifest.Files.push_back(launch);
  // Index order is not path order: "bin/" goes ahead of "datos/", and past a million files the
  // five-digit folder 10000 sorts before 1001.
  std::sort(manifest.Files.begin(), manifest.Files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });

  std::string notes =
      "Publicación generada: " + std::to_string(o.files) + " archivos, " + std::to_string(o.size) + " bytes.";
  auto published =
      store.publishManifest(o.game, std::move(manifest), PublishInfo{o.version, notes, launch.Path, ""}, wanted);
  if (!published) return fail(published.error());
  return GenerateResult{*published, false};
}

}  // namespace quorvane::devservice
