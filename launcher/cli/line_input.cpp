#include "cli/line_input.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane::cli {

namespace {

constexpr int kStopLookMs = 200;

// Waits until `fd` can be read; false when `stop` said to give up first.
bool readable(int fd, const std::function<bool()>& stop) {
  if (!stop) return true;
  for (;;) {
    if (stop()) return false;
    pollfd want{fd, POLLIN, 0};
    const int ready = ::poll(&want, 1, kStopLookMs);
    if (ready > 0) return true;
    if (ready < 0 && errno != EINTR) return true;  // the read that follows reports it
  }
}

Line ended(LineEnd end, std::string text) {
  if (end == LineEnd::newline && !text.empty() && text.back() == '\r') text.pop_back();
  return {end, std::move(text)};
}

}  // namespace

Line readLine(int fd, size_t limit, const std::function<bool()>& stop) {
  std::string text;
  for (;;) {
    if (!readable(fd, stop)) return ended(LineEnd::stopped, std::move(text));
    // A byte at a time: nothing after the newline is taken from an input that others read next.
    char c = 0;
    const ssize_t got = ::read(fd, &c, 1);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return ended(LineEnd::failed, std::move(text));
    if (got == 0) return ended(LineEnd::input, std::move(text));
    if (c == '\n') return ended(LineEnd::newline, std::move(text));
    if (text.size() == limit) return ended(LineEnd::tooLong, std::move(text));
    text.push_back(c);
  }
}

}  // namespace quorvane::cli
