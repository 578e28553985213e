// The records the service sends and the launcher keeps: accounts, catalogue entries, releases and
// release manifests. Shared with the stand-in service and the release tool.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace quorvane {

// The platform word of catalogue queries, manifest paths and sessions.
inline constexpr const char* kPlatform = "windows";

struct Account {
  int64_t ID = 0;
  std::string Name;
  std::string Email;
  int64_t Role = 0;
  bool operator==(const Account&) const = default;
};
template <class V>
void describe(V& v, Account& a) {
  v("id", a.ID);
  v("name", a.Name);
  v("email", a.Email);
  v("role", a.Role);
}

struct Release {
  std::string Version;
  int64_t Size = 0;
  std::string Notes;
  int64_t Published = 0;
  bool operator==(const Release&) const = default;
};
template <class V>
void describe(V& v, Release& r) {
  v("version", r.Version);
  v("size", r.Size);
  v("notes", r.Notes);
  v("published", r.Published);
}

struct Game {
  std::string ID;
  std::string Name;
  std::string Tagline;
  std::string Site;
  std::map<std::string, std::string> Art;
  bool Owned = false;
  std::string Price;
  std::string Store;
  std::string Notes;
  std::string Server;
  std::optional<Release> Rel;  // "release"; none when the game has no release for this platform
  bool operator==(const Game&) const = default;
};
template <class V>
void describe(V& v, Game& g) {
  v("id", g.ID);
  v("name", g.Name);
  v("tagline", g.Tagline);
  v("site", g.Site);
  v("art", g.Art);
  v("owned", g.Owned);
  v("price", g.Price);
  v("store", g.Store);
  v("notes", g.Notes);
  v("server", g.Server);
  v("release", g.Rel);
}

struct SelfRelease {
  std::string Version;
  int64_t Size = 0;
  std::string Notes;
  std::string Required;
  bool operator==(const SelfRelease&) const = default;
};
template <class V>
void describe(V& v, SelfRelease& r) {
  v("version", r.Version);
  v("size", r.Size);
  v("notes", r.Notes);
  v("required", r.Required);
}

struct File {
  std::string Path;
  int64_t Size = 0;
  std::string SHA256;
  uint32_t Mode = 0;
  std::string Link;
  std::string URL;
  // The address of the content's chunk index: a hint for fetching only the chunks a local copy
  // lacks, outside the signed text (the whole-file digest still decides). Left out when the
  // release has none, so every other manifest's text stays as it was.
  std::optional<std::string> Chunks;
  bool operator==(const File&) const = default;
};
template <class V>
void describe(V& v, File& f) {
  v("path", f.Path);
  v("size", f.Size);
  v("sha256", f.SHA256);
  v("mode", f.Mode);
  v("link", f.Link);
  v("url", f.URL);
  v("chunks", f.Chunks, Omit::empty);
}

struct Manifest {
  std::string GameID;  // "game"
  std::string Platform;
  std::string Version;
  std::string Launch;
  std::string Notes;
  int64_t Size = 0;
  std::vector<File> Files;
  std::string Signature;
  bool operator==(const Manifest&) const = default;
};
template <class V>
void describe(V& v, Manifest& m) {
  v("game", m.GameID);
  v("platform", m.Platform);
  v("version", m.Version);
  v("launch", m.Launch);
  v("notes", m.Notes);
  v("size", m.Size);
  v("files", m.Files);
  v("signature", m.Signature);
}

}  // namespace quorvane
