/*
 * Fills a store with sample accounts, games and a launcher, and supplies the reproducible bytes
 * and shell programs they are made of. createSample drives it: it adds the accounts, saves each
 * game with its art, has writeSampleRelease lay out a release in a temporary folder and publishes
 * that folder, then does the same for the launcher. File contents come from fillSampleBytes with
 * seeds hashed from names, so they are equal from run to run. The byte stream, sampleLaunch and
 * sampleProgram also serve the generated benchmark releases.
 */
#include "sample.h"

#include <sys/stat.h>

#include <cstring>
#include <string_view>
#include <vector>

#include "art.h"
#include "crypto.h"
#include "store.h"

namespace fs = std::filesystem;

namespace quorvane::devservice {

// The Windows sample game's program, built from windows_game/sample_game.c (windows_game_bytes.cpp).
extern const char kWindowsGame[];
// The length needs its own symbol: the array is declared without one, and a program's bytes
// contain zeros, so it can't be found by looking for a terminator.
extern const size_t kWindowsGameSize;

namespace {

// The final steps of splitmix64. They can be undone, so different inputs never give the same
// output; 0 stays 0, which matters to fillSampleBytes.
uint64_t mix64(uint64_t z) {
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  return z ^ (z >> 31);
}

// Folds in one byte at a time with an XOR and a multiplication, so the order of the characters
// counts. Reading them as unsigned char keeps bytes from 0x80 up from being sign-extended where
// char is signed.
uint64_t seedOf(const std::string& text) {
  uint64_t h = 1469598103934665603ull;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ull;
  return h;
}

// Permissions are set after the write and replace whatever mode the new file got, so the umask has
// no say in the result.
Status writeFile(const fs::path& path, const std::string& bytes, fs::perms perms) {
  if (auto st = writeAtomic(path, bytes); !st) return st;
  std::error_code ec;
  fs::permissions(path, perms, ec);
  if (ec) return fail(Error(ErrorKind::disk, "permisos de " + path.string()));
  return {};
}

// This is mode 0644; kExec adds the three execute bits and makes 0755.
constexpr fs::perms kPlain =
    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read;
constexpr fs::perms kExec = kPlain | fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;

// One row of the catalogue in createSample. With `released` false a game gets its record and art
// but no release. `owners` holds account e-mails, which are copied into the record.
struct SampleGame {
  const char* id;
  const char* name;
  const char* tagline;
  const char* server;
  const char* price;
  const char* notes;
  bool released;
  std::vector<const char*> owners;
};

}  // namespace

void fillSampleBytes(uint64_t seed, uint64_t offset, char* out, size_t size) {
  // A counter-based stream (splitmix64 of seed + block index), so any part can be made alone.
  uint64_t block = offset / 8;
  size_t skip = offset % 8, done = 0;
  while (done < size) {
    // Counting from block + 1 keeps seed 0 from opening with eight zero bytes, since mix64(0) is
    // 0.
    uint64_t v = mix64(seed + (block + 1) * 0x9e3779b97f4a7c15ull);
    char bytes[8];
    std::memcpy(bytes, &v, 8);
    size_t n = std::min<size_t>(8 - skip, size - done);
    std::memcpy(out + done, bytes + skip, n);
    done += n;
    skip = 0;
    ++block;
  }
}

std::string sampleBytes(uint64_t seed, size_t size) {
  std::string out(size, '\0');
  fillSampleBytes(seed, 0, out.data(), size);
  return out;
}

// The single source of the program's path: the files written, the link to it and the launch path
// given on publishing all use it, so they can't drift apart.
std::string sampleLaunch(const std::string& id) {
  return id == kWindowsSampleId ? "bin/" + id + ".exe" : "bin/" + id;
}

std::string windowsSampleProgram() {
  // Passing the length keeps the whole program; built from the pointer alone, the string would end
  // at the first zero byte.
  return std::string(kWindowsGame, kWindowsGameSize);
}

namespace {

// A game started by hand hands the player over to the launcher that launcher.json names; the id
// goes between the two parts. The file is read with the JSON string rules, since a Windows path
// has its backslashes doubled and a folder name may hold quotes.
constexpr std::string_view kHandOffBeforeId =
    R"sh(# Arrancado a mano (sin "--desde-launcher"): si launcher.json, en la carpeta de configuración del
# launcher, nombra un programa, se le pasa el jugador con "--jugar=ID" y el juego termina; el
# launcher lo arrancará con un ticket. La carpeta se busca como el launcher: APPDATA, luego
# XDG_CONFIG_HOME (si es absoluta), luego ~/.config, y si no, la carpeta temporal.
by_hand=yes
for a in "$@"; do
  if [ "$a" = "--desde-launcher" ]; then by_hand=no; fi
done
if [ "$by_hand" = yes ]; then
  if [ -n "${APPDATA:-}" ]; then
    config="$APPDATA"
  else
    case "${XDG_CONFIG_HOME:-}" in
      /*) config="$XDG_CONFIG_HOME" ;;
      *) if [ -n "${HOME:-}" ]; then config="$HOME/.config"; else config="${TMPDIR:-/tmp}"; fi ;;
    esac
  fi
  handoff="$config/Quorvane Launcher/launcher.json"
  # El valor de "app" con las reglas de JSON (comillas y barras escapadas); nada si no se entiende.
  app=$(awk '
    function fail() { bad = 1; return "" }
    function skip() { while (i <= n && index(" \t\r\n", substr(text, i, 1)) > 0) i++ }
    function hex4(s,   k, d, v) {
      if (length(s) != 4) return -1
      for (k = 1; k <= 4; k++) {
        d = index("0123456789abcdef", tolower(substr(s, k, 1)))
        if (d == 0) return -1
        v = v * 16 + d - 1
      }
      return v
    }
    function str(   out, c, e, h) {
      i++
      while (i <= n) {
        c = substr(text, i, 1)
        if (c == "\"") { i++; return out }
        if (c != "\\") { out = out c; i++; continue }
        e = substr(text, i + 1, 1)
        i += 2
        if (e == "\"" || e == "\\" || e == "/") out = out e
        else if (e == "b") out = out "\b"
        else if (e == "f") out = out "\f"
        else if (e == "n") out = out "\n"
        else if (e == "r") out = out "\r"
        else if (e == "t") out = out "\t"
        else if (e == "u") {
          h = hex4(substr(text, i, 4))
          if (h < 1 || h > 127) return fail()
          out = out sprintf("%c", h)
          i += 4
        } else return fail()
      }
      return fail()
    }
    { text = text $0 "\n" }
    END {
      n = length(text)
      i = 1
      skip()
      if (substr(text, i, 1) != "{") exit 1
      i++
      for (;;) {
        skip()
        if (substr(text, i, 1) != "\"") exit 1
        key = str()
        skip()
        if (bad || substr(text, i, 1) != ":") exit 1
        i++
        skip()
        if (substr(text, i, 1) != "\"") exit 1
        value = str()
        if (bad) exit 1
        if (key == "app") { printf "%s", value; exit 0 }
        skip()
        if (substr(text, i, 1) != ",") exit 1
        i++
      }
    }' "$handoff" 2>/dev/null)
  if [ -n "$app" ] && [ -x "$app" ]; then
    "$app" "--jugar=)sh";
// Closes the quote left open before the id, which gives "--jugar=ID". The launcher runs in the
// background with no input and the script exits at once, so a start that is handed over writes no
// record.
constexpr std::string_view kHandOffAfterId = R"sh(" </dev/null &
    exit 0
  fi
fi
)sh";

}  // namespace

// The hand-off comes first, so the record is written only with "--desde-launcher" or when no
// usable program is found. Its awk reader goes through string values until it meets "app":
// {"app":"C:\\x"} yields C:\x, while a value of another type before it ends the search with
// nothing. The record is moved into place whole, so a reader never sees half of it. The wait runs
// in steps of 0.2 s, 600 * 5 = 3000 by default, and a signal is acted on once the current sleep
// ends.
std::string sampleProgram(const std::string& id, const std::string& version) {
  // Ids pass validID and versions are checked by the callers, so both are safe inside quotes.
  return "#!/bin/sh\n"
         "# Juego de muestra de quorvane-devservice: " +
         id + " " + version +
         ".\n"
         "# Escribe la carpeta de trabajo y los argumentos recibidos en ejecucion.txt de la carpeta de\n"
         "# trabajo (o en el archivo que nombra QUORVANE_SAMPLE_RECORD) y sigue en marcha hasta que\n"
         "# aparece el archivo \"detener\" junto a ese registro, recibe SIGTERM o SIGINT, o pasan\n"
         "# QUORVANE_SAMPLE_MAX_SECONDS segundos (600).\n" +
         std::string(kHandOffBeforeId) + id + std::string(kHandOffAfterId) +
         "record=\"${QUORVANE_SAMPLE_RECORD:-$PWD/ejecucion.txt}\"\n"
         "stop=\"$(dirname \"$record\")/detener\"\n"
         "{\n"
         "  printf 'game=%s\\n' '" +
         id +
         "'\n"
         "  printf 'version=%s\\n' '" +
         version +
         "'\n"
         "  printf 'pid=%s\\n' \"$$\"\n"
         "  printf 'cwd=%s\\n' \"$PWD\"\n"
         "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
         "} > \"$record.tmp\" && mv -f \"$record.tmp\" \"$record\"\n"
         "trap 'exit 0' TERM INT HUP\n"
         "left=$(( ${QUORVANE_SAMPLE_MAX_SECONDS:-600} * 5 ))\n"
         "while [ ! -e \"$stop\" ] && [ \"$left\" -gt 0 ]; do\n"
         "  sleep 0.2\n"
         "  left=$((left - 1))\n"
         "done\n"
         "exit 0\n";
}

Status writeSampleRelease(const fs::path& folder, const std::string& id, const std::string& name,
                          const std::string& version) {
  // Together with the seeds below, this makes two versions differ in each way an update can:
  // mapa.dat has no version in its seed and stays the same, piedra.bin has one and changes,
  // antiguo.dat exists only in the first version and nuevo.dat only in later ones.
  const bool first = version == kFirstVersion;
  const fs::path data = folder / "datos";
  struct Entry {
    fs::path path;
    std::string bytes;
    fs::perms perms;
  };
  const bool windows = id == kWindowsSampleId;
  std::vector<Entry> entries = {
      {folder / sampleLaunch(id), windows ? windowsSampleProgram() : sampleProgram(id, version), kExec},
      {folder / "LEEME.txt", name + " " + version + "\nJuego de muestra del servicio de desarrollo de Quorvane.\n",
       kPlain},
      {data / "mapa.dat", sampleBytes(seedOf(id + "/mapa"), 64 * 1024), kPlain},
      // The same content under a second path: one download, one local copy.
      {data / "mapa-copia.dat", sampleBytes(seedOf(id + "/mapa"), 64 * 1024), kPlain},
      {data / "texturas" / "piedra.bin", sampleBytes(seedOf(id + "/piedra/" + version), 1024 * 1024), kPlain},
      {folder / "vacio.txt", "", kPlain},
  };
  // One Windows program serves every release: it reads its version from the file beside it.
  if (windows) entries.push_back({folder / "bin" / "version.txt", version + "\n", kPlain});
  if (first)
    entries.push_back({data / "antiguo.dat", sampleBytes(seedOf(id + "/antiguo"), 8 * 1024), kPlain});
  else
    entries.push_back({data / "nuevo.dat", sampleBytes(seedOf(id + "/nuevo/" + version), 16 * 1024), kPlain});
  for (const auto& e : entries)
    if (auto st = writeFile(e.path, e.bytes, e.perms); !st) return st;
  std::error_code ec;
  // The target is relative to the link's own folder, so the tree can be moved and "jugar" still
  // leads to the program. Creating it fails if the name is taken, so `folder` has to be a fresh
  // one.
  fs::create_symlink(sampleLaunch(id), folder / "jugar", ec);
  if (ec) return fail(Error(ErrorKind::disk, "enlace jugar: " + ec.message()));
  return {};
}

// The program is named kLauncherId because createSample publishes that same name as the launch
// path. Unlike a sample game it doesn't wait: it writes its record and ends.
Status writeSampleLauncher(const fs::path& folder, const std::string& version) {
  std::string program =
      "#!/bin/sh\n"
      "# Launcher de muestra de quorvane-devservice, versión " +
      version +
      ".\n"
      "# Deja constancia de su arranque en lanzado.txt junto al programa (o en el archivo que\n"
      "# nombra QUORVANE_SAMPLE_RECORD) y termina.\n"
      "record=\"${QUORVANE_SAMPLE_RECORD:-$(dirname \"$0\")/lanzado.txt}\"\n"
      "{\n"
      "  printf 'version=%s\\n' '" +
      version +
      "'\n"
      "  printf 'pid=%s\\n' \"$$\"\n"
      "  for a in \"$@\"; do printf 'arg=%s\\n' \"$a\"; done\n"
      "} > \"$record.tmp\" && mv -f \"$record.tmp\" \"$record\"\n";
  if (auto st = writeFile(folder / kLauncherId, program, kExec); !st) return st;
  return writeFile(folder / "LEEME.txt", "Quorvane Launcher " + version + "\n", kPlain);
}

// Stops at the first failure and returns it; what was already added to the store stays there. Only
// the temporary folder is cleared away.
Status createSample(Store& store) {
  struct AccountSeed {
    const char* name;
    const char* email;
    const char* password;
    bool banned;
  };
  const AccountSeed accounts[] = {{"Demo", kDemoEmail, kDemoPassword, false},
                                  {"Segunda", kSecondEmail, kSecondPassword, false},
                                  {"Baneada", kBannedEmail, kBannedPassword, true}};
  for (const auto& a : accounts)
    if (auto st = store.addAccount(a.name, a.email, a.password, a.banned); !st) return st;

  const SampleGame games[] = {
      {"tessaly",
       "Tessaly",
       "Un archipiélago a la deriva y un mapa que cambia cada noche.",
       "online",
       "19,99 €",
       "",
       true,
       {kDemoEmail, kSecondEmail, kBannedEmail}},
      {"bruma",
       "Bruma",
       "Un faro, una niebla que no se levanta y nadie más en la isla.",
       "",
       "9,99 €",
       "",
       true,
       {kDemoEmail}},
      {"orilla",
       "Orilla",
       "Carreras de barcas entre mareas, siempre en línea.",
       "maintenance",
       "14,99 €",
       "",
       true,
       {kDemoEmail}},
      {"vigia", "Vigía", "Defiende la torre de señales hasta el amanecer.", "", "12,99 €", "", true, {kSecondEmail}},
      {"ceniza",
       "Ceniza",
       "Un pueblo que renace a la sombra del volcán.",
       "",
       "",
       "Ceniza llegará a Windows en primavera.",
       false,
       {kDemoEmail}},
      {kWindowsSampleId,
       "Ámbar",
       "Una ciudad bajo el hielo que despierta con cada deshielo.",
       "",
       "7,99 €",
       "",
       true,
       {kDemoEmail}},
  };
  // The random suffix keeps the working folders of separate runs apart.
  fs::path work = store.dir() / (".tmp-sample-" + randomHex(4));
  int64_t order = 0;
  Status result;
  // From here on failures break out of the loop instead of returning, so that the removal of
  // `work` at the end is reached on every path.
  for (const auto& g : games) {
    GameRecord record;
    record.ID = g.id;
    record.Name = g.name;
    record.Tagline = g.tagline;
    record.Site = std::string("/juegos/") + g.id;
    record.Store = std::string("/es/tienda/") + g.id + "/";
    record.Price = g.price;
    record.Notes = g.notes;
    record.Server = g.server;
    record.Order = ++order;
    for (const char* o : g.owners) record.Owners.push_back(o);
    if (result = store.saveGame(record); !result) break;
    if (result = writeArt(store.dir() / "art" / g.id, g.id, g.name); !result) break;
    // Ceniza stops here: it is listed in the catalogue with nothing to download.
    if (!g.released) continue;
    fs::path folder = work / g.id;
    if (result = writeSampleRelease(folder, g.id, g.name, kFirstVersion); !result) break;
    auto published =
        store.publish(g.id, folder, PublishInfo{kFirstVersion, "Primera versión publicada.", sampleLaunch(g.id), ""});
    if (!published) {
      result = fail(published.error());
      break;
    }
  }
  // The launcher is published only when every game went through; otherwise the first error is kept
  // as it is.
  if (result) {
    fs::path folder = work / kLauncherId;
    result = writeSampleLauncher(folder, kSampleLauncherVersion);
    if (result) {
      auto published = store.publish(
          kLauncherId, folder, PublishInfo{kSampleLauncherVersion, "Versión actual del launcher.", kLauncherId, ""});
      if (!published) result = fail(published.error());
    }
  }
  std::error_code ec;
  // ec is left unread, so a failed removal doesn't turn a finished sample into an error, and a
  // folder that was never made is no error either.
  fs::remove_all(work, ec);
  return result;
}

}  // namespace quorvane::devservice
