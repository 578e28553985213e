// What a program's install, update or repair of a game has done so far, published beside the
// game's lock for every other program of the player (`quorvane status`, the window showing a
// download that the command line runs). The owner rewrites it about once a second; it is believed
// only while the game's lock is held, so one left by a crash or a power cut says nothing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace quorvane {

struct PublishedProgress {
  std::string Phase;    // the task's phase, as the page names it
  int64_t Done = 0;     // bytes
  int64_t Total = 0;    // bytes
  int64_t Speed = 0;    // bytes per second; 0 when unknown
  int64_t ETA = -1;     // seconds left; -1 when unknown
  std::string Program;  // the file name of the program that runs the task
};
template <class V>
void describe(V& v, PublishedProgress& p) {
  v("phase", p.Phase);
  v("done", p.Done);
  v("total", p.Total);
  v("speed", p.Speed);
  v("eta", p.ETA);
  v("program", p.Program);
}

// Replaces the record of game `id`; a failure is logged, since the task goes on without it.
void publishProgress(const std::string& id, const PublishedProgress& progress);
// Removes it, before the owner lets go of the lock.
void withdrawProgress(const std::string& id);
// The record of game `id`, when there is one that reads; the caller checks the lock.
[[nodiscard]] std::optional<PublishedProgress> publishedProgress(const std::string& id);

}  // namespace quorvane
