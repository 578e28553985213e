// The progress of a running task on the terminal: one bar redrawn in place, or, when the output
// is not a terminal (a log, a pipe), a plain line at each new phase and each tenth of the way.
// The texts are the page's (app.js, drawProgress). With --json, a JSON line at every change.
#pragma once

#include <cstdio>
#include <mutex>
#include <optional>
#include <string>

#include "cli/messages.h"
#include "engine/task.h"

namespace quorvane::cli {

// "Descargando · 35 %  ·  420 KB de 1 MB · 512 KB/s · quedan menos de un minuto", in `language`.
[[nodiscard]] std::string progressText(const Progress& p, Language language);
// The page's percentage: whole, floored, 0 to 100; 0 while the total is not known.
[[nodiscard]] int progressPercent(const Progress& p);

enum class Display { bar, lines, json };

// Written from the application object's reporting thread while the main thread may finish it:
// every call takes the display's lock.
class ProgressDisplay {
 public:
  ProgressDisplay(std::FILE* out, Display mode, Language language, int width = 80);

  void show(const Progress& p);
  // Ends the bar's line, so that what follows starts on a line of its own.
  void finish();

 private:
  void drawBar(const Progress& p);
  void writeLine(const Progress& p);
  void writeJson(const Progress& p);

  std::mutex mu_;
  std::FILE* out_;
  const Display mode_;
  const Language language_;
  const int width_;
  bool drawn_ = false;            // a bar is on the current line
  std::string lastPhase_;         // lines: the phase of the last line
  int lastTenth_ = -1;            // lines: the tenth of the way of the last line
  std::optional<Progress> last_;  // json: the step of the last line
};

}  // namespace quorvane::cli
