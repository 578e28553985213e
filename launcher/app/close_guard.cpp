#include "app/close_guard.h"

#include "app/shell.h"

namespace quorvane {

CloseQuestion closeQuestion(bool spanish) {
  if (spanish) {
    return {"Hay una descarga en curso",
            "Si cierras el launcher se pausa la descarga y seguirá donde se quedó la próxima vez.", "Cerrar",
            "Seguir descargando"};
  }
  return {"A download is in progress",
          "If you close the launcher the download pauses and carries on where it left off next time.", "Close",
          "Keep downloading"};
}

bool keepWindowOpen(Shell& shell, size_t runningTasks, bool spanish) {
  if (runningTasks == 0) return false;
  CloseQuestion q = closeQuestion(spanish);
  // The shells make the last button the default and the cancel choice, so Escape or closing the
  // dialog keeps the downloads running.
  std::string answer = shell.ask(q.title, q.message, {q.close, q.stay});
  return answer != q.close;
}

}  // namespace quorvane
