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

uint64_t mixIndex(uint64_t seed, uint64_t index) {
  uint64_t z = seed * 0x9e3779b97f4a7c15ull + index + 0x632be59bd9b4e019ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

std::string filePath(int64_t i) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "datos/%04lld/archivo-%06lld.bin", static_cast<long long>(i / 100),
                static_cast<long long>(i));
  return buf;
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
    sizes[i] = total / sum * weights[i] + total % sum * weights[i] / sum;
    given += sizes[i];
  }
  for (int64_t i = 0; given < total; i = (i + 1) % count, ++given) sizes[i]++;
  return sizes;
}

// Writes one generated content into files/ under its digest.
Status writeContent(Store& store, uint64_t seed, int64_t size, std::vector<char>& buf, std::string& digest) {
  PendingFile file(store.dir() / "files");
  if (!file.ok()) return fail(Error(ErrorKind::disk, "no se puede escribir " + file.path().string()));
  Sha256 hash;
  bool ok = true;
  for (int64_t off = 0; ok && off < size;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), size - off));
    fillSampleBytes(seed, static_cast<uint64_t>(off), buf.data(), n);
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

  const GeneratedWith wanted{o.size, o.files, o.seed};
  if (auto current = store.release(o.game);
      current && current->Generated == wanted && current->Man.Version == o.version && complete(store, current->Man))
    return GenerateResult{current->Man, true};

  const auto sizes = fileSizes(o.size, o.files, static_cast<uint64_t>(o.seed));
  Manifest manifest;
  manifest.Files.resize(static_cast<size_t>(o.files));
  std::atomic<int64_t> next{0};
  std::mutex errMu;
  std::optional<Error> firstError;
  int threads = o.threads > 0 ? o.threads : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  {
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
          f.Path = filePath(i);
          f.Size = sizes[static_cast<size_t>(i)];
          f.Mode = 0644;
          if (auto st = writeContent(store, mixIndex(static_cast<uint64_t>(o.seed), static_cast<uint64_t>(i)), f.Size,
                                     buf, f.SHA256);
              !st) {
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
  std::sort(manifest.Files.begin(), manifest.Files.end(), [](const File& a, const File& b) { return a.Path < b.Path; });

  std::string notes =
      "Publicación generada: " + std::to_string(o.files) + " archivos, " + std::to_string(o.size) + " bytes.";
  auto published =
      store.publishManifest(o.game, std::move(manifest), PublishInfo{o.version, notes, launch.Path, ""}, wanted);
  if (!published) return fail(published.error());
  return GenerateResult{*published, false};
}

}  // namespace quorvane::devservice
