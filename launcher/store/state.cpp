#include "store/state.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <algorithm>
#include <atomic>
#include <fstream>
#include <unordered_map>

#include "base/file_io.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "platform/platform.h"
#include "records/plain_json.h"

namespace quorvane {

namespace fs = std::filesystem;

fs::path configDir() {
  return roamingAppData().value_or(tempDir()) / kConfigFolderName;
}

// The display name comes from the service and becomes one folder name. Joined as it is, a name
// holding a separator would reach into other folders, "/x" would replace the whole path, and an
// empty name or ".." would name a folder that holds other games, which uninstalling removes.
std::string folderName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return "_";
  std::string out = name;
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return out;
}

fs::path defaultDir(const std::string& gameName) {
  fs::path base;
  if (auto local = localAppData()) {
    base = *local / "Programs";
  } else if (auto home = homeDir()) {
    base = *home / "Applications";
  } else {
    base = "Applications";
  }
  // The name is UTF-8 text from the service: joined as narrow text, Windows would read it in the
  // ANSI code page.
  return base / "Quorvane" / pathFromUtf8(folderName(gameName));
}

bool menuEntryWanted(const Settings& settings, std::string_view id) {
  if (settings.MenuEntries == false) return false;
  return std::ranges::find(settings.MenuEntriesOff, id) == settings.MenuEntriesOff.end();
}

std::string encodeSettings(const Settings& settings) {
  return encodeJson(settings, 2);
}

Settings loadSettings() {
  Settings settings;
  // A member of the wrong type is skipped and the rest still read; "dirs": null leaves the table
  // empty, as it started.
  if (auto text = readWhole(configDir() / kSettingsFile)) (void)decodeJson(*text, settings, WrongType::skipped);
  return settings;
}

Status saveSettings(const Settings& settings) {
  return writeFileAtomic(configDir() / kSettingsFile, encodeSettings(settings), 0600);
}

WhilePlaying playingChoice(const Settings& settings) {
  if (settings.WhilePlaying.empty()) return WhilePlaying::continue_;
  if (auto known = whilePlayingOf(settings.WhilePlaying)) return *known;
  // Read again at every look at the settings: once in the log is enough.
  static std::atomic<bool> told{false};
  if (!told.exchange(true)) {
    logf("ajustes: while_playing \"%s\" no es una opción conocida; se sigue descargando igual",
         settings.WhilePlaying.c_str());
  }
  return WhilePlaying::continue_;
}

std::string encodeInstalled(const Installed& record) {
  // Sized before it is written, a little over: grown by doubling, the text of a hundred thousand
  // files (15 MB) would peak at half as much again while the last growth copies it.
  size_t size = 64 + record.GameID.size() + record.Version.size() + record.Launch.size();
  for (const auto& [path, state] : record.Files) size += path.size() + state.SHA256.size() + state.Link.size() + 72;
  std::string out;
  out.reserve(size);
  json_detail::encodeText(out, record);
  return out;
}

namespace {

// The members of the record before "files", in its order: what the library view needs.
struct InstalledHead {
  std::string GameID;
  std::string Version;
  std::string Launch;
};
template <class V>
void describe(V& v, InstalledHead& i) {
  v("game", i.GameID);
  v("version", i.Version);
  v("launch", i.Launch);
}

// Decodes the record file into `record` as it is read; false when it cannot be opened (missing,
// a folder, no permission), as readWhole refuses it. A read that fails midway ends the text there,
// and the text is then refused as cut.
template <class T>
bool loadRecordFile(const fs::path& path, T& record) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return false;
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  JsonReader read = [&in](char* buf, size_t size) -> size_t {
    in.read(buf, static_cast<std::streamsize>(size));
    return static_cast<size_t>(in.gcount());
  };
  (void)decodeJsonStream(read, record, {}, WrongType::skipped);
  return true;
}

fs::path installedFile(const fs::path& gameDir) {
  return gameDir / kStateFolder / kInstalledFile;
}

