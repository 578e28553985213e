/*
 * Shares a task's progress between programs through one small JSON file per game in the lock
 * folder, replaced whole at each update and removed at the end.
 */
#include "store/progress_record.h"

#include <filesystem>
#include <system_error>

#include "base/file_io.h"
#include "base/json.h"
#include "base/log.h"
#include "records/ids.h"
#include "store/game_lock.h"

namespace quorvane {

namespace {

std::filesystem::path progressPath(const std::string& id) {
  return lockFolder() / (id + ".progreso.json");
}

}  // namespace

void publishProgress(const std::string& id, const PublishedProgress& progress) {
  // The id becomes part of a file name, so it is checked before any path is built.
  if (!validID(id)) return;
  if (auto written = writeFileAtomic(progressPath(id), encodeJson(progress), 0644); !written) {
    logf("progreso de %s: %s", id.c_str(), written.error().message().c_str());
  }
}

void withdrawProgress(const std::string& id) {
  if (!validID(id)) return;
  // With an error code, remove does not throw when the file system refuses.
  std::error_code ec;
  std::filesystem::remove(progressPath(id), ec);
}

std::optional<PublishedProgress> publishedProgress(const std::string& id) {
  if (!validID(id)) return std::nullopt;
  auto text = readWhole(progressPath(id));
  if (!text) return std::nullopt;
  PublishedProgress progress;
  // Decoding can fail with some fields already filled, so a partial record is dropped whole.
  if (!decodeJson(*text, progress)) return std::nullopt;
  return progress;
}

}  // namespace quorvane
