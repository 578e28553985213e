// Building a content from its chunk index: the chunks a local copy of an earlier state already
// holds are copied from it, and only the others are fetched, adjacent ones in one ranged request.
//
// The new file grows in the staging file from its start, in offset order, as a whole download
// fills it, so a run that ends early leaves a prefix that the next run takes up. That prefix is
// proved chunk by chunk against the index before it is kept; every chunk written is checked
// against its digest as it is written, and the finished file against the signed whole-file
// digest, which alone decides. The index is a hint: when it is missing, damaged, too large or does
// not fit the content, or when the host does not answer ranges, the content is fetched whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "engine/task.h"
#include "records/records.h"

namespace quorvane {

// What the assembly needs of the network: the download engine's transfers, under its stall
// watch, its rate budget and its priority group.
class ChunkHost {
 public:
  virtual ~ChunkHost() = default;
  // The whole answer of `url` when it is at most `limit` bytes. A missing or refused index and
  // one longer than the limit fail as "other" or "corrupt"; the transport's failures, an expired
  // address and a refused session as the whole download reports them.
  [[nodiscard]] virtual Result<std::string> fetchIndex(const Ctx& ctx, const std::string& url, size_t limit) = 0;
  // The bytes `first` to `last` of `url`, in pieces to `sink`. "corrupt" when the host answers
  // anything but exactly that part (the whole content, another part, more bytes).
  using Sink = std::function<Status(const char* data, size_t size)>;
  [[nodiscard]] virtual Status fetchRange(const Ctx& ctx, const std::string& url, int64_t first, int64_t last,
                                          const Sink& sink) = 0;
};

// The part of a task's counters that one content stands for. A whole download counts the
// content's size in `total` and its staged bytes in `done`; an assembly counts only what it
// fetches beyond what is staged, so that speed and time left are the network's. Used by one
// worker at a time.
class ProgressShare {
 public:
  ProgressShare(Task& task, int64_t done, int64_t total) : task_(task), done_(done), total_(total) {}
  void set(int64_t done, int64_t total);
  void add(int64_t bytes) { set(done_ + bytes, total_); }

 private:
  Task& task_;
  int64_t done_;
  int64_t total_;
};

enum class Assembled : uint8_t { done, wholeInstead };

// One content built from its index and a local copy, over as many attempts as its download
// makes: the index and the local copy's chunks are read once, by the first attempt that needs
// them. Every attempt resumes what the staging file holds.
class ChunkAssembly {
 public:
  ChunkAssembly(ChunkHost& host, ProgressShare& share, std::filesystem::path staging, const File& entry,
                std::filesystem::path earlier);
  ~ChunkAssembly();
  ChunkAssembly(const ChunkAssembly&) = delete;
  ChunkAssembly& operator=(const ChunkAssembly&) = delete;

  // One attempt with the entry's current addresses (`current` differs from the entry in its
  // addresses only). "done": the staging file holds the content, proved. "wholeInstead": the
  // index cannot serve (said in one log line) or the built file failed its digest; the staging
  // file then holds only proved chunks, or nothing. A failure is the transport's, the disk's or
  // the caller's, for the download's retries to judge.
  [[nodiscard]] Result<Assembled> attempt(const Ctx& ctx, const File& current);

  struct Plan;

 private:
  ChunkHost& host_;
  ProgressShare& share_;
  const std::filesystem::path staging_;
  const File& entry_;
  const std::filesystem::path earlier_;
  std::unique_ptr<Plan> plan_;
};

// The longest index the engine reads for a content of `size` bytes: as many chunks as the
// smallest chunks it accepts make of that size. Longer ones are refused unread.
[[nodiscard]] size_t chunkIndexLimit(int64_t size);

}  // namespace quorvane
