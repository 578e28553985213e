/*
 * Stands in for the shell of a backend under test: what the backend sends is stored, and its
 * dialogs are answered from queues the test fills beforehand. One mutex guards the stored state
 * and the queues, so the backend may call from other threads while the test looks on, and the
 * getters return copies that later calls do not change. emit wakes waitFor through a condition
 * variable, so a test can wait for an event rather than sleep.
 */
#include "support/recording_shell.h"

#include <algorithm>

namespace quorvane::testing {

void RecordingShell::emit(const std::string& event, const Json& payload) {
  // Runs before the lock is taken, as the mutex is not recursive and the callback may call
  // events() or count(). The event is not in the log yet at that moment.
  if (onEmit) onEmit({event, payload});
  {
    std::lock_guard lock(mu_);
    events_.push_back({event, payload});
  }
  changed_.notify_all();
}

std::string RecordingShell::ask(const std::string& title, const std::string&, const std::vector<std::string>&) {
  std::lock_guard lock(mu_);
  titles_.push_back(title);
  if (asks_.empty()) return "";
  std::string answer = asks_.front();
  asks_.pop_front();
  return answer;
}

std::optional<std::string> RecordingShell::chooseFolder(const std::string& title, const std::string&) {
  std::lock_guard lock(mu_);
  titles_.push_back(title);
  // A queued nullopt is a scripted cancel and takes its turn like a folder; an empty queue gives
  // the same answer.
  if (folders_.empty()) return std::nullopt;
  auto answer = folders_.front();
  folders_.pop_front();
  return answer;
}

void RecordingShell::openUrl(const std::string& url) {
  std::lock_guard lock(mu_);
  opened_.push_back(url);
}

void RecordingShell::showWindow() {
  std::lock_guard lock(mu_);
  ++shown_;
}

void RecordingShell::quit() {}

void RecordingShell::notify(const Notice& notice) {
  std::lock_guard lock(mu_);
  notices_.push_back(notice);
}

std::vector<Notice> RecordingShell::notices() const {
  std::lock_guard lock(mu_);
  return notices_;
}

void RecordingShell::answerAsk(std::string label) {
  std::lock_guard lock(mu_);
  asks_.push_back(std::move(label));
}

void RecordingShell::answerFolder(std::optional<std::string> folder) {
  std::lock_guard lock(mu_);
  folders_.push_back(std::move(folder));
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

size_t RecordingShell::count(const std::string& name) const {
  std::lock_guard lock(mu_);
  return static_cast<size_t>(
      std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; }));
}

// Counts from the last clear(), so events sent before the call count too: with one "x" already
// logged, waiting for n = 1 returns at once. To wait for a further one, clear first or raise n.
bool RecordingShell::waitFor(const std::string& name, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(
               std::count_if(events_.begin(), events_.end(), [&](const Event& e) { return e.name == name; })) >= n;
  });
}

// Queued answers, opened URLs, dialog titles and the window count stay as they are.
void RecordingShell::clear() {
  std::lock_guard lock(mu_);
  events_.clear();
  notices_.clear();
}

std::vector<std::string> RecordingShell::opened() const {
  std::lock_guard lock(mu_);
  return opened_;
}

std::vector<std::string> RecordingShell::dialogTitles() const {
  std::lock_guard lock(mu_);
  return titles_;
}

int RecordingShell::windowShown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

}  // namespace quorvane::testing
