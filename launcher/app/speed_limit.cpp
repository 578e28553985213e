/*
 * Reads a limit in megabytes, from text or the environment, as bytes per second.
 */
#include "app/speed_limit.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

namespace quorvane {

double parseSpeedLimit(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  char* end = nullptr;
  errno = 0;
  double mb = std::strtod(text, &end);
  // The whole text must be a number: "2" gives 2000000, "2MB" gives 0.
  if (end == text || *end != '\0' || errno == ERANGE) return 0;
  if (!std::isfinite(mb) || mb <= 0) return 0;
  return mb * 1'000'000;
}

double speedLimitFromEnv() {
  return parseSpeedLimit(std::getenv("QUORVANE_DEV_LIMIT_MB"));
}

}  // namespace quorvane
