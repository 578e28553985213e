// Chunk indexes beside a release's contents, several contents at a time: chunking is bound by
// SHA-256, so one thread per processor (up to four) writes them in a fraction of one thread's time.
#include "release_chunks.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/file_io.h"
#include "base/utf8_path.h"
#include "records/chunk_index.h"

namespace quorvane {
namespace fs = std::filesystem;

namespace {

// Writes one index file per distinct content of a manifest and then records the index addresses in
// the manifest's entries. writeChunkIndexes reduces the entries to one Job per digest, and runAll
// shares the jobs among threads that each call writeOne. The digests it returns are what
// nameChunkIndexes needs, so the two are called in that order. A Job points into the manifest's
// file list, which must stay unchanged until the threads are done.
struct Job {
  const File* file = nullptr;  // the first entry of the content
  fs::path from, to;
};

// An index that is missing, does not decode for this size or was cut by another rule counts as
// absent, so writeOne makes it anew.
bool alreadyThere(const fs::path& path, int64_t size) {
  auto bytes = readWhole(path);
  if (!bytes) return false;
  auto index = chunks::decode(*bytes, size);
  return index && index->rule == chunks::kReleaseRule;
}

Status writeOne(const Job& job, bool keepExisting) {
  if (keepExisting && alreadyThere(job.to, job.file->Size)) return {};
  auto index = chunks::chunkFile(job.from, chunks::kReleaseRule);
  if (!index) return fail(index.error());
  // Compared before anything is written, so a changed content leaves no new index behind.
  if (index->size != job.file->Size)
    return fail(Error(ErrorKind::other, utf8FromPath(job.from) + " changed while the release was read"));
  if (auto st = writeFileAtomic(job.to, chunks::encode(*index), 0644); !st)
    return fail(Error::wrapPrefix("cannot write " + utf8FromPath(job.to), st.error()));
  return {};
}

// Runs the jobs on `threads` threads; the first failure stops the others at their next job.
Status runAll(const std::vector<Job>& jobs, int threads, bool keepExisting) {
  std::atomic<size_t> next{0};
  std::mutex mu;
  std::optional<Error> first;
  auto work = [&] {
    // The atomic increment gives each index to one thread only. With 3 jobs the threads draw 0, 1
    // and 2, and any later draw ends its loop.
    for (size_t i = next++; i < jobs.size(); i = next++) {
      {
        std::lock_guard lock(mu);
        if (first) return;
      }
      if (auto st = writeOne(jobs[i], keepExisting); !st) {
        std::lock_guard lock(mu);
        if (!first) first = st.error();
        return;
      }
    }
  };
  {
    // The jthreads join when this block ends, which is why `first` can be read below without the
    // lock.
    std::vector<std::jthread> workers;
    // Starts at 1 because the calling thread works too: 4 threads means 3 started here.
    for (int t = 1; t < threads; ++t) workers.emplace_back(work);
    work();
  }
  if (first) return fail(*first);
  return {};
}

}  // namespace

std::string chunkIndexName(const std::string& sha256) {
  return sha256 + ".chunks";
}

Result<std::set<std::string>> writeChunkIndexes(const Manifest& manifest,
                                                const std::function<fs::path(const File&)>& source,
                                                const ChunkIndexOptions& options) {
  std::map<std::string, Job> contents;
  for (const File& f : manifest.Files) {
    // The lower bound of 1 leaves out empty files even when minSize is 0.
    if (!f.Link.empty() || f.Size < std::max<int64_t>(options.minSize, 1)) continue;
    // try_emplace keeps the first entry of a digest, so later files with the same content add no
    // job.
    contents.try_emplace(f.SHA256, Job{&f, source(f), options.dir / pathFromUtf8(chunkIndexName(f.SHA256))});
  }
  std::set<std::string> indexed;
  if (contents.empty()) return indexed;
  if (auto st = createFolders(options.dir); !st) return fail(st.error());
  std::vector<Job> jobs;
  for (auto& [digest, job] : contents) {
    indexed.insert(digest);
    jobs.push_back(std::move(job));
  }
  // hardware_concurrency() may answer 0 when the count is unknown; the clamp makes that 1, and
  // turns 16 into 4.
  const int threads =
      options.threads > 0 ? options.threads : static_cast<int>(std::clamp(std::thread::hardware_concurrency(), 1u, 4u));
  if (auto st = runAll(jobs, std::min<int>(threads, static_cast<int>(jobs.size())), options.keepExisting); !st)
    return fail(st.error());
  return indexed;
}

void nameChunkIndexes(Manifest& manifest, const std::set<std::string>& indexed, const std::string& baseUrl) {
  std::string base = baseUrl;
  while (!base.empty() && base.back() == '/') base.pop_back();
  for (File& f : manifest.Files)
    if (f.Link.empty() && indexed.contains(f.SHA256)) f.Chunks = base + "/" + chunkIndexName(f.SHA256);
}

}  // namespace quorvane
