// A shell that records what the backend sends and answers dialogs from a script.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/shell.h"

namespace quorvane::testing {

class RecordingShell : public Shell {
 public:
  struct Event {
    std::string name;
    Json payload;
  };

  void emit(const std::string& event, const Json& payload) override;
  std::string ask(const std::string& title, const std::string& message,
                  const std::vector<std::string>& buttons) override;
  std::optional<std::string> chooseFolder(const std::string& title, const std::string& start) override;
  void openUrl(const std::string& url) override;
  void showWindow() override;
  void quit() override;
  void notify(const Notice& notice) override;

  // Scripted answers, used in order; an empty script answers "" (dismissed) and none (cancelled).
  // Called on the sending thread with each event as it is sent, to look at the backend at that
  // moment. Set before the backend starts.
  std::function<void(const Event&)> onEmit;

  void answerAsk(std::string label);
  void answerFolder(std::optional<std::string> folder);

  [[nodiscard]] std::vector<Event> events() const;
  [[nodiscard]] size_t count(const std::string& name) const;
  // Waits until `name` has been sent at least `n` times; false when `timeout` passes first.
  [[nodiscard]] bool waitFor(const std::string& name, size_t n = 1,
                             std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  void clear();

  [[nodiscard]] std::vector<std::string> opened() const;
  [[nodiscard]] std::vector<std::string> dialogTitles() const;
  [[nodiscard]] int windowShown() const;
  [[nodiscard]] std::vector<Notice> notices() const;

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Event> events_;
  std::deque<std::string> asks_;
  std::deque<std::optional<std::string>> folders_;
  std::vector<std::string> opened_;
  std::vector<std::string> titles_;
  int shown_ = 0;
  std::vector<Notice> notices_;
};

}  // namespace quorvane::testing
