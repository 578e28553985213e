// What the launcher keeps between runs: the settings file, each game folder's install record,
// the stored session token, and the configuration and default game folders. Both files are
// replaced whole through base/file_io.h's atomic write.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/words.h"
#include "records/records.h"

namespace quorvane {

class CredentialStore;

// What downloads do while a game runs: go on as they are, keep to a lower limit, or pause until the
// last game ends. The settings file, the page and the command line all use these words.
enum class WhilePlaying { continue_, limit, pause };

inline constexpr Word<WhilePlaying> kWhilePlaying[] = {
    {WhilePlaying::continue_, "continue"},
    {WhilePlaying::limit, "limit"},
    {WhilePlaying::pause, "pause"},
};
static_assert(inEnumOrder(kWhilePlaying));

[[nodiscard]] constexpr std::string_view textOf(WhilePlaying choice) {
  return textOf<WhilePlaying>(kWhilePlaying, choice);
}
[[nodiscard]] constexpr std::optional<WhilePlaying> whilePlayingOf(std::string_view text) {
  return valueOf<WhilePlaying>(kWhilePlaying, text);
}

// ajustes.json in the configuration folder. The download and menu members are left out while
// unset, so the file of a player who never set them is what it always was.
struct Settings {
  std::string Email;
  std::optional<Account> Acct;              // "account"
  std::map<std::string, std::string> Dirs;  // game id -> chosen folder
  std::vector<Game> Games;                  // the last catalogue
  int64_t DownloadLimit = 0;                // "download_limit": bytes per second, all downloads together; 0: none
  std::string WhilePlaying;                 // "while_playing": a kWhilePlaying text; empty: "continue"
  int64_t PlayingLimit = 0;                 // "playing_limit": bytes per second while a game runs, for "limit"
  // Whether installed games get an entry in the system's applications menu: false only once the
  // player turned them off for all games, none (left out of the file) otherwise.
  std::optional<bool> MenuEntries;
  std::vector<std::string> MenuEntriesOff;  // the games the player turned their entry off for
};
template <class V>
void describe(V& v, Settings& s) {
  v("email", s.Email, Omit::empty);
  v("account", s.Acct, Omit::empty);
  v("dirs", s.Dirs, Omit::empty);
  v("games", s.Games, Omit::empty);
  v("download_limit", s.DownloadLimit, Omit::empty);
  v("while_playing", s.WhilePlaying, Omit::empty);
  v("playing_limit", s.PlayingLimit, Omit::empty);
  v("menu_entries", s.MenuEntries, Omit::empty);
  v("menu_entries_off", s.MenuEntriesOff, Omit::empty);
}

// The while-playing choice the settings hold. A text of no choice (written by hand, or by a newer
// launcher) reads as "continue", logged the first time, and stays in the file as it is.
[[nodiscard]] WhilePlaying playingChoice(const Settings& settings);

// Whether the game gets an entry in the applications menu under these settings.
[[nodiscard]] bool menuEntryWanted(const Settings& settings, std::string_view id);

// One value of the install record's "files"; every member is left out when zero or empty.
struct FileState {
  int64_t Size = 0;
  std::string SHA256;
  int64_t MTime = 0;  // nanoseconds since 1970-01-01 UTC, as the file system reported it
  std::string Link;
  bool operator==(const FileState&) const = default;
};
template <class V>
void describe(V& v, FileState& f) {
  v("size", f.Size, Omit::empty);
  v("sha256", f.SHA256, Omit::empty);
  v("mtime", f.MTime, Omit::empty);
  v("link", f.Link, Omit::empty);
}

// .quorvane/estado.json in a game folder.
struct Installed {
  std::string GameID;   // "game"
  std::string Version;  // empty means "not installed"
  std::string Launch;
  std::map<std::string, FileState> Files;
};
template <class V>
void describe(V& v, Installed& i) {
  v("game", i.GameID);
  v("version", i.Version);
  v("launch", i.Launch);
  v("files", i.Files);
}

inline constexpr const char* kConfigFolderName = "Quorvane Launcher";
inline constexpr const char* kSettingsFile = "ajustes.json";
inline constexpr const char* kStateFolder = ".quorvane";
inline constexpr const char* kInstalledFile = "estado.json";
inline constexpr const char* kCredentialService = "Quorvane Launcher";
inline constexpr const char* kCredentialAccount = "sesion";

// The configuration folder, worked out again at every call; not created here.
[[nodiscard]] std::filesystem::path configDir();
// A game's display name as one folder name: never empty, ".", ".." or a path of several parts.
[[nodiscard]] std::string folderName(const std::string& gameName);
// The default folder of a game with the given display name.
[[nodiscard]] std::filesystem::path defaultDir(const std::string& gameName);

[[nodiscard]] Settings loadSettings();
[[nodiscard]] Status saveSettings(const Settings& settings);
[[nodiscard]] std::string encodeSettings(const Settings& settings);

// What identifies one version of a file that is always replaced by a new one (a rename): a
// change shows in the size, the modification time or, where the system has them, the file number
// and the change time.
struct FileStamp {
  uintmax_t size = 0;
  std::filesystem::file_time_type mtime;
  uint64_t device = 0, inode = 0;
  int64_t ctime = 0;
  bool operator==(const FileStamp&) const = default;
};

// The settings file written from several threads without holding the lock that guards the
// settings: each copy comes with the number of the change it holds, taken under that lock, and a
// copy no newer than the one on disk is dropped, so a writer that lost the race never puts older
// settings back. Writes run one at a time, since they all pass through the same temporary file.
// Another program may write the file too (the command line beside the window): what it wrote is
// taken up before this one changes or reads the settings, so its change is not written over.
class SettingsFile {
 public:
  // Writes `settings` (change `change`, counted from 1) unless that change or a later one is
  // already on disk; a dropped copy is a success. A failed write leaves the file as it was and
  // does not count as written.
  [[nodiscard]] Status save(const Settings& settings, uint64_t change);
  // The settings as the file now holds them when it changed since this program last read or
  // wrote it (the first call reads them), else none. None too while a change of this program
  // (`latest`, numbered as for save) is still to be written: that write is the newer one.
  [[nodiscard]] std::optional<Settings> newerOnDisk(uint64_t latest);

 private:
  std::mutex mu_;
  uint64_t written_ = 0;  // the change on disk; 0 before the first write
  bool looked_ = false;
  std::optional<FileStamp> seen_;  // the file as last read or written here; none when it was absent
};

// Reads the record, holding its text (about 15 MB for a release of a hundred thousand files) only
// while it is decoded. A record that cannot be read or parsed is empty (not installed); one with
// a member of the wrong type keeps what was decoded before it.
[[nodiscard]] Installed loadInstalled(const std::filesystem::path& gameDir);
// The installed version alone, as loadInstalled(gameDir).Version. The library view asks for it
// after every task start and end: the answer is kept while the record file is unchanged (the
// same file, size, modification and change times), and "files" is checked but never kept.
[[nodiscard]] std::string installedVersion(const std::filesystem::path& gameDir);
// Writes the record, creating the state folder when it is missing; refuses a state folder that is
// a symbolic link.
[[nodiscard]] Status saveInstalled(const Installed& record, const std::filesystem::path& gameDir);
[[nodiscard]] std::string encodeInstalled(const Installed& record);

// The stored session token, or empty text on any failure.
[[nodiscard]] std::string loadToken(CredentialStore& store);

}  // namespace quorvane
