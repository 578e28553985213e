#include "cli/cli_shell.h"

namespace quorvane::cli {

namespace {

// A text member of an event's payload; empty when it is missing or not text (nlohmann's value()
// would throw, and no exception may leave the thread that sends events).
std::string textOf(const Json& payload, const char* key) {
  if (!payload.is_object()) return {};
  auto it = payload.find(key);
  return it != payload.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The "progress" payload (toJson of Progress). Read by hand: the record decoder has no floating
// point fields, and "speed" is one.
Progress progressOf(const Json& payload) {
  auto number = [&](const char* key) -> double {
    auto it = payload.find(key);
    return it != payload.end() && it->is_number() ? it->get<double>() : 0;
  };
  Progress p;
  p.Game = textOf(payload, "game");
  p.Phase = textOf(payload, "phase");
  p.Done = static_cast<int64_t>(number("done"));
  p.Total = static_cast<int64_t>(number("total"));
  p.Speed = number("speed");
  p.ETA = payload.contains("eta") ? static_cast<int64_t>(number("eta")) : -1;
  return p;
}

}  // namespace

void CliShell::watch(const std::string& game, ProgressDisplay* display) {
  std::lock_guard lock(mu_);
  game_ = game;
  display_ = display;
  end_ = {};
}

void CliShell::answerFolder(std::string folder) {
  std::lock_guard lock(mu_);
  folder_ = std::move(folder);
}

void CliShell::stopDisplay() {
  std::lock_guard lock(mu_);
  display_ = nullptr;
}

CliShell::TaskEnd CliShell::taskEnd() const {
  std::lock_guard lock(mu_);
  return end_;
}

void CliShell::waitForEvent(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  const uint64_t seen = events_;
  changed_.wait_for(lock, limit, [&] { return events_ != seen; });
}

std::optional<std::string> CliShell::chooseFolder(const std::string&, const std::string&) {
  std::lock_guard lock(mu_);
  return std::exchange(folder_, std::nullopt);
}

void CliShell::emit(const std::string& event, const Json& payload) {
  record(event, payload);
  changed_.notify_all();
}

void CliShell::record(const std::string& event, const Json& payload) {
  // Drawn under the lock: the reporting thread's last tick may come after the task ended, and
  // stopDisplay must not return while it is drawing on a display about to go.
  std::lock_guard lock(mu_);
  ++events_;
  const bool ours = !game_.empty() && textOf(payload, "game") == game_;
  if (event == "session") end_.sessionEnded = true;
  if (event == "failed" && ours) end_.failure = textOf(payload, "code");
  if (event == "progress" && ours && display_ != nullptr) display_->show(progressOf(payload));
}

}  // namespace quorvane::cli
