// quorvane-release: the service's release tool. Generates the release key, builds and signs a
// release manifest from a folder, and verifies a manifest the way the launcher does.
#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#endif

#include <charconv>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "base/digest.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/utf8_path.h"
#include "records/ids.h"
#include "records/signature.h"
#include "release_chunks.h"
#include "release_signing.h"

namespace {

using namespace quorvane;
namespace fs = std::filesystem;

// Runs one of four commands that share a single path: main() turns the arguments into UTF-8 text,
// answers help, looks the command up in a table, and lets parseArgs sort the rest into an Args
// that the command's function receives. The functions return an exit status and report trouble
// through failWith. build goes through steps whose order matters: it lists and hashes the folder,
// optionally writes chunk indexes and names them in the manifest, then signs, and only then
// encodes the JSON, so that the text carries the signature. verify takes that text back through
// decoding and the signature check.
constexpr const char* kUsage = R"(usage:
  quorvane-release keygen KEYFILE
      Writes a new Ed25519 release key to KEYFILE (PEM, readable by its owner only; an
      existing file is never overwritten) and prints its public half as 64 hex digits, the
      value for the launcher's QUORVANE_RELEASE_KEYS.

  quorvane-release pubkey KEYFILE
      Prints the public half of the private key in KEYFILE as 64 hex digits.

  quorvane-release build --private-key KEYFILE --game ID --version TEXT --launch PATH
                         --base-url URL [--notes TEXT | --notes-file FILE] [--out FILE]
                         [--chunks-dir DIR [--chunks-min-size BYTES]] FOLDER
      Lists every file under FOLDER (path, size, SHA-256, permission bits; symbolic links as
      links), signs the manifest for the platform "windows" and writes it as JSON to FILE
      (replaced atomically) or to standard output. Each file's address is URL/SHA256.
      With --chunks-dir, writes into DIR a chunk index of each distinct content of at least
      BYTES (1048576 unless told), named SHA256.chunks, to be served beside the contents: the
      file's entry then names it as "chunks": URL/SHA256.chunks, which lets a launcher holding
      an earlier copy fetch only the chunks it lacks. The index is not signed; the file's
      SHA-256 still decides.

  quorvane-release verify --game ID [--key HEX]... [MANIFEST]
      Exits 0 exactly when the launcher would accept the manifest (a file, or standard input
      when absent or "-") for game ID. The trusted keys are those built into this program,
      or the ones named with --key (64 hex digits each).

A game ID has 1 to 40 characters from a-z, 0-9 and -.
Exit status: 0 success, 1 manifest refused by verify, 2 bad usage or bad input.
)";

// A script can tell a refused manifest from a mistake in the call: kRefused comes from verify
// alone, once the text has been decoded and the check has said no.
enum Exit { kOk = 0, kRefused = 1, kBadInput = 2 };

// Prints the message and returns the status, so a caller can end with "return failWith(...)". The
// message may quote raw argument bytes, hence validUtf8 before printing.
int failWith(const std::string& message) {
  std::fprintf(stderr, "quorvane-release: %s\n", validUtf8(message).c_str());
  return kBadInput;
}

// Options of the form --name VALUE or --name=VALUE, plus positional arguments.
struct Args {
  // Keyed by the name without its dashes. A multimap, because a repeatable option keeps each of
  // its values.
  std::multimap<std::string, std::string> options;
  std::vector<std::string> positional;

  // Meant for options that parseArgs allows once. With several values under a name, find() may
  // land on any of them, so a repeatable option such as "key" is read with all(). An option given
  // with an empty value is present, not nullopt.
  [[nodiscard]] std::optional<std::string> one(const std::string& name) const {
    auto it = options.find(name);
    if (it == options.end()) return std::nullopt;
    return it->second;
  }
  // Values come in the order they were given, and the vector is empty when the option is absent.
  [[nodiscard]] std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> values;
    auto [from, to] = options.equal_range(name);
    for (auto it = from; it != to; ++it) values.push_back(it->second);
    return values;
  }
};

// Parses argv[first..]; `known` lists the options the command takes and `repeatable` those that
// may be given more than once.
std::optional<Args> parseArgs(const std::vector<std::string>& argv, size_t first, const std::vector<std::string>& known,
                              const std::vector<std::string>& repeatable, std::string& error) {
  const size_t argc = argv.size();
  Args args;
  bool onlyPositional = false;
  for (size_t i = first; i < argc; ++i) {
    std::string arg = argv[i];
    // Only a leading "--" marks an option, so "-x" is positional, and so is "-", which verify
    // takes as standard input. After a bare "--" everything is positional, which allows a folder
    // whose name begins with dashes.
    if (onlyPositional || arg == "-" || arg.rfind("--", 0) != 0) {
      args.positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      onlyPositional = true;
      continue;
    }
    std::string name = arg.substr(2), value;
    size_t eq = name.find('=');
    // The first "=" splits, so "--notes=a=b" gives "notes" the value "a=b". Without one, the next
    // argument is the value whatever it looks like: "--notes --draft" sets the notes to "--draft",
    // and the ++i keeps it from being parsed again.
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    } else if (i + 1 < argc) {
      value = argv[++i];
    } else {
      error = "--" + name + " needs a value";
      return std::nullopt;
    }
    if (std::find(known.begin(), known.end(), name) == known.end()) {
      error = "unknown option --" + name;
      return std::nullopt;
    }
    // The test comes before the insertion, so a second "--game" is an error instead of silently
    // competing with the first.
    if (args.options.count(name) > 0 && std::find(repeatable.begin(), repeatable.end(), name) == repeatable.end()) {
      error = "--" + name + " given twice";
      return std::nullopt;
    }
    args.options.emplace(name, value);
  }
  return args;
}

