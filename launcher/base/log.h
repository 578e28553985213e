// The process-wide diagnostic log: one line per message on standard error, prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS". Messages are Spanish, as the product writes them;
// the player never sees them and the launcher keeps no log file.
//
// Messages carry outside text (method names from the page, addresses, server answers). Control
// characters in a message are written escaped ("\n", "\r", "\t", "\x1b", "\u009b"), so no value
// can end its line early and forge a line of its own, nor send a terminal escape sequence. The
// bidirectional embeddings, overrides and isolates are escaped too ("\u202e"), so no value can
// make the rest of its line read backwards.
// Backslashes and every other byte are written as they are.
#pragma once

#include <string>
#include <string_view>

namespace quorvane {

// Where log lines go. A program whose own messages are what its user reads (the command line)
// keeps the log out of the way unless asked for it.
enum class LogOutput { standardError, discarded };
void setLogOutput(LogOutput output);

void logLine(std::string_view message);
void logf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// `text` with its control characters escaped as the log writes them: C0 controls and DEL as
// "\n", "\r", "\t" or "\xNN"; the C1 controls U+0080..U+009F (UTF-8 C2 80..C2 9F) as "\u00NN";
// the bidirectional controls U+202A..U+202E and U+2066..U+2069 as "\u202a".."\u2069".
[[nodiscard]] std::string escapeControls(std::string_view text);

}  // namespace quorvane
