// Text from outside the program (the service's names, versions, taglines and messages, folder
// names, the words typed on the command line) as it may reach a terminal. A terminal acts on
// control characters: an escape sequence in a game's name could clear the screen, hide what
// follows, retitle the window or write the clipboard (OSC 52); bidirectional overrides reorder
// what is shown. Every printing path of the command line passes such text through here.
#pragma once

#include <string>
#include <string_view>

namespace quorvane::cli {

// `text` with nothing a terminal acts on: C0 controls, DEL and the C1 controls written as visible
// escapes ("\n", "\x1b", "\u009b"), the bidirectional embeddings, overrides and isolates
// (U+202A..U+202E, U+2066..U+2069) as "\u202e", and bytes that are not UTF-8 as U+FFFD.
[[nodiscard]] std::string safeText(std::string_view text);

// A JSON text (valid UTF-8, as the library's dump writes it) with DEL, the C1 controls and the
// bidirectional controls written as \u escapes: the same JSON value, which a terminal shows as
// it is. JSON escapes the C0 controls already.
[[nodiscard]] std::string terminalSafeJson(std::string_view json);

}  // namespace quorvane::cli
