// What the desktop's notification says when an install, update or repair ends: the game's name as
// the title, and what ended, with the page's message when it failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/page_messages.h"
#include "app/shell.h"

namespace quorvane {

enum class TaskKind { install, update, repair };

struct TaskEnd {
  std::string game;  // the id: one notice per game, the newest replacing the older
  std::string name;  // as the page shows it
  TaskKind kind = TaskKind::install;
  std::optional<std::string> failure;  // the page's error code; none when the task finished
};

[[nodiscard]] Notice taskNotice(const TaskEnd& end, Language language);

}  // namespace quorvane
