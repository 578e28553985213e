// The service's state in its data folder, and the rules of accounts, sessions, ownership and
// releases. No HTTP here: the routes in devservice.cpp turn these results into answers.
//
// Data folder layout (every JSON file is replaced atomically, so another process, such as
// `quorvane-devservice gen-release`, can publish while the service runs):
//   service.json          link key of release file addresses
//   accounts.json         accounts with salted PBKDF2 password hashes
//   sessions.json         SHA-256 of each live bearer token -> account id (never the token)
//   games/<id>.json       one catalogue entry, its server state and its owners
//   releases/<id>.json    the current signed manifest of a game, or of "quorvane-launcher"
//   files/<sha256>        release contents by digest
//   art/<id>/<file>       cover.webp, icon.webp, logo.svg, mark.svg
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fd.h"
#include "base/json.h"
#include "records/ids.h"
#include "records/records.h"

namespace quorvane::devservice {

// The identifier of the launcher's own release among the games' releases.
inline constexpr const char* kLauncherId = "quorvane-launcher";

// Ids follow the launcher's own rule (`validID`): 1 to 40 characters from a-z, 0-9 and "-".
using quorvane::validID;
// A version text: 1 to 40 characters of letters, digits and ".-+_". Versions appear in file
// names and inside the sample programs, so nothing else is let through.
[[nodiscard]] bool validVersion(std::string_view version);
// A SHA-256 written as 64 lower-case hex digits.
[[nodiscard]] bool validDigest(std::string_view digest);
// Trimmed and lower-cased (ASCII), the form in which e-mails are compared and stored.
[[nodiscard]] std::string normalizeEmail(std::string_view email);

// The art the service serves per game, with its content type.
[[nodiscard]] const char* artContentType(std::string_view fileName);  // nullptr when not served

struct AccountRecord {
  int64_t ID = 0;
  std::string Name;
  std::string Email;  // normalised
  int64_t Role = 0;
  std::string Salt;  // hex; the PBKDF2 salt
  std::string Hash;  // hex; PBKDF2-HMAC-SHA256 of the password
  int64_t Iterations = 0;
  bool Banned = false;
};
template <class V>
void describe(V& v, AccountRecord& a) {
  v("id", a.ID);
  v("name", a.Name);
  v("email", a.Email);
  v("role", a.Role);
  v("salt", a.Salt);
  v("hash", a.Hash);
  v("iterations", a.Iterations);
  v("banned", a.Banned);
}

struct GameRecord {
  std::string ID;
  std::string Name;
  std::string Tagline;
  std::string Site;  // a path such as "/juegos/x" is taken relative to the service's address
  std::string Price;
  std::string Store;                // likewise
  std::string Notes;                // shown when the game has no release
  std::string Server;               // empty: needs no game server; else its state word ("online" when up)
  int64_t Order = 0;                // position in the catalogue
  std::vector<std::string> Owners;  // normalised e-mails
};
template <class V>
void describe(V& v, GameRecord& g) {
  v("id", g.ID);
  v("name", g.Name);
  v("tagline", g.Tagline);
  v("site", g.Site);
  v("price", g.Price);
  v("store", g.Store);
  v("notes", g.Notes);
  v("server", g.Server);
  v("order", g.Order);
  v("owners", g.Owners);
}

// How gen-release made a release, so that a second identical run can keep it.
struct GeneratedWith {
  int64_t Size = 0;
  int64_t Files = 0;
  int64_t Seed = 0;
  int64_t Edited = 0;  // the edits of a later version (GenerateOptions), left out when none
  bool Removed = false;
  int64_t Renamed = 0;
  bool operator==(const GeneratedWith&) const = default;
};
template <class V>
void describe(V& v, GeneratedWith& g) {
  v("size", g.Size);
  v("files", g.Files);
  v("seed", g.Seed);
  v("edited", g.Edited, Omit::empty);
  v("removed", g.Removed, Omit::empty);
  v("renamed", g.Renamed, Omit::empty);
}

struct ReleaseRecord {
  Manifest Man;           // "manifest": signed; file addresses left empty (made per request)
  int64_t Published = 0;  // seconds since 1970
  std::string Required;   // the launcher's own release: lowest version that may still play
  std::optional<GeneratedWith> Generated;
};
template <class V>
void describe(V& v, ReleaseRecord& r) {
  v("manifest", r.Man);
  v("published", r.Published);
  v("required", r.Required, Omit::empty);
  v("generated", r.Generated, Omit::empty);
}

// What a publication says besides its files.
struct PublishInfo {
  std::string version;
  std::string notes;
  std::string launch;    // path of the program, relative to the release folder
  std::string required;  // the launcher's own release only
};

class Store {
 public:
  // Failed sign-ins in a row after which an e-mail is refused for a while.
  static constexpr int kMaxFailures = 5;
  static constexpr std::chrono::minutes kLockout{15};
  static constexpr int kIterations = 100'000;

  Store(std::filesystem::path dir, std::filesystem::path keyFile);
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Reads the data folder; an empty or missing folder gets the sample catalogue first. A folder
  // that holds other things is refused, so a wrong --data never scatters files into it.
  [[nodiscard]] Status open();

  [[nodiscard]] const std::filesystem::path& dir() const { return dir_; }

  // --- accounts and sessions (errors are service answers: Error::serverAnswer)
  struct SignIn {
    Account account;
    std::string token;
  };
  [[nodiscard]] Result<SignIn> login(std::string_view email, std::string_view password);
  [[nodiscard]] Result<AccountRecord> authenticate(std::string_view token);
  [[nodiscard]] Status logout(std::string_view token);
  [[nodiscard]] Result<AccountRecord> account(std::string_view email) const;
  [[nodiscard]] Status addAccount(const std::string& name, const std::string& email, const std::string& password,
                                  bool banned);
  [[nodiscard]] std::vector<std::string> accountEmails() const;

