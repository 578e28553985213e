// The codes by which the launcher tells the page (and the command line) why something failed.
//
// The page draws a message per code; the command line picks its exit status by it. A code is
// carried by the error as a field (Error::pageCode), never compared as message text. The service's
// own codes (a server answer's "not_owned", "credentials"...) travel as the text the service sent;
// the codes below are the ones the launcher raises itself.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "base/words.h"

namespace quorvane {

enum class PageCode {
  server,         // a failure of the service, or one with no code of its own
  offline,        // no connection with the service
  login,          // the sign-in is gone: the page asks for it again
  unsigned_,      // a release without a valid signature
  disk,           // the game folder cannot be written
  corrupt,        // a file arrived damaged on every attempt
  bad_path,       // a release names a path outside the game folder
  space,          // not enough free space; travels as "space:" and the missing byte count
  not_found,      // no such game (for this system)
  not_installed,  // the game is not installed
  installed,      // the folder of an installed game cannot change
  running,        // the game is running
  busy,           // another task, program or the running game holds the game
  launch,         // the game's program did not start
  launcher_old,   // the service no longer lets this launcher start games
  server_down,    // the game's server is not online
  not_ready,      // the new launcher is not downloaded yet
  folder,         // the system could not show the game's folder
  bad_setting,    // a download limit out of range, or a while-playing choice the launcher does not know
  not_empty,      // a move's target holds files, or is the game's folder or inside it
};

inline constexpr Word<PageCode> kPageCodes[] = {
    {PageCode::server, "server"},
    {PageCode::offline, "offline"},
    {PageCode::login, "login"},
    {PageCode::unsigned_, "unsigned"},
    {PageCode::disk, "disk"},
    {PageCode::corrupt, "corrupt"},
    {PageCode::bad_path, "bad_path"},
    {PageCode::space, "space"},
    {PageCode::not_found, "not_found"},
    {PageCode::not_installed, "not_installed"},
    {PageCode::installed, "installed"},
    {PageCode::running, "running"},
    {PageCode::busy, "busy"},
    {PageCode::launch, "launch"},
    {PageCode::launcher_old, "launcher_old"},
    {PageCode::server_down, "server_down"},
    {PageCode::not_ready, "not_ready"},
    {PageCode::folder, "folder"},
    {PageCode::bad_setting, "bad_setting"},
    {PageCode::not_empty, "not_empty"},
};
static_assert(inEnumOrder(kPageCodes));

[[nodiscard]] constexpr std::string_view textOf(PageCode code) {
  return textOf<PageCode>(kPageCodes, code);
}
[[nodiscard]] constexpr std::optional<PageCode> pageCodeOf(std::string_view text) {
  return valueOf<PageCode>(kPageCodes, text);
}

}  // namespace quorvane
