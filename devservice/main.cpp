// quorvane-devservice: the stand-in for the service's web API (see README.md).
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/signals.h"
#include "devservice.h"
#include "generate.h"

namespace fs = std::filesystem;

namespace {

const char* kUsage =
    "uso: quorvane-devservice [--listen HOST:PUERTO] [--data CARPETA] [--files-host NOMBRE]\n"
    "                         [--public-base DIRECCIÓN] [--key CLAVE] [--multipart-ranges]\n"
    "     quorvane-devservice gen-release --data CARPETA --game ID --size BYTES --files N\n"
    "                         [--version V] [--seed S] [--key CLAVE]\n"
    "                         [--edited N [--remove-block]] [--renamed N]\n";

// An empty XDG_DATA_HOME counts as unset. HOME=/home/demo gives
// /home/demo/.local/share/quorvane-devservice; with neither variable the path is relative to the
// working folder.
fs::path defaultDataDir() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg != nullptr && *xdg != '\0') return fs::path(xdg) / "quorvane-devservice";
  const char* home = std::getenv("HOME");
  return fs::path(home != nullptr ? home : ".") / ".local" / "share" / "quorvane-devservice";
}

// errno is cleared first because strtoll sets it on overflow but never resets it. "12k" is refused
// because `end` stops at the k, "" because `end` has not moved, and a negative number by the last
// test. On refusal `out` keeps its value.
bool parseCount(const char* text, int64_t& out) {
  char* end = nullptr;
  errno = 0;
  long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
  out = v;
  return true;
}

// Exit code 2 marks a bad command line, against 1 for work that failed.
int usage() {
  std::fputs(kUsage, stderr);
  return 2;
}

int genRelease(int argc, char** argv) {
  quorvane::devservice::GenerateOptions o;
  o.dataDir = defaultDataDir();
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--remove-block") {
      o.removeBlock = true;
      continue;
    }
    // Every option but --remove-block takes a value, so a name in last place has none to read.
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    // A count that parseCount refuses makes its condition false and drops through the chain to
    // usage(), the same end as an unknown option.
    if (a == "--data")
      o.dataDir = v;
    else if (a == "--game")
      o.game = v;
    else if (a == "--version")
      o.version = v;
    else if (a == "--key")
      o.keyFile = v;
    else if (a == "--size" && parseCount(v, o.size))
      continue;
    else if (a == "--files" && parseCount(v, o.files))
      continue;
    else if (a == "--seed" && parseCount(v, o.seed))
      continue;
    else if (a == "--edited" && parseCount(v, o.edited))
      continue;
    else if (a == "--renamed" && parseCount(v, o.renamed))
      continue;
    else
      return usage();
  }
  auto started = std::chrono::steady_clock::now();
  auto result = quorvane::devservice::generateRelease(o);
  if (!result) {
    std::fprintf(stderr, "gen-release: %s\n", result.error().message().c_str());
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  // Shows the numbers asked for: the program and the 4 KiB inserted into each edited file are not
  // counted in them.
  std::fprintf(stderr, "gen-release: %s %s: %lld archivos, %lld bytes %s en %.1f s\n", o.game.c_str(),
               o.version.c_str(), static_cast<long long>(o.files), static_cast<long long>(o.size),
               result->reused ? "(ya estaba)" : "generados", seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Recognised only as the first argument, which is why genRelease starts reading at index 2.
  if (argc > 1 && std::strcmp(argv[1], "gen-release") == 0) return genRelease(argc, argv);

  quorvane::DevServiceOptions options;
  options.listen = "127.0.0.1:8787";
  options.dataDir = defaultDataDir();
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--multipart-ranges") {
      options.multipartRanges = true;
      continue;
    }
    if (i + 1 >= argc) return usage();
    const char* v = argv[++i];
    if (a == "--listen")
      options.listen = v;
    else if (a == "--data")
      options.dataDir = v;
    else if (a == "--files-host")
      options.filesHost = v;
    else if (a == "--public-base")
      options.publicBase = v;
    else if (a == "--key")
      options.keyFile = v;
    else
      return usage();
  }

  // Every thread inherits the blocked signals; the main thread alone waits for them.
  sigset_t signals = quorvane::blockEndSignals();
  // A client that closes while a release file is being sent must not end the service.
  signal(SIGPIPE, SIG_IGN);

  quorvane::DevService service;
  if (auto st = service.start(options); !st) {
    std::fprintf(stderr, "quorvane-devservice: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%s\n", service.baseUrl().c_str());
  // stdout is fully buffered when it is a pipe, so without the flush a script waiting for the
  // address would get nothing while the service runs.
  std::fflush(stdout);
  int got = 0;
  // sigwait needs the signals blocked, as done above. Once one arrives, stop() runs as ordinary
  // code on this thread and not inside a signal handler.
  sigwait(&signals, &got);
  service.stop();
  return 0;
}
