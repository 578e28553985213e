// The process-wide diagnostic log: one line per message on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS". Messages are Spanish, as the product writes them;
// the player never sees them and the launcher keeps no log file.
#pragma once

#include <string_view>

namespace quorvane {

void logLine(std::string_view message);
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace quorvane
