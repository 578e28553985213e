/*
 * Keeps the service's state in one data folder. Accounts, sessions and the link key are loaded by
 * open() and rewritten whole on a change, while games and releases are read from disk through a
 * cache checked with stat. JSON writes go to a temporary file that is then renamed. Publishing
 * turns a folder into a manifest, stores its contents by digest, writes chunk indexes, signs, and
 * replaces the release record last. The mutex guards the lists and caches and is not recursive, so
 * helpers that run under it, such as gameLocked and the save functions, must not lock it again.
 */
#include "store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "base/digest.h"
#include "base/file_io.h"
#include "base/log.h"
#include "crypto.h"
#include "release_chunks.h"
#include "release_signing.h"
#include "sample.h"

namespace fs = std::filesystem;

namespace quorvane::devservice {

namespace {

// Counted on the steady clock, so changing the system time neither shortens nor extends a ticket.
// Tickets are held in memory alone and end with the process.
constexpr auto kTicketLife = std::chrono::minutes(10);

Error answer(int64_t status, const char* code) {
  return Error::serverAnswer(status, code);
}

Error badRequest(const std::string& why) {
  return Error::wrap(why, Error::serverAnswer(400, "bad_request"));
}

// The salt, hash, iteration count and ban flag stay behind. login and redeemTicket hand out this
// form.
Account publicAccount(const AccountRecord& a) {
  return Account{a.ID, a.Name, a.Email, a.Role};
}

// True when `path` stays inside `base` once symbolic links and ".." are resolved.
bool insideFolder(const fs::path& base, const fs::path& path) {
  std::error_code ec;
  // weakly_canonical also accepts a path whose last parts do not exist yet, so a content can be
  // checked before it is stored.
  fs::path b = fs::weakly_canonical(base, ec);
  if (ec) return false;
  fs::path p = fs::weakly_canonical(path, ec);
  if (ec) return false;
  // Compared name by name and not as text: with the base /d/files, the path /d/files2/a differs at
  // the second name, although its text starts with the base.
  auto bi = b.begin(), pi = p.begin();
  for (; bi != b.end(); ++bi, ++pi) {
    if (pi == p.end() || *bi != *pi) return false;
  }
  return pi != p.end();  // the folder itself is not inside it
}

// A file of the data folder, whole.
Result<std::string> readData(const fs::path& path) {
  auto bytes = readWhole(path);
  if (!bytes) return fail(Error(ErrorKind::disk, "no se puede leer " + path.string()));
  return std::move(*bytes);
}

// Copies the rest of `in` into `out`, feeding `hash` on the way; false on a read or write error.
bool copyHashing(int in, PendingFile& out, Sha256& hash) {
  std::vector<char> buf(1 << 20);
  for (;;) {
    ssize_t n = readSome(in, buf.data(), buf.size());
    // Zero is the end of the input and a negative count is an error, so true means that the input
    // was read to its end.
    if (n <= 0) return n == 0;
    hash.update(buf.data(), static_cast<size_t>(n));
    if (!out.write(std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
  }
}

// The names a data folder of ours may hold; anything else means --data points somewhere wrong.
bool ourEntry(const std::string& name) {
  static const char* known[] = {"service.json", "accounts.json", "sessions.json", "games", "releases", "files", "art"};
  for (const char* k : known)
    if (name == k) return true;
  // Temporary files left by an interrupted write must pass too, or a first start that was cut
  // short could not be repeated in the same folder.
  return name.starts_with(".tmp-") || name.ends_with(".tmp");
}

}  // namespace

bool validVersion(std::string_view v) {
  return !v.empty() && v.size() <= 40 && std::all_of(v.begin(), v.end(), [](char c) {
    // The cast is needed: isalnum is undefined for negative values, which bytes above 127 have
    // where char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '+' || c == '_';
  });
}

// Upper-case digits are refused, so a digest has a single spelling and therefore a single file
// name under files/.
bool validDigest(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(),
                                            [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string normalizeEmail(std::string_view email) {
  size_t b = 0, e = email.size();
  while (b < e && std::isspace(static_cast<unsigned char>(email[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(email[e - 1]))) --e;
  std::string out(email.substr(b, e - b));
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

// This is also the list of permitted names: artPath refuses a name that gets nullptr here, so one
// with a slash or ".." never becomes part of a path.
const char* artContentType(std::string_view fileName) {
  if (fileName == "cover.webp" || fileName == "icon.webp") return "image/webp";
  if (fileName == "logo.svg" || fileName == "mark.svg") return "image/svg+xml";
  return nullptr;
}

int64_t unixNow() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// O_EXCL makes the open fail when the name already exists, so owned_ is true only for a file this
// object created and the destructor cannot remove another writer's. The initialisers rely on the
// declaration order path_, fd_, owned_.
PendingFile::PendingFile(const fs::path& folder)
    : path_(folder / (".tmp-" + randomHex(8))),
      fd_(::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)),
      owned_(fd_.ok()) {}

PendingFile::~PendingFile() {
  if (owned_) ::unlink(path_.c_str());
}

bool PendingFile::write(std::string_view data) {
  return writeAll(fd_.get(), data);
}

bool PendingFile::commit(const fs::path& target, Flush flush) {
  if (!owned_) return false;
  // The flush comes before the rename, so that after a crash the target name does not lead to data
  // that had not reached the disk.
  bool ok = flush == Flush::none || ::fsync(fd_.get()) == 0;
  // close() is the last word on the data: a delayed write error shows there and nowhere else.
  ok = fd_.close() == 0 && ok;
  // When this fails owned_ stays true and the destructor removes the temporary file. The rename
  // replaces an existing target in one step, but only within one file system, which is why callers
  // create the file in the target's folder.
  if (!ok || ::rename(path_.c_str(), target.c_str()) != 0) return false;
  owned_ = false;
  return true;
}

Status writeAtomic(const fs::path& path, std::string_view bytes) {
  std::error_code ec;
  // The error is not looked at here: without the folder the temporary file cannot be opened, and
  // the check below reports that.
  fs::create_directories(path.parent_path(), ec);
  PendingFile file(path.parent_path());
  if (!file.ok() || !file.write(bytes) || !file.commit(path, PendingFile::Flush::toDisk))
    return fail(Error(ErrorKind::disk, "no se puede escribir " + path.string()));
  return {};
}

Store::Store(fs::path dir, fs::path keyFile) : dir_(std::move(dir)), keyFile_(std::move(keyFile)) {}

Status Store::open() {
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return fail(Error(ErrorKind::disk, "no se puede crear " + dir_.string() + ": " + ec.message()));
  // canonical needs an existing path, so it follows the creation. The absolute result keeps later
  // paths right if the working directory changes.
  dir_ = fs::canonical(dir_, ec);
  if (ec) return fail(Error(ErrorKind::disk, "carpeta de datos: " + ec.message()));

  bool complete = fs::exists(dir_ / "service.json");
  if (!complete) {
    // Either a new folder, or a first start that was interrupted: both get the sample anew.
    for (const auto& entry : fs::directory_iterator(dir_, ec)) {
      if (!ourEntry(entry.path().filename().string()))
        return fail(Error(ErrorKind::other,
                          "la carpeta de datos " + dir_.string() + " no está vacía y no es de quorvane-devservice"));
    }
  }
  // Done after the check above, so a refused folder gets no subfolders. In a complete folder this
  // puts back a subfolder that has gone missing.
  for (const char* sub : {"games", "releases", "files", "art"}) {
    fs::create_directories(dir_ / sub, ec);
    if (ec) return fail(Error(ErrorKind::disk, "no se puede crear " + (dir_ / sub).string()));
  }

  if (complete) {
    auto service = readData(dir_ / "service.json");
    if (!service) return fail(service.error());
    auto parsed = parseJson(*service);
    if (!parsed || !parsed->is_object() || !(*parsed)["linkKey"].is_string())
      return fail(Error(ErrorKind::other, "service.json dañado"));
    linkKey_ = (*parsed)["linkKey"].get<std::string>();
    // Missing or damaged accounts stop the start, unlike the sessions below, because nothing else
    // holds them.
    auto accounts = readData(dir_ / "accounts.json");
    if (!accounts) return fail(accounts.error());
    if (auto st = decodeJson(*accounts, accounts_); !st) return fail(Error::wrapPrefix("accounts.json", st.error()));
    if (auto sessions = readData(dir_ / "sessions.json"); sessions) {
      // Lost sessions only mean signing in again.
      if (!decodeJson(*sessions, sessions_)) sessions_.clear();
    }
    return {};
  }

  // A failed earlier open() on this object may have left accounts in memory, and addAccount
  // refuses an e-mail it already holds, so the sample starts from empty lists. Account and session
  // files from an interrupted start are not read.
  accounts_.clear();
  sessions_.clear();
  linkKey_ = randomHex(16);
  if (auto st = createSample(*this); !st) return st;
  if (auto st = saveSessions(); !st) return st;
  // Written last: its presence marks a data folder whose first start completed.
  return saveService();
}

// Takes no lock: addAccount and setBanned call it while holding mu_.
Status Store::saveAccounts() {
  Json list = Json::array();
  for (const auto& a : accounts_) list.push_back(toJson(a));
  return writeAtomic(dir_ / "accounts.json", dumpJson(list, 2));
}

Status Store::saveSessions() {
  return writeAtomic(dir_ / "sessions.json", dumpJson(json_detail::encodeValue(sessions_), 2));
}

Status Store::saveService() {
  Json j = Json::object();
  j["linkKey"] = linkKey_;
  return writeAtomic(dir_ / "service.json", dumpJson(j, 2));
}

// --- accounts and sessions

Status Store::addAccount(const std::string& name, const std::string& email, const std::string& password, bool banned) {
  std::lock_guard lock(mu_);
  AccountRecord a;
  a.Email = normalizeEmail(email);
  for (const auto& other : accounts_)
    if (other.Email == a.Email) return fail(answer(409, "exists"));
  // The new ID is one above the highest in use: 1 in an empty list, 6 after 1, 2 and 5.
  a.ID = 1;
  for (const auto& other : accounts_) a.ID = std::max(a.ID, other.ID + 1);
  a.Name = name;
  a.Salt = randomHex(16);
  // Stored with the account because login hashes with this count, so existing passwords still
  // match if kIterations changes.
  a.Iterations = kIterations;
  a.Hash = passwordHash(password, a.Salt, kIterations);
  a.Banned = banned;
  accounts_.push_back(a);
  return saveAccounts();
}

std::vector<std::string> Store::accountEmails() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& a : accounts_) out.push_back(a.Email);
  return out;
}

Result<AccountRecord> Store::account(std::string_view email) const {
  std::string key = normalizeEmail(email);
  std::lock_guard lock(mu_);
  for (const auto& a : accounts_)
    if (a.Email == key) return a;
  return fail(answer(404, "not_found"));
}

Result<Store::SignIn> Store::login(std::string_view email, std::string_view password) {
  const std::string key = normalizeEmail(email);
  auto now = std::chrono::steady_clock::now();
  // A copy, not a pointer: the lock is released during the hash, and accounts_ may be changed or
  // reallocated meanwhile.
  std::optional<AccountRecord> found;
  {
    std::lock_guard lock(mu_);
    auto f = failures_.find(key);
    // After five failures the next attempt is answered 429 until 15 minutes have passed since the
    // last counted one. A refused attempt does not move that time, so retrying does not prolong
    // the wait. Afterwards the count starts again from zero.
    if (f != failures_.end() && f->second.count >= kMaxFailures) {
      if (now - f->second.last < kLockout) return fail(answer(429, "too_many"));
      failures_.erase(f);
    }
    for (const auto& a : accounts_)
      if (a.Email == key) found = a;
  }
  // The hash runs without the lock (it takes tens of milliseconds), and for unknown e-mails too,
  // so that the answer's timing does not tell which e-mails have accounts.
  std::string hash = found ? passwordHash(password, found->Salt, static_cast<int>(found->Iterations))
                           : passwordHash(password, "00000000000000000000000000000000", kIterations);
  std::lock_guard lock(mu_);
  if (!found || !sameSecret(hash, found->Hash)) {
    // Unknown e-mails are counted as well, so "too_many" does not tell which e-mails have
    // accounts. A new entry starts at zero.
    auto& f = failures_[key];
    f.count++;
    f.last = now;
    return fail(answer(401, "credentials"));
  }
  failures_.erase(key);
  // Checked after the password, so only someone who knows it learns of the ban; a wrong password
  // gets "credentials" here too.
  if (found->Banned) return fail(answer(403, "banned"));
  std::string token = randomHex(32);
  // Only the digest is kept. The token itself leaves in the returned SignIn and cannot be
  // recovered from sessions.json.
  sessions_[sha256Hex(token)] = found->ID;
  if (auto st = saveSessions(); !st) {
    // The caller gets no token when saving fails, so the session is taken back out of memory as
    // well.
    sessions_.erase(sha256Hex(token));
    return fail(st.error());
  }
  return SignIn{publicAccount(*found), token};
}

Result<AccountRecord> Store::authenticate(std::string_view token) {
  if (token.empty()) return fail(answer(401, "login"));
  std::string key = sha256Hex(token);
  std::lock_guard lock(mu_);
  auto s = sessions_.find(key);
  if (s == sessions_.end()) return fail(answer(401, "login"));
  // The account is looked up on each call, so a ban works at once even if a session remains. An
  // unknown token, a missing account and a ban all get the same answer.
  for (const auto& a : accounts_)
    if (a.ID == s->second && !a.Banned) return a;
  return fail(answer(401, "login"));
}

Status Store::logout(std::string_view token) {
  if (token.empty()) return fail(answer(401, "login"));
  std::lock_guard lock(mu_);
  if (sessions_.erase(sha256Hex(token)) == 0) return fail(answer(401, "login"));
  return saveSessions();
}

std::string Store::issueTicket(int64_t accountId) {
  std::string ticket = randomHex(32);
  std::lock_guard lock(mu_);
  auto now = std::chrono::steady_clock::now();
  // Expired tickets that nobody redeemed are removed here, on the next issue, which keeps them
  // from piling up without a timer.
  std::erase_if(tickets_, [&](const auto& t) { return t.second.expires < now; });
  tickets_[sha256Hex(ticket)] = Ticket{accountId, now + kTicketLife};
  return ticket;
}

std::optional<Account> Store::redeemTicket(std::string_view ticket) {
  std::lock_guard lock(mu_);
  auto t = tickets_.find(sha256Hex(ticket));
  if (t == tickets_.end()) return std::nullopt;
  Ticket found = t->second;
  // Erased before the expiry check and under the same lock as the search, so two simultaneous
  // calls cannot both redeem one ticket.
  tickets_.erase(t);
  if (found.expires < std::chrono::steady_clock::now()) return std::nullopt;
  for (const auto& a : accounts_)
    if (a.ID == found.account) return publicAccount(a);
  return std::nullopt;
}

// --- catalogue

template <class T>
std::shared_ptr<const T> Store::readCached(const fs::path& path, std::map<fs::path, Cached<T>>& cache) {
  // The caller must hold mu_, which guards both caches.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    cache.erase(path);
    return nullptr;
  }
  // The stamp is taken before the file is read. If the file is replaced in between, the new text
  // is cached under the old stamp and the next call simply reads it again; the other order could
  // keep old text under the new stamp.
  Cached<T> stamp{static_cast<uint64_t>(st.st_ino),
                  static_cast<int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec,
                  static_cast<int64_t>(st.st_size), nullptr};
  auto it = cache.find(path);
  if (it != cache.end() && it->second.inode == stamp.inode && it->second.ctimeNs == stamp.ctimeNs &&
      it->second.size == stamp.size)
    return it->second.value;
  auto text = readData(path);
  if (!text) return nullptr;
  auto value = std::make_shared<T>();
  // A damaged file is not cached, so it is read and logged again on each call until it is
  // replaced.
  if (auto st2 = decodeJson(*text, *value); !st2) {
    logf("devservice: %s dañado: %s", path.c_str(), st2.error().message().c_str());
    cache.erase(path);
    return nullptr;
  }
  stamp.value = value;
  cache[path] = std::move(stamp);
  return value;
}

std::vector<GameRecord> Store::games() {
  std::lock_guard lock(mu_);
  std::vector<GameRecord> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir_ / "games", ec)) {
    const fs::path& p = entry.path();
    // Temporary files are passed over here: a name such as ".tmp-" with hex digits has no ".json"
    // extension.
    if (p.extension() != ".json" || !validID(p.stem().string())) continue;
    auto g = readCached(p, gameCache_);
    // A record whose ID differs from its file name is left out, as gameLocked does, so the list
    // does not offer a game that a lookup would not find.
    if (!g || g->ID != p.stem().string()) continue;
    out.push_back(*g);
  }
  std::sort(out.begin(), out.end(), [](const GameRecord& a, const GameRecord& b) {
    // Equal positions fall back to the ID, so the result does not depend on the order in which the
    // directory is read.
    return a.Order != b.Order ? a.Order < b.Order : a.ID < b.ID;
  });
  return out;
}

// Call with mu_ held. The ID is checked before it becomes part of a path, and the result is a copy
// that callers may change without touching the cached record.
Result<GameRecord> Store::gameLocked(std::string_view id) {
  if (!validID(id)) return fail(answer(400, "bad_id"));
  auto g = readCached(dir_ / "games" / (std::string(id) + ".json"), gameCache_);
  if (!g || g->ID != id) return fail(answer(404, "not_found"));
  return *g;
}

std::optional<GameRecord> Store::game(std::string_view id) {
  std::lock_guard lock(mu_);
  auto g = gameLocked(id);
  if (!g) return std::nullopt;
  return *g;
}

// The returned record stays valid after the lock is released, even if a later publication replaces
// the cache entry; the holder then keeps the earlier release.
std::shared_ptr<const ReleaseRecord> Store::release(std::string_view id) {
  if (!validID(id)) return nullptr;
  std::lock_guard lock(mu_);
  return readCached(dir_ / "releases" / (std::string(id) + ".json"), releaseCache_);
}

// Takes no lock, since setServerState and setOwned call it while holding mu_. The cache needs no
// update: the renamed file has another stamp, so the next read loads it.
Status Store::saveGame(const GameRecord& game) {
  if (!validID(game.ID)) return fail(answer(400, "bad_id"));
  return writeAtomic(dir_ / "games" / (game.ID + ".json"), encodeJson(game, 2));
}

Status Store::saveRelease(const std::string& id, const ReleaseRecord& release) {
  if (!validID(id)) return fail(answer(400, "bad_id"));
  return writeAtomic(dir_ / "releases" / (id + ".json"), encodeJson(release));
}

// --- knobs

Status Store::setServerState(std::string_view game, std::string_view state) {
  // The limit is in bytes. The cast keeps UTF-8 bytes, negative where char is signed, from being
  // taken for control characters. An empty state is accepted and means that the game needs no
  // server.
  if (state.size() > 40 ||
      std::any_of(state.begin(), state.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }))
    return fail(badRequest("estado de servidor no válido"));
  std::lock_guard lock(mu_);
  auto g = gameLocked(game);
  if (!g) return fail(g.error());
  g->Server = std::string(state);
  return saveGame(*g);
}

Status Store::setOwned(std::string_view email, std::string_view game, bool owned) {
  std::string key = normalizeEmail(email);
  std::lock_guard lock(mu_);
  if (std::none_of(accounts_.begin(), accounts_.end(), [&](const AccountRecord& a) { return a.Email == key; }))
    return fail(answer(404, "not_found"));
  auto g = gameLocked(game);
  if (!g) return fail(g.error());
  // Removing first makes both directions repeatable: granting twice leaves one entry, and revoking
  // a game that is not owned changes no owner.
  std::erase(g->Owners, key);
  if (owned) g->Owners.push_back(key);
  return saveGame(*g);
}

Status Store::setBanned(std::string_view email, bool banned) {
  std::string key = normalizeEmail(email);
  std::lock_guard lock(mu_);
  for (auto& a : accounts_) {
    if (a.Email != key) continue;
    a.Banned = banned;
    // The ban is saved before the sessions are dropped. If saving the sessions then fails,
    // authenticate still refuses the account because of its flag.
    if (auto st = saveAccounts(); !st) return st;
    if (!banned) return {};
    // A suspended account loses its sessions: its next call is answered "login".
    std::erase_if(sessions_, [&](const auto& s) { return s.second == a.ID; });
    return saveSessions();
  }
  return fail(answer(404, "not_found"));
}

void Store::unlock(std::string_view email) {
  std::lock_guard lock(mu_);
  failures_.erase(normalizeEmail(email));
}

// --- releases

std::optional<fs::path> Store::contentPath(std::string_view digest) const {
  if (!validDigest(digest)) return std::nullopt;
  fs::path p = dir_ / "files" / std::string(digest);
  // A valid digest holds no slash or dots, so what this catches is an entry of files/ that is a
  // symbolic link leading elsewhere.
  if (!insideFolder(dir_ / "files", p)) return std::nullopt;
  return p;
}

std::optional<fs::path> Store::chunkIndexPath(std::string_view digest) const {
  auto content = contentPath(digest);
  if (!content) return std::nullopt;
  return content->parent_path() / chunkIndexName(std::string(digest));
}

Status Store::writeChunkIndexes(const Manifest& manifest) {
  ChunkIndexOptions options;
  options.dir = dir_ / "files";
  // An index already there can stay, because a content named by its digest does not change.
  options.keepExisting = true;
  auto st = quorvane::writeChunkIndexes(
      manifest, [this](const File& f) { return dir_ / "files" / f.SHA256; }, options);
  if (!st) return fail(Error(ErrorKind::disk, "índices de trozos: " + st.error().message()));
  return {};
}

std::optional<fs::path> Store::artPath(std::string_view id, std::string_view file) const {
  if (!validID(id) || artContentType(file) == nullptr) return std::nullopt;
  fs::path p = dir_ / "art" / std::string(id) / std::string(file);
  if (!insideFolder(dir_ / "art", p)) return std::nullopt;
  return p;
}

Status Store::importContent(const fs::path& source, const std::string& digest) {
  auto target = contentPath(digest);
  if (!target) return fail(badRequest("resumen no válido: " + digest));
  std::error_code ec;
  auto size = fs::file_size(source, ec);
  if (ec) return fail(Error(ErrorKind::disk, "no se puede leer " + source.string()));
  // Contents are named by digest: one already there with the right length is this content.
  if (fs::is_regular_file(*target, ec) && fs::file_size(*target, ec) == size) return {};

  UniqueFd in(::open(source.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.ok()) return fail(Error(ErrorKind::disk, "no se puede leer " + source.string()));
  // Created beside the target so that the rename in commit stays within one file system.
  PendingFile out(target->parent_path());
  if (!out.ok()) return fail(Error(ErrorKind::disk, "no se puede escribir " + out.path().string()));
  Sha256 hash;
  const bool copied = copyHashing(in.get(), out, hash);
  // The folder may change between building the manifest and copying; never store a content
  // under a digest it does not have.
  if (copied && hash.hex() != digest) return fail(badRequest(source.string() + " cambió durante la publicación"));
  if (!copied || !out.commit(*target, PendingFile::Flush::none))
    return fail(Error(ErrorKind::disk, "no se puede guardar " + target->string()));
  return {};
}

Result<Manifest> Store::publish(const std::string& id, const fs::path& folder, const PublishInfo& info) {
  if (!validID(id)) return fail(answer(400, "bad_id"));
  // The launcher has no catalogue entry, so its ID is let through by name. game() and release()
  // lock mu_, so publish must be called without it.
  if (id != kLauncherId && !game(id)) return fail(answer(404, "not_found"));
  if (info.version.empty()) return fail(badRequest("falta la versión"));
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return fail(badRequest("no es una carpeta: " + folder.string()));
  PublishInfo filled = info;
  if (filled.launch.empty()) {
    // A publication that names no program keeps that of the current release; a first release has
    // to name one.
    if (auto previous = release(id)) filled.launch = previous->Man.Launch;
  }
  if (filled.launch.empty()) return fail(badRequest("falta el programa (launch)"));

  auto manifest = buildManifest(folder, BuildOptions{id, filled.version, filled.launch, filled.notes, ""});
  if (!manifest) return fail(Error::wrap(manifest.error().message(), Error::serverAnswer(400, "bad_request")));
  // A link does not count as the program: the entry must be a file with contents of its own.
  bool launchListed = std::any_of(manifest->Files.begin(), manifest->Files.end(),
                                  [&](const File& f) { return f.Path == filled.launch && f.Link.empty(); });
  if (!launchListed) return fail(badRequest("el programa " + filled.launch + " no está en la publicación"));
  // Contents are stored before the release record is written, so a failure here leaves the current
  // release in place. Contents already copied stay in files/ and are reused by a later attempt.
  for (const File& f : manifest->Files) {
    if (!f.Link.empty()) continue;
    if (auto st = importContent(folder / f.Path, f.SHA256); !st) return fail(st.error());
  }
  return publishManifest(id, std::move(*manifest), filled);
}

Result<Manifest> Store::publishManifest(const std::string& id, Manifest manifest, const PublishInfo& info,
                                        std::optional<GeneratedWith> generated) {
  manifest.GameID = id;
  manifest.Platform = kPlatform;
  manifest.Version = info.version;
  manifest.Launch = info.launch;
  manifest.Notes = info.notes;
  // Added up afresh, whatever the manifest said, and links count for nothing: files of 100 and 50
  // bytes plus a link give 150.
  manifest.Size = 0;
  for (File& f : manifest.Files) {
    f.URL.clear();
    f.Chunks.reset();  // addresses are made per request
    if (f.Link.empty()) manifest.Size += f.Size;
  }
  if (auto st = writeChunkIndexes(manifest); !st) return fail(st.error());
  // Signing follows the last change to the manifest's fields; a field set after this point would
  // not be part of what was signed.
  if (auto st = signManifest(manifest, keyFile_); !st) return fail(Error::wrapPrefix("firmar " + id, st.error()));
  ReleaseRecord record;
  record.Man = manifest;
  record.Published = unixNow();
  if (id == kLauncherId) record.Required = info.required;
  record.Generated = generated;
  // This write makes the release current. Coming last, it lets readers see the new manifest only
  // once its indexes and signature exist.
  if (auto st = saveRelease(id, record); !st) return fail(st.error());
  return manifest;
}

std::string Store::linkKey() const {
  std::lock_guard lock(mu_);
  return linkKey_;
}

void Store::expireLinks() {
  std::lock_guard lock(mu_);
  linkKey_ = randomHex(16);
  // A failed save is only logged and the new key stays in use; after a restart the key still in
  // service.json would return.
  if (auto st = saveService(); !st) logf("devservice: %s", st.error().message().c_str());
}

}  // namespace quorvane::devservice
