/*
 * Builds the text of a desktop entry in layers. desktopEntryText writes one key=value line at a
 * time through appendLine, which escapes nothing, so variable values must be escaped before they
 * reach it. Plain values pass through desktopString; the command passes through execArgument one
 * argument at a time and then, joined by spaces, once through desktopString. Nothing here reports
 * an error: bad bytes are replaced, not refused.
 */
#include "app/desktop_entry.h"

namespace quorvane {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";  // U+FFFD

// The length of the UTF-8 sequence that starts at `text[i]`, or 0 when it is not a valid one
// (overlong forms, surrogates and values past U+10FFFF included).
size_t utf8Length(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char c = byte(i);
  if (c < 0x80) return 1;
  size_t len = 0;
  // Only the second byte's range depends on the lead byte. After E0 it starts at A0, as lower
  // values would spell characters under U+0800, which fit in two bytes; after ED it stops at 9F,
  // as ED A0 would begin the surrogates at U+D800.
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  // Must precede the reads below, which would otherwise run past the end of a text cut off inside
  // a sequence.
  if (i + len > text.size()) return 0;
  if (byte(i + 1) < lo || byte(i + 1) > hi) return 0;
  for (size_t k = 2; k < len; ++k) {
    if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
  }
  return len;
}

bool reservedInExec(char c) {
  constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";
  return kReserved.find(c) != std::string_view::npos;
}

void appendLine(std::string& out, std::string_view key, std::string_view value) {
  out.append(key).append("=").append(value).append("\n");
}

}  // namespace

std::string desktopString(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const size_t len = utf8Length(text, i);
    if (len == 0) {
      out.append(kReplacement);
      // Skips one byte only, so valid text after a bad byte survives: the bytes C3 41 give U+FFFD
      // and then "A".
      ++i;
      continue;
    }
    const char c = text[i];
    if (len > 1) {
      out.append(text.substr(i, len));
    } else if (c == '\\') {
      out.append("\\\\");
    } else if (c == '\n') {
      out.append("\\n");
    } else if (c == '\t') {
      out.append("\\t");
    } else if (c == '\r') {
      out.append("\\r");
    } else if (c == ' ' && i == 0) {
      out.append("\\s");
    } else if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
      out.append(kReplacement);
    } else {
      out.push_back(c);
    }
    i += len;
  }
  return out;
}

std::string execArgument(std::string_view arg) {
  // An empty argument needs its quotes, or it would vanish between the spaces of the command.
  bool quote = arg.empty();
  for (char c : arg) quote = quote || reservedInExec(c);
  std::string out;
  if (quote) out.push_back('"');
  for (char c : arg) {
    if (c == '%') {
      out.append("%%");
      continue;
    }
    // For example, a$b 5% is quoted for its "$" and its space and becomes "a\$b 5%%";
    // desktopString later doubles that backslash.
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out.push_back('\\');
    out.push_back(c);
  }
  if (quote) out.push_back('"');
  return out;
}

std::string execValue(const std::vector<std::string>& argv) {
  std::string command;
  for (const std::string& arg : argv) {
    if (!command.empty()) command.push_back(' ');
    command.append(execArgument(arg));
  }
  // The string escapes come last: a desktop undoes them before it splits the command. A leading
  // space cannot occur (the program comes first and is never empty).
  return desktopString(command);
}

std::string desktopEntryText(const DesktopEntry& entry) {
  std::string out = "[Desktop Entry]\n";
  appendLine(out, "Type", "Application");
  appendLine(out, "Version", "1.4");
  appendLine(out, "Name", desktopString(entry.name));
  if (!entry.comment.empty()) appendLine(out, "Comment", desktopString(entry.comment));
  if (!entry.icon.empty()) appendLine(out, "Icon", desktopString(entry.icon));
  appendLine(out, "Exec", execValue(entry.exec));
  appendLine(out, "Terminal", "false");
  appendLine(out, "Categories", "Game;");
  appendLine(out, "X-Quorvane-Game", desktopString(entry.game));
  return out;
}

}  // namespace quorvane
