/*
 * Renders a GameReport as terminal text or as JSON. Both text forms get their state from
 * stateWords, which goes by the view's status and then by whether a version is installed. The text
 * side passes outside strings through safeText, while the JSON side keeps the values as they are
 * and replaces invalid UTF-8 only when dumping.
 */
#include "cli/status_report.h"

#include "app/vocabulary.h"
#include "cli/progress.h"
#include "cli/safe_text.h"

namespace quorvane::cli {

namespace {

bool is(const GameView& v, GameStatus status) {
  return v.Status == textOf(status);
}

// "abierto (pid 4242, quorvane-launcher)": the game runs, and who started it.
std::string runningWords(const GameReport& r, Language language) {
  std::string text = say("abierto", "running", language);
  // Without a positive pid the word stands alone, and the program's name is shown only beside a
  // pid.
  if (r.running && r.running->pid > 0) {
    text += " (pid " + std::to_string(r.running->pid);
    if (!r.running->program.empty()) text += ", " + safeText(r.running->program);
    text += ")";
  }
  return text;
}

std::string taskWords(const GameReport& r, Language language) {
  // The figures come from the view, the program's name from the task record; either may be absent.
  // With no figures, all that can be said is that the game is busy.
  if (r.view.Prog) {
    std::string text = progressText(*r.view.Prog, language);
    if (r.task && !r.task->Program.empty()) text += " (" + safeText(r.task->Program) + ")";
    return text;
  }
  return say("ocupado: otro programa trabaja en él", "busy: another program is working on it", language);
}

std::string pausedWords(const GameReport& r, Language language) {
  std::string text = say("Descarga en pausa.", language);
  // A pause before the first byte shows no "0 of" figures.
  if (r.view.Prog && r.view.Prog->Done > 0) {
    text += " " + pageSize(r.view.Prog->Done) + say(" de ", " of ", language) + pageSize(r.view.Prog->Total) +
            say(" descargados.", " downloaded.", language);
  }
  return text;
}

std::string stateWords(const GameReport& r, Language language) {
  // The status is tested before the installed version: a first download has no version yet, and
  // would otherwise read as not installed.
  if (is(r.view, GameStatus::running)) return runningWords(r, language);
  if (is(r.view, GameStatus::busy)) return taskWords(r, language);
  if (is(r.view, GameStatus::paused)) return pausedWords(r, language);
  if (r.view.Have.empty()) return say("sin instalar", "not installed", language);
  return say("instalado", "installed", language);
}

Json progressJson(const GameReport& r) {
  if (!r.view.Prog) return nullptr;
  Json p = toJson(*r.view.Prog);
  // With progress but no task record, "program" is an empty string, so the object's keys stay the
  // same.
  p["program"] = r.task ? r.task->Program : std::string();
  return p;
}

}  // namespace

bool happening(const GameReport& r) {
  return is(r.view, GameStatus::running) || is(r.view, GameStatus::busy) || is(r.view, GameStatus::paused);
}

std::string statusText(const GameReport& r, Language language) {
  // The name, version and folder come from the service and the disk: a terminal must not act on them.
  std::string text = safeText(r.view.Name) + " (" + safeText(r.view.ID) + "): " + stateWords(r, language) + "\n";
  if (!r.view.Have.empty()) {
    text += "  " + say("Versión ", language) + safeText(r.view.Have) + " · " + safeText(r.view.Dir) + " · " +
            pageSize(r.installedSize) + "\n";
  }
  return text;
}

std::string statusLine(const GameReport& r, Language language) {
  return safeText(r.view.ID) + "  " + stateWords(r, language) + "\n";
}

Json statusJson(const GameReport& r) {
  Json j = Json::object();
  j["id"] = r.view.ID;
  j["name"] = r.view.Name;
  j["status"] = r.view.Status;
  j["installed"] = r.view.Have;
  j["dir"] = r.view.Dir;
  j["size"] = r.installedSize;
  if (r.running) {
    j["running"] = Json{{"pid", r.running->pid}, {"program", r.running->program}};
  } else {
    j["running"] = nullptr;
  }
  j["progress"] = progressJson(r);
  return j;
}

std::string statusJsonText(const std::vector<GameReport>& reports, bool one) {
  Json out = Json::array();
  for (const GameReport& r : reports) out.push_back(statusJson(r));
  // One report becomes a bare object instead of an array of one; with several, only the first is
  // kept. An empty list still prints [].
  if (one && !out.empty()) out = out[0];
  // A folder name need not be UTF-8 on Linux; the JSON text must be.
  return out.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

}  // namespace quorvane::cli
