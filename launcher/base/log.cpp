#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <mutex>
#include <string>

namespace quorvane {

namespace {

std::mutex logMu;
std::atomic<LogOutput> logOutput{LogOutput::standardError};

void appendHex(std::string& out, const char* prefix, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out.append(prefix);
  out.push_back(kDigits[(value >> 4) & 0xf]);
  out.push_back(kDigits[value & 0xf]);
}

// The length of a bidirectional embedding, override or isolate control at `text[i]` (U+202A..U+202E
// as E2 80 AA..AE, U+2066..U+2069 as E2 81 A6..A9), or 0. Left in a line, one of them makes a
// terminal or viewer draw what follows backwards, so a game's name could rearrange the rest of
// its line.
size_t bidiControlAt(std::string_view text, size_t i) {
  if (i + 2 >= text.size() || static_cast<unsigned char>(text[i]) != 0xe2) return 0;
  const auto second = static_cast<unsigned char>(text[i + 1]);
  const auto third = static_cast<unsigned char>(text[i + 2]);
  if (second == 0x80 && third >= 0xaa && third <= 0xae) return 3;
  if (second == 0x81 && third >= 0xa6 && third <= 0xa9) return 3;
  return 0;
}

// The code point of the three-byte sequence `bytes`, written as "\uNNNN".
void appendEscapedThreeBytes(std::string& out, std::string_view bytes) {
  const unsigned point = ((static_cast<unsigned char>(bytes[0]) & 0x0fu) << 12) |
                         ((static_cast<unsigned char>(bytes[1]) & 0x3fu) << 6) |
                         (static_cast<unsigned char>(bytes[2]) & 0x3fu);
  appendHex(out, "\\u", point >> 8);
  appendHex(out, "", point & 0xff);
}

}  // namespace

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      out.append("\\n");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c < 0x20 || c == 0x7f) {
      appendHex(out, "\\x", c);
    } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
      // A C1 control such as U+009B, which some terminals read as the start of an escape sequence.
      appendHex(out, "\\u00", static_cast<unsigned char>(text[++i]));
    } else if (const size_t n = bidiControlAt(text, i); n > 0) {
      appendEscapedThreeBytes(out, text.substr(i, n));
      i += n - 1;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

void setLogOutput(LogOutput output) {
  logOutput.store(output);
}

void logLine(std::string_view message) {
  if (logOutput.load() == LogOutput::discarded) return;
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line;
  line.reserve(message.size() + 21);
  // The message is escaped as a whole: the format strings hold no control characters, and the
  // values spliced into them come from outside.
  line.append(stamp).append(" ").append(escapeControls(message)).append("\n");
  // One write per line under a lock, so lines of different threads never interleave.
  std::lock_guard lock(logMu);
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

void logf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(nullptr, 0, format, copy);
  va_end(copy);
  std::string text(n > 0 ? static_cast<size_t>(n) : 0, '\0');
  if (n > 0) std::vsnprintf(text.data(), text.size() + 1, format, args);
  va_end(args);
  logLine(text);
}

}  // namespace quorvane
