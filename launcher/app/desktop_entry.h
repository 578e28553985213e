// The text of a desktop entry, the file a Linux desktop reads to show a program in its
// applications menu (freedesktop.org's desktop entry standard, version 1.4).
//
// Every text written into an entry comes from the service (a game's name and tagline) or from the
// system (the launcher's path), so each goes through the standard's escapes: the string
// escapes for every value, and before them, for `Exec`, the quoting rules that decide how the
// desktop splits the command into arguments. The two are different layers, applied in that order,
// and a name holding quotes, a percent sign, a backslash or a newline must neither break the file
// nor change the command the desktop runs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quorvane {

// A value of type string or localestring: "\" as "\\", newline, tab and carriage return as "\n",
// "\t" and "\r", a leading space as "\s" (the reader drops spaces around "="); other control
// characters, which no value may hold, and bytes that are not UTF-8 become U+FFFD.
[[nodiscard]] std::string desktopString(std::string_view text);

// One argument of `Exec` before the string escapes: as it is when it needs no quotes, else in
// double quotes with '"', '`', '$' and '\' escaped by a backslash; "%" as "%%" either way, so no
// part of it reads as a field code.
[[nodiscard]] std::string execArgument(std::string_view arg);

// The value of `Exec` for a command of separate arguments (the program first), string escapes
// included: what follows "Exec=" in the file.
[[nodiscard]] std::string execValue(const std::vector<std::string>& argv);

// What one game's entry says.
struct DesktopEntry {
  std::string name;
  std::string comment;            // left out when empty
  std::string icon;               // an icon name of the theme; left out when empty
  std::vector<std::string> exec;  // the command, the program first
  std::string game;               // the game's id, kept in the entry's own key
};

// The whole file: the group "Desktop Entry" with Type Application, category Game, no terminal.
[[nodiscard]] std::string desktopEntryText(const DesktopEntry& entry);

}  // namespace quorvane