// Returns nullopt when the source cannot be opened or read. An empty source is not a failure:
// copying nothing sets the fail bit on `out` only, and the result is an empty string. The file is
// opened in binary mode so that its bytes arrive without line-end translation.
std::optional<std::string> readAll(const std::string& path) {
  std::ostringstream out;
  if (path.empty() || path == "-") {
    out << std::cin.rdbuf();
    if (std::cin.bad()) return std::nullopt;
    return out.str();
  }
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  if (!in) return std::nullopt;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return out.str();
}

// The public half is printed only after generateKey has stored the private one, so a printed value
// has a key file behind it.
int keygen(const Args& args) {
  if (args.positional.size() != 1) return failWith("keygen: name one key file");
  std::string publicHex;
  auto made = generateKey(pathFromUtf8(args.positional[0]), publicHex);
  if (!made) return failWith(made.error().message());
  std::printf("%s\n", publicHex.c_str());
  return kOk;
}

int pubkey(const Args& args) {
  if (args.positional.size() != 1) return failWith("pubkey: name one key file");
  auto hex = publicKeyHex(pathFromUtf8(args.positional[0]));
  if (!hex) return failWith(hex.error().message());
  std::printf("%s\n", hex->c_str());
  return kOk;
}

// --chunks-dir and --chunks-min-size; an empty folder when no index is asked for.
Result<ChunkIndexOptions> chunkOptions(const Args& args) {
  ChunkIndexOptions chunks;
  if (auto dir = args.one("chunks-dir")) {
    if (dir->empty()) return fail(Error(ErrorKind::other, "build: --chunks-dir needs a folder"));
    chunks.dir = pathFromUtf8(*dir);
  }
  if (auto min = args.one("chunks-min-size")) {
    // A minimum without a folder would have no effect, so it is refused rather than ignored.
    if (chunks.dir.empty()) return fail(Error(ErrorKind::other, "build: --chunks-min-size needs --chunks-dir"));
    int64_t value = -1;
    // from_chars stops at the first character it cannot use, so the end pointer must be checked as
    // well: "4096" passes, "4096k" stops early, an empty text or a number too large for int64_t
    // sets ec, and "0" or "-5" fails the range test.
    auto [end, ec] = std::from_chars(min->data(), min->data() + min->size(), value);
    if (ec != std::errc() || end != min->data() + min->size() || value < 1)
      return fail(Error(ErrorKind::other, "build: --chunks-min-size must be a whole number of bytes, at least 1"));
    chunks.minSize = value;
  }
  return chunks;
}

int build(const Args& args) {
  if (args.positional.size() != 1) return failWith("build: name one release folder");
  // This loop is what allows the optionals of these five options to be dereferenced below without
  // another test.
  for (const char* required : {"private-key", "game", "version", "launch", "base-url"}) {
    if (!args.one(required)) return failWith(std::string("build: --") + required + " is required");
  }
  BuildOptions options{*args.one("game"), *args.one("version"), *args.one("launch"), args.one("notes").value_or(""),
                       *args.one("base-url")};
  if (auto notesFile = args.one("notes-file")) {
    if (args.one("notes")) return failWith("build: give --notes or --notes-file, not both");
    auto notes = readAll(*notesFile);
    if (!notes) return failWith("cannot read the notes file " + *notesFile);
    options.notes = *notes;
  }
  if (options.baseUrl.rfind("https://", 0) != 0 && options.baseUrl.rfind("http://", 0) != 0) {
    return failWith("build: --base-url must be an http:// or https:// address");
  }

  // Checked before buildManifest, so that a mistyped chunk option is reported before the whole
  // folder is hashed.
  auto chunks = chunkOptions(args);
  if (!chunks) return failWith(chunks.error().message());
  const fs::path folder = pathFromUtf8(args.positional[0]);
  auto manifest = buildManifest(folder, options);
  if (!manifest) return failWith(manifest.error().message());
  if (!chunks->dir.empty()) {
    // Manifest paths are "/"-separated and relative to the folder. This turns one back into a
    // place on disk, so that writeChunkIndexes can read the content again and compare its size
    // with the one listed.
    auto inFolder = [&folder](const File& f) { return folder / pathFromUtf8(f.Path); };
    auto indexed = writeChunkIndexes(*manifest, inFolder, *chunks);
    if (!indexed) return failWith(indexed.error().message());
    nameChunkIndexes(*manifest, *indexed, options.baseUrl);
  }
  auto signedOk = signManifest(*manifest, pathFromUtf8(*args.one("private-key")));
  if (!signedOk) return failWith(signedOk.error().message());

  std::string json = encodeJson(*manifest, 2) + "\n";
  if (auto out = args.one("out")) {
    auto written = writeFileAtomic(pathFromUtf8(*out), json, 0644);
    if (!written) return failWith("cannot write " + *out + ": " + written.error().message());
  } else {
    std::fwrite(json.data(), 1, json.size(), stdout);
    // Pushes out what stdio still holds. If that last write fails, the command ends with status 2
    // instead of reporting success.
    if (std::fflush(stdout) != 0) return failWith("cannot write the manifest to standard output");
  }
  return kOk;
}

