#include "store/state.h"

#include "base/file_io.h"
#include "platform/platform.h"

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
  return base / "Quorvane" / folderName(gameName);
}

std::string encodeSettings(const Settings& settings) {
  return encodeJson(settings, 2);
}

Settings loadSettings() {
  Settings settings;
  // An undecodable file keeps what was decoded before the fault; "dirs": null leaves the table
  // empty, as it started.
  if (auto text = readWhole(configDir() / kSettingsFile)) (void)decodeJson(*text, settings);
  return settings;
}

Status saveSettings(const Settings& settings) {
  return writeFileAtomic(configDir() / kSettingsFile, encodeSettings(settings), 0600);
}

Status SettingsFile::save(const Settings& settings, uint64_t change) {
  std::lock_guard lock(mu_);
  if (change <= written_) return {};
  if (auto saved = saveSettings(settings); !saved) return saved;
  written_ = change;
  return {};
}

std::string encodeInstalled(const Installed& record) {
  return encodeJson(record);
}

Installed loadInstalled(const fs::path& gameDir) {
  Installed record;
  if (auto text = readWhole(gameDir / kStateFolder / kInstalledFile)) (void)decodeJson(*text, record);
  return record;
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
