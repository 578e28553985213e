/*
 * Words a time left in Spanish, from whole seconds; a negative count gives an empty string.
 */
#include "cli/messages.h"

#include <cmath>

namespace quorvane::cli {

namespace {

// Math.round: halves go up.
int64_t roundHalfUp(double x) {
  return static_cast<int64_t>(std::floor(x + 0.5));
}

}  // namespace

std::string pageDuration(int64_t seconds) {
  if (seconds < 0) return {};
  if (seconds < 60) return "menos de un minuto";
  // Rounded before the hour test: 3570 s is 59.5 minutes, becomes 60 and reads "1 h".
  const int64_t minutes = roundHalfUp(static_cast<double>(seconds) / 60);
  if (minutes < 60) return std::to_string(minutes) + (minutes == 1 ? " minuto" : " minutos");
  const int64_t rest = minutes % 60;
  return std::to_string(minutes / 60) + " h" + (rest != 0 ? " " + std::to_string(rest) + " min" : "");
}

}  // namespace quorvane::cli