// The arguments and keys are checked before the manifest is read, so a bad call does not wait on
// standard input. Text that cannot be read or decoded gives status 2; only a decoded manifest that
// checkSignedWith turns down gives 1.
int verify(const Args& args) {
  auto game = args.one("game");
  if (!game) return failWith("verify: --game is required");
  if (args.positional.size() > 1) return failWith("verify: name at most one manifest");
  std::vector<std::string> keys = args.all("key");
  for (const std::string& key : keys) {
    auto raw = decodeHex(key);
    if (!raw || raw->size() != 32) return failWith("verify: --key must be 64 hex digits: " + key);
  }
  // Keys named with --key replace the built-in ones; they are not added to them.
  if (keys.empty()) keys = releaseKeys();
  const std::string source = args.positional.empty() ? "-" : args.positional[0];
  auto text = readAll(source);
  if (!text) return failWith("cannot read " + source);
  // Decoded exactly as the launcher decodes a manifest from the service.
  Manifest manifest;
  auto decoded = decodeJson(*text, manifest);
  if (!decoded) return failWith("not a manifest: " + decoded.error().message());
  auto accepted = checkSignedWith(manifest, *game, keys);
  if (!accepted) {
    std::fprintf(stderr, "quorvane-release: refused for game %s: %s\n", game->c_str(),
                 accepted.error().message().c_str());
    return kRefused;
  }
  std::printf("accepted\n");
  return kOk;
}

// The arguments as UTF-8 text. On Windows they are read from the system's UTF-16 command line,
// since the argv that main() receives there is in the ANSI code page and would turn a folder
// named "ñ" into another name; standard input and output carry bytes, never translated line ends.
std::vector<std::string> arguments(int argc, char** argv) {
#ifdef _WIN32
  (void)argc;
  (void)argv;
  (void)_setmode(_fileno(stdin), _O_BINARY);
  (void)_setmode(_fileno(stdout), _O_BINARY);
  return utf8Arguments();
#else
  return std::vector<std::string>(argv, argv + argc);
#endif
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args = arguments(argc, argv);
  if (args.size() < 2) return failWith("name a command: keygen, pubkey, build or verify (see --help)");
  const std::string command = args[1];
  // Help is asked for before or right after the command, never by an option's value.
  auto isHelp = [](const std::string& arg) { return arg == "--help" || arg == "-h" || arg == "help"; };
  // Only the first two places are looked at. "build --help" prints the usage, while in "build
  // --notes --help" the word is the value of --notes.
  if (isHelp(command) || (args.size() > 2 && isHelp(args[2]))) {
    std::fputs(kUsage, stdout);
    return kOk;
  }

  struct Command {
    std::vector<std::string> options, repeatable;
    int (*run)(const Args&);
  };
  // The first list is what parseArgs accepts, the second what may be repeated. A new option must
  // be entered here as well as read in its function, or it is refused as unknown. keygen and
  // pubkey take no options at all.
  const std::map<std::string, Command> commands = {
      {"keygen", {{}, {}, keygen}},
      {"pubkey", {{}, {}, pubkey}},
      {"build",
       {{"private-key", "game", "version", "launch", "base-url", "notes", "notes-file", "out", "chunks-dir",
         "chunks-min-size"},
        {},
        build}},
      {"verify", {{"game", "key"}, {"key"}, verify}},
  };
  auto it = commands.find(command);
  if (it == commands.end()) return failWith("unknown command \"" + command + "\" (see --help)");

  std::string error;
  // Parsing starts at 2, past the program's name and the command.
  auto parsed = parseArgs(args, 2, it->second.options, it->second.repeatable, error);
  if (!parsed) return failWith(command + ": " + error);
  // Checked here for verify too: the launcher never asks for a game whose id breaks the rule.
  if (auto game = parsed->one("game"); game && !validID(*game)) {
    return failWith("invalid game id \"" + *game + "\": 1 to 40 characters from a-z, 0-9 and -");
  }
  return it->second.run(*parsed);
}