  // One-time tickets: issued to a signed-in account, redeemed once.
  [[nodiscard]] std::string issueTicket(int64_t accountId);
  [[nodiscard]] std::optional<Account> redeemTicket(std::string_view ticket);

  // --- catalogue
  [[nodiscard]] std::vector<GameRecord> games();
  [[nodiscard]] std::optional<GameRecord> game(std::string_view id);
  [[nodiscard]] std::shared_ptr<const ReleaseRecord> release(std::string_view id);
  [[nodiscard]] Status saveGame(const GameRecord& game);
  [[nodiscard]] Status saveRelease(const std::string& id, const ReleaseRecord& release);

  // --- knobs
  [[nodiscard]] Status setServerState(std::string_view game, std::string_view state);
  [[nodiscard]] Status setOwned(std::string_view email, std::string_view game, bool owned);
  [[nodiscard]] Status setBanned(std::string_view email, bool banned);
  void unlock(std::string_view email);

  // Publishes the release in `folder` as the current release of `id` (a game of the catalogue
  // or "quorvane-launcher"): builds the manifest, copies the contents into files/, signs it.
  [[nodiscard]] Result<Manifest> publish(const std::string& id, const std::filesystem::path& folder,
                                         const PublishInfo& info);
  // Signs `manifest` (whose contents are already in files/) and makes it the current release.
  [[nodiscard]] Result<Manifest> publishManifest(const std::string& id, Manifest manifest, const PublishInfo& info,
                                                 std::optional<GeneratedWith> generated = std::nullopt);

  // --- release files
  // files/<digest>, or none when the digest is malformed or the path would leave the folder.
  [[nodiscard]] std::optional<std::filesystem::path> contentPath(std::string_view digest) const;
  // files/<digest>.chunks: the chunk index beside its content, or none as for contentPath.
  [[nodiscard]] std::optional<std::filesystem::path> chunkIndexPath(std::string_view digest) const;
  // Writes the chunk index of each content of the manifest of at least 1 MiB that has none yet
  // (the release tool's rule and names, into files/).
  [[nodiscard]] Status writeChunkIndexes(const Manifest& manifest);
  // Copies `source` into files/ as the content with `digest`, checking it while copying.
  [[nodiscard]] Status importContent(const std::filesystem::path& source, const std::string& digest);
  [[nodiscard]] std::string linkKey() const;
  void expireLinks();

  // art/<id>/<file>, or none for an invalid id or a file name the service does not serve.
  [[nodiscard]] std::optional<std::filesystem::path> artPath(std::string_view id, std::string_view file) const;

 private:
  template <class T>
  struct Cached {
    // Inode, change time and size tell a replaced file from the cached one, also when another
    // process replaced it.
    uint64_t inode = 0;
    int64_t ctimeNs = 0;
    int64_t size = 0;
    std::shared_ptr<const T> value;
  };
  // Reads and decodes a JSON file, through a cache that notices replacements on disk.
  template <class T>
  std::shared_ptr<const T> readCached(const std::filesystem::path& path,
                                      std::map<std::filesystem::path, Cached<T>>& cache);
  Status saveAccounts();
  Status saveSessions();
  Status saveService();
  Result<GameRecord> gameLocked(std::string_view id);

  std::filesystem::path dir_;
  std::filesystem::path keyFile_;
  mutable std::mutex mu_;
  std::vector<AccountRecord> accounts_;
  std::map<std::string, int64_t> sessions_;  // SHA-256 of the token -> account id
  struct Failures {
    int count = 0;
    std::chrono::steady_clock::time_point last;
  };
  std::map<std::string, Failures> failures_;  // by normalised e-mail
  struct Ticket {
    int64_t account = 0;
    std::chrono::steady_clock::time_point expires;
  };
  std::map<std::string, Ticket> tickets_;  // SHA-256 of the ticket
  std::string linkKey_;
  std::map<std::filesystem::path, Cached<GameRecord>> gameCache_;
  std::map<std::filesystem::path, Cached<ReleaseRecord>> releaseCache_;
};

// A file written under a unique temporary name and renamed to its destination once complete, so
// that readers never see a part of it. Unlike base's writeFileAtomic, two processes may write the
// same destination at once: the service and gen-release share a data folder. Removed unless
// committed.
class PendingFile {
 public:
  // Creates the file in `folder` with the permission bits 0644 less the umask; see ok().
  explicit PendingFile(const std::filesystem::path& folder);
  ~PendingFile();
  PendingFile(const PendingFile&) = delete;
  PendingFile& operator=(const PendingFile&) = delete;

  [[nodiscard]] bool ok() const { return fd_.ok(); }
  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  // All of `data`; false on an error.
  [[nodiscard]] bool write(std::string_view data);

  enum class Flush { none, toDisk };
  // Closes the file, after flushing it to the disk when asked, and renames it to `target`; false,
  // and the file gone, when a step fails.
  [[nodiscard]] bool commit(const std::filesystem::path& target, Flush flush);

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
  bool owned_ = false;  // created by us and not yet renamed: ours to remove
};

// Replaces `path` with `bytes` through a PendingFile beside it, flushed to the disk.
[[nodiscard]] Status writeAtomic(const std::filesystem::path& path, std::string_view bytes);

// Seconds since 1970.
[[nodiscard]] int64_t unixNow();

}  // namespace quorvane::devservice
