// One line of what the person at the terminal, or a script's pipe, gives the command line:
// bounded, so that an endless input (a pipe from /dev/zero) is refused instead of filling memory.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace quorvane::cli {

// The longest line the command line reads: far above any e-mail, password or answer.
inline constexpr size_t kMaxLineBytes = 4096;

enum class LineEnd {
  newline,  // a whole line (a "\r" before its "\n", as Windows writes lines, is dropped)
  input,    // the input ended; the text read before its end, possibly none
  tooLong,  // more than the limit came before a newline; the rest is left unread
  stopped,  // `stop` said so while waiting
  failed,   // the read failed
};

struct Line {
  LineEnd end = LineEnd::failed;
  std::string text;
};

// Reads from `fd` up to a newline, at most `limit` bytes before it. While no byte is there,
// `stop` (when given) is asked a few times a second whether to give up.
[[nodiscard]] Line readLine(int fd, size_t limit = kMaxLineBytes, const std::function<bool()>& stop = {});

}  // namespace quorvane::cli
