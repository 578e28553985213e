/*
 * Builds the --json output, one object per call, as text ending in a newline. Both functions fill
 * a Json object, dump it and pass the dump through terminalSafeJson before adding that newline.
 */
#include "cli/json_lines.h"

#include <algorithm>
#include <cmath>

#include "base/json.h"
#include "cli/safe_text.h"

namespace quorvane::cli {

std::string progressLine(const Progress& p) {
  Json line = Json::object();
  line["game"] = p.Game;
  line["phase"] = p.Phase;
  line["done"] = p.Done;
  line["total"] = p.Total;
  // A negative speed is written as 0; others round to the nearest whole number, 1536.5 to 1537.
  line["speed"] = static_cast<int64_t>(std::llround(std::max(p.Speed, 0.0)));
  // A time left without a speed is the meter's guess from nothing; the page leaves it out too.
  line["eta"] = p.ETA >= 0 && p.Speed > 0 ? Json(p.ETA) : Json(nullptr);
  return terminalSafeJson(dumpJson(line)) + "\n";
}

std::string outcomeLine(const Outcome& outcome) {
  Json line = Json::object();
  if (!outcome.game.empty()) line["game"] = outcome.game;
  switch (outcome.status) {
    case Exit::ok:
      line["outcome"] = "done";
      break;
    case Exit::interrupted:
      line["outcome"] = "paused";
      break;
    default:
      line["outcome"] = "failed";
      break;
  }
  line["status"] = static_cast<int>(outcome.status);
  if (outcome.status == Exit::ok) {
    // Which keys follow depends on the status: an interrupted task gets neither these nor the
    // failure's pair.
    line["version"] = outcome.version;
    line["dir"] = outcome.dir;
  } else if (outcome.status != Exit::interrupted) {
    line["code"] = outcome.code;
    line["message"] = outcome.message;
  }
  return terminalSafeJson(dumpJson(line)) + "\n";
}

}  // namespace quorvane::cli