std::optional<FileStamp> stampOf(const fs::path& path) {
  std::error_code ec;
  FileStamp stamp;
  stamp.size = fs::file_size(path, ec);
  if (ec) return std::nullopt;
  stamp.mtime = fs::last_write_time(path, ec);
  if (ec) return std::nullopt;
#ifndef _WIN32
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  stamp.device = st.st_dev;
  stamp.inode = st.st_ino;
  stamp.ctime = st.st_ctim.tv_sec * 1'000'000'000LL + st.st_ctim.tv_nsec;
#endif
  return stamp;
}

// The versions read so far, by record path. A handful of games: cleared whole should it ever
// hold more, rather than kept for folders long gone.
class VersionCache {
 public:
  std::optional<std::string> find(const std::string& path, const FileStamp& stamp) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(path);
    if (it == seen_.end() || !(it->second.stamp == stamp)) return std::nullopt;
    return it->second.version;
  }
  void keep(const std::string& path, const FileStamp& stamp, const std::string& version) {
    std::lock_guard lock(mu_);
    if (seen_.size() >= kMaxEntries) seen_.clear();
    seen_[path] = Seen{stamp, version};
  }

 private:
  static constexpr size_t kMaxEntries = 1024;
  struct Seen {
    FileStamp stamp;
    std::string version;
  };
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;
};

VersionCache& versionCache() {
  static VersionCache cache;
  return cache;
}

}  // namespace

Status SettingsFile::save(const Settings& settings, uint64_t change) {
  std::lock_guard lock(mu_);
  if (change <= written_) return {};
  if (auto saved = saveSettings(settings); !saved) return saved;
  written_ = change;
  looked_ = true;
  seen_ = stampOf(configDir() / kSettingsFile);
  return {};
}

std::optional<Settings> SettingsFile::newerOnDisk(uint64_t latest) {
  // A write under way is a change of this program's, the newer one; and the caller holds the
  // application's lock, which must not wait for a disk.
  std::unique_lock lock(mu_, std::try_to_lock);
  if (!lock.owns_lock() || latest > written_) return std::nullopt;
  // Stamped before it is read: a write in between is read now and seen again next time.
  auto now = stampOf(configDir() / kSettingsFile);
  if (looked_ && now == seen_) return std::nullopt;
  looked_ = true;
  seen_ = now;
  if (!now) return std::nullopt;
  return loadSettings();
}

Installed loadInstalled(const fs::path& gameDir) {
  Installed record;
  const fs::path path = installedFile(gameDir);
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return record;
  std::ifstream in(path, std::ios::binary);
  if (!in) return record;
  // Held whole while it is decoded, the quick way when it is as the launcher writes it.
  const auto size = fs::file_size(path, ec);
  const std::string text = readAllText(
      [&in](char* buf, size_t want) -> size_t {
        in.read(buf, static_cast<std::streamsize>(want));
        return static_cast<size_t>(in.gcount());
      },
      ec ? 0 : static_cast<size_t>(size));
  (void)decodeLarge(text, record, {}, WrongType::skipped);
  return record;
}

std::string installedVersion(const fs::path& gameDir) {
  const fs::path path = installedFile(gameDir);
  auto before = stampOf(path);
  if (!before) return {};
  if (auto known = versionCache().find(path.string(), *before)) return *known;
  InstalledHead head;
  (void)loadRecordFile(path, head);
  // Kept only when the file did not change while it was read: otherwise the version read may be
  // the old one under the new file's stamp.
  if (auto after = stampOf(path); after && *after == *before) versionCache().keep(path.string(), *before, head.Version);
  return head.Version;
}

Status saveInstalled(const Installed& record, const fs::path& gameDir) {
  // A release may have put a link in place of the state folder (or a player may have): the record
  // is never written through it to wherever it points.
  return writeFileAtomic(gameDir / kStateFolder / kInstalledFile, encodeInstalled(record), 0644, LinkedFolder::refuse);
}

std::string loadToken(CredentialStore& store) {
  auto stored = store.read(kCredentialService, kCredentialAccount);
  if (!stored || !stored->has_value()) return {};
  return std::move(**stored);
}

}  // namespace quorvane
