/*
 * Builds the notice for a task's end: wordsFor picks the sentences by kind, and taskNotice chooses
 * success or failure and the language.
 */
#include "app/task_notice.h"

namespace quorvane {

namespace {

// Views of string literals, which outlive every copy of this struct.
struct Words {
  std::string_view doneES, doneEN, failedES, failedEN;
};

Words wordsFor(TaskKind kind) {
  switch (kind) {
    case TaskKind::update:
      return {"Actualización terminada. Ya puedes jugar.", "Update finished. You can play now.",
              "La actualización ha fallado.", "The update failed."};
    case TaskKind::repair:
      return {"Reparación terminada. Ya puedes jugar.", "Repair finished. You can play now.",
              "La reparación ha fallado.", "The repair failed."};
    case TaskKind::install:
      // Leaves the switch for the return below, which also covers a value outside the enum.
      break;
  }
  return {"Instalación terminada. Ya puedes jugar.", "Installation finished. You can play now.",
          "La instalación ha fallado.", "The installation failed."};
}

}  // namespace

Notice taskNotice(const TaskEnd& end, Language language) {
  const Words w = wordsFor(end.kind);
  Notice notice{.tag = end.game, .title = end.name, .body = {}};
  if (!end.failure) {
    notice.body = say(w.doneES, w.doneEN, language);
    return notice;
  }
  // The sentence for the kind comes first, then the reason: "The update failed." followed by the
  // message for the code.
  notice.body = say(w.failedES, w.failedEN, language) + " " + errorMessage(*end.failure, language);
  return notice;
}

}  // namespace quorvane
