// The command line's side of the Shell seam: the application object's events drive the progress
// display and tell the waiting command how its task ended; the folder "dialog" answers --dir.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "app/shell.h"
#include "cli/progress.h"

namespace quorvane::cli {

class CliShell final : public Shell {
 public:
  // How the task of the watched game ended, as its events told.
  struct TaskEnd {
    std::string failure;        // the page's code of a "failed" event; empty when none came
    bool sessionEnded = false;  // "session": the service no longer accepts the sign-in
  };

  // The game whose events count from now on, and where its progress shows (none: nowhere).
  void watch(const std::string& game, ProgressDisplay* display);
  // No progress is drawn once this returns, so that the display may go.
  void stopDisplay();
  // The folder that the next folder question answers.
  void answerFolder(std::string folder);
  [[nodiscard]] TaskEnd taskEnd() const;
  // Waits until an event arrives or `limit` passes; the caller looks at what it waits for again.
  void waitForEvent(std::chrono::milliseconds limit);

  void emit(const std::string& event, const Json& payload) override;
  // Nothing asks a question of the command line: the only one is the window's close question.
  std::string ask(const std::string&, const std::string&, const std::vector<std::string>&) override { return {}; }
  std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) override;
  void openUrl(const std::string&) override {}
  void showWindow() override {}
  void quit() override {}

 private:
  void record(const std::string& event, const Json& payload);

  mutable std::mutex mu_;
  std::condition_variable changed_;
  uint64_t events_ = 0;
  std::string game_;
  ProgressDisplay* display_ = nullptr;
  std::optional<std::string> folder_;
  TaskEnd end_;
};

}  // namespace quorvane::cli
