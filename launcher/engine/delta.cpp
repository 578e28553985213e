// The chunk assembly: the index, the local copy's chunks, the proof of the staged prefix, the
// writer that checks every chunk, and the attempt that puts them together.
#include "engine/delta.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/digest.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "engine/file_steps.h"
#include "engine/work_priority.h"
#include "records/chunk_index.h"

namespace quorvane {
namespace fs = std::filesystem;

// Digests are uniform already: their first bytes are as good a hash as any.
struct ChunkDigestHash {
  size_t operator()(const std::array<uint8_t, 32>& d) const {
    size_t h = 0;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

void ProgressShare::set(int64_t done, int64_t total) {
  task_.done.fetch_add(done - done_);
  task_.total.fetch_add(total - total_);
  done_ = done;
  total_ = total;
}

namespace {

constexpr size_t kPiece = 256 * 1024;
// As the whole download does: written bytes go to the disk in steps while the assembly goes on.
constexpr int64_t kAssemblyWritebackStep = 8 << 20;

// The smallest chunks an index may have: the release tool's. An index with smaller ones would be
// larger than the release tool ever makes one for its content, and holding it is what a hostile
// host could make the engine spend its memory on.
[[nodiscard]] int64_t smallestAcceptedChunk() {
  return std::max<int64_t>(chunks::kReleaseRule.min, 1);
}

[[nodiscard]] std::string hexOf(const std::array<uint8_t, 32>& digest) {
  return toHex(std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

// Whether a failure is the index's (fetch the content whole) or the attempt's (retry it, or end
// the download as the whole one would).
[[nodiscard]] bool attemptFailure(const Error& err) {
  return is(err, ErrorKind::offline) || is(err, ErrorKind::link_expired) || is(err, ErrorKind::cancelled) ||
         is(err, ErrorKind::disk) || is(err, PageCode::login);
}

}  // namespace

size_t chunkIndexLimit(int64_t size) {
  static const size_t head = chunks::encode(chunks::Index{}).size();
  static const size_t perChunk = chunks::encode(chunks::Index{.chunks = {chunks::Chunk{}}}).size() - head;
  const int64_t most = std::max<int64_t>(size, 0) / smallestAcceptedChunk() + 1;
  return head + perChunk * static_cast<size_t>(most);
}

// What the first attempt learned: the index, and where the local copy holds each of its chunks.
struct ChunkAssembly::Plan {
  chunks::Index index;
  std::unordered_map<std::array<uint8_t, 32>, chunks::Chunk, ChunkDigestHash> local;
};

namespace {

// One run of the new file from the index: chunks [from, to) either all in the local copy or all
// to fetch.
struct Piece {
  size_t from = 0, to = 0;
  bool fetched = false;
};

// Runs of the chunks from `first` on, adjacent chunks to fetch merged into one.
[[nodiscard]] std::vector<Piece> piecesOf(const ChunkAssembly::Plan& plan, size_t first) {
  std::vector<Piece> pieces;
  const auto& all = plan.index.chunks;
  for (size_t i = first; i < all.size(); ++i) {
    auto found = plan.local.find(all[i].sha256);
    const bool fetched = found == plan.local.end() || found->second.length != all[i].length;
    if (!pieces.empty() && pieces.back().fetched == fetched && fetched) {
      pieces.back().to = i + 1;
    } else {
      pieces.push_back({i, i + 1, fetched});
    }
  }
  return pieces;
}

// The staging file as the assembly writes it: every byte into the whole digest and the current
// chunk's, each chunk compared with the index as it ends. `proven` is where the last whole,
// proved chunk ends: what a failed attempt leaves for the next.
class ChunkWriter {
 public:
  ChunkWriter(const fs::path& path, const chunks::Index& index, size_t next, int64_t at, Sha256& whole)
      : path_(path), index_(index), next_(next), at_(at), proven_(at), handed_(at), whole_(whole) {}

  [[nodiscard]] Status open() {
    using From = files::WritingFile::From;
    if (!file_.open(path_, at_ > 0 ? From::end : From::empty)) return fail(files::lastDiskFailure("abrir", path_));
    return {};
  }
  [[nodiscard]] Status write(const char* data, size_t size);
  [[nodiscard]] int64_t proven() const { return proven_; }
  [[nodiscard]] Status close() {
    if (!file_.close()) return fail(files::lastDiskFailure("cerrar", path_));
    return {};
  }
  // Ends an attempt that failed: what follows the last proved chunk goes, so the staging file
  // holds nothing unproved.
  void keepProven() {
    file_.reset();
    std::error_code ec;
    if (files::sizeOf(path_).value_or(0) > proven_) fs::resize_file(path_, static_cast<uintmax_t>(proven_), ec);
  }

 private:
  const fs::path& path_;
  const chunks::Index& index_;
  size_t next_;  // the chunk being written
  int64_t at_;   // bytes in the file
  int64_t proven_;
  int64_t handed_;  // bytes whose write-back has been started
  Sha256& whole_;
  Sha256 chunk_;
  files::WritingFile file_;
};

Status ChunkWriter::write(const char* data, size_t size) {
  while (size > 0) {
    if (next_ >= index_.chunks.size()) return fail(Error(ErrorKind::corrupt, "más bytes que el índice"));
    const chunks::Chunk& c = index_.chunks[next_];
    const size_t take = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(size), c.offset + c.length - at_));
    if (!file_.write(data, take)) return fail(files::lastDiskFailure("escribir", path_));
    whole_.update(data, take);
    chunk_.update(data, take);
    at_ += static_cast<int64_t>(take);
    data += take;
    size -= take;
    if (at_ == c.offset + c.length) {
      if (chunk_.hex() != hexOf(c.sha256)) return fail(Error(ErrorKind::corrupt, "un trozo no es el del índice"));
      proven_ = at_;
      ++next_;
    }
  }
  if (at_ - handed_ >= kAssemblyWritebackStep) {
    file_.startWriteback(handed_, at_ - handed_);
    handed_ = at_;
  }
  return {};
}

// How much of the staging file is the content's: its whole chunks from the start whose digests
// are the index's. What follows them is cut off. Those bytes go into `whole`. Answers the first
// chunk still to write.
[[nodiscard]] Result<size_t> proveStaged(const Ctx& ctx, const fs::path& staging, const chunks::Index& index,
                                         Sha256& whole) {
  const int64_t staged = files::sizeOf(staging).value_or(0);
  size_t next = 0;
  int64_t proven = 0;
  if (staged > 0 && staged <= index.size) {
    files::ReadingFile in(staging);
    if (!in.ok()) return fail(files::lastDiskFailure("abrir", staging));
    auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    Sha256 chunk;
    bool spoiled = false;  // `whole` took in a chunk that failed
    while (!spoiled && next < index.chunks.size() && index.chunks[next].offset + index.chunks[next].length <= staged) {
      if (ctx->done()) return fail(*ctx->err());
      int64_t left = index.chunks[next].length;
      while (left > 0) {
        const int64_t n = in.read(buf.get(), static_cast<size_t>(std::min<int64_t>(left, kPiece)));
        if (n <= 0) return fail(files::lastDiskFailure("leer", staging));
        chunk.update(buf.get(), static_cast<size_t>(n));
        whole.update(buf.get(), static_cast<size_t>(n));
        left -= n;
      }
      if (chunk.hex() != hexOf(index.chunks[next].sha256)) {
        spoiled = true;
        break;
      }
      proven += index.chunks[next].length;
      ++next;
    }
    if (spoiled) {
      // The whole digest starts again over the proved part.
      whole.reset();
      files::ReadingFile again(staging);
      for (int64_t left = proven; left > 0;) {
        const int64_t n = again.read(buf.get(), static_cast<size_t>(std::min<int64_t>(left, kPiece)));
        if (n <= 0) return fail(files::lastDiskFailure("leer", staging));
        whole.update(buf.get(), static_cast<size_t>(n));
        left -= n;
      }
    }
  }
  if (proven == staged) return next;
  if (proven == 0) {
    files::removeFile(staging);
    return size_t{0};
  }
  std::error_code ec;
  fs::resize_file(staging, static_cast<uintmax_t>(proven), ec);
  if (ec) return fail(files::diskFailure("recortar", staging, ec.value()));
  return next;
}

// Where a run of chunks stands in the local copy.
struct Span {
  int64_t offset = 0, length = 0;
};

// Copies the chunks [piece.from, piece.to) from the local copy, where each one stands. Chunks that
// follow each other there too (most of an unchanged stretch) are read as one.
[[nodiscard]] Status copyLocal(const Ctx& ctx, const ChunkAssembly::Plan& plan, const Piece& piece,
                               std::ifstream& earlier, ChunkWriter& out) {
  std::vector<Span> spans;
  for (size_t i = piece.from; i < piece.to; ++i) {
    const chunks::Chunk& there = plan.local.at(plan.index.chunks[i].sha256);
    if (!spans.empty() && spans.back().offset + spans.back().length == there.offset) {
      spans.back().length += there.length;
    } else {
      spans.push_back({there.offset, there.length});
    }
  }
  auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
  for (const Span& there : spans) {
    earlier.clear();
    earlier.seekg(there.offset);
    for (int64_t left = there.length; left > 0;) {
      if (ctx->done()) return fail(*ctx->err());
      const auto n = static_cast<size_t>(std::min<int64_t>(left, kPiece));
      if (!earlier.read(buf.get(), static_cast<std::streamsize>(n))) {
        // The local copy changed since it was read: its chunk is not what was found.
        return fail(Error(ErrorKind::corrupt, "la copia local ha cambiado"));
      }
      if (auto written = out.write(buf.get(), n); !written) return written;
      left -= static_cast<int64_t>(n);
      PriorityGroup::refreshCurrent();
    }
  }
  return {};
}

}  // namespace

ChunkAssembly::ChunkAssembly(ChunkHost& host, ProgressShare& share, fs::path staging, const File& entry,
                             fs::path earlier)
    : host_(host), share_(share), staging_(std::move(staging)), entry_(entry), earlier_(std::move(earlier)) {}

ChunkAssembly::~ChunkAssembly() = default;

Result<Assembled> ChunkAssembly::attempt(const Ctx& ctx, const File& current) {
  auto wholeInstead = [this](const Error& why) -> Result<Assembled> {
    logf("trozos de %s: %s; se descarga entero", entry_.Path.c_str(), why.message().c_str());
    return Assembled::wholeInstead;
  };
  if (!plan_) {
    auto text = host_.fetchIndex(ctx, current.Chunks.value_or(std::string()), chunkIndexLimit(entry_.Size));
    if (!text) return attemptFailure(text.error()) ? Result<Assembled>(fail(text.error())) : wholeInstead(text.error());
    auto index = chunks::decode(*text, entry_.Size);
    if (!index) return wholeInstead(index.error());
    if (static_cast<int64_t>(index->rule.min) < smallestAcceptedChunk()) {
      return wholeInstead(Error(ErrorKind::corrupt, "trozos más pequeños de lo que se admite"));
    }
    auto local = chunks::chunkFile(earlier_, index->rule);
    if (ctx->done()) return fail(*ctx->err());
    if (!local) return wholeInstead(local.error());
    auto plan = std::make_unique<Plan>();
    plan->index = std::move(*index);
    for (const chunks::Chunk& c : local->chunks) plan->local.try_emplace(c.sha256, c);
    plan_ = std::move(plan);
  }

  Sha256 whole;
  auto first = proveStaged(ctx, staging_, plan_->index, whole);
  if (!first) return fail(first.error());
  const auto& all = plan_->index.chunks;
  const int64_t staged = *first < all.size() ? all[*first].offset : plan_->index.size;
  const std::vector<Piece> pieces = piecesOf(*plan_, *first);
  int64_t toFetch = 0;
  for (const Piece& p : pieces) {
    if (p.fetched) toFetch += all[p.to - 1].offset + all[p.to - 1].length - all[p.from].offset;
  }
  share_.set(staged, staged + toFetch);

  ChunkWriter out(staging_, plan_->index, *first, staged, whole);
  if (auto opened = out.open(); !opened) return fail(opened.error());
  std::ifstream earlier(earlier_, std::ios::binary);
  for (const Piece& p : pieces) {
    Status put;
    if (p.fetched) {
      const int64_t from = all[p.from].offset, last = all[p.to - 1].offset + all[p.to - 1].length - 1;
      put = host_.fetchRange(ctx, current.URL, from, last, [&](const char* data, size_t size) -> Status {
        if (auto written = out.write(data, size); !written) return written;
        share_.add(static_cast<int64_t>(size));
        return {};
      });
    } else {
      put = copyLocal(ctx, *plan_, p, earlier, out);
    }
    if (!put) {
      out.keepProven();
      if (ctx->done()) return fail(*ctx->err());
      if (attemptFailure(put.error())) return fail(put.error());
      return wholeInstead(put.error());
    }
  }
  if (auto closed = out.close(); !closed) return fail(closed.error());
  if (whole.hex() == entry_.SHA256) return Assembled::done;
  files::removeFile(staging_);
  share_.set(0, entry_.Size);
  return wholeInstead(Error(ErrorKind::corrupt, "el archivo hecho de trozos no es el de la versión"));
}

}  // namespace quorvane
