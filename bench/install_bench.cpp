// install_bench: the install engine, in-process, against a running devservice, timed.
//
//   install_bench install --server URL --game ID --dir DIR [--repair] [--workers N] [--aside]
//       One run of Installer::install (a first install, an update check or, with --repair, a
//       verification of every file), with --aside at the install work's low priority of while a
//       game runs, and one line of results on stdout:
//         seconds=S bytes=B fetched=F files=N mbps=M vmhwm_kib=K maxrss_kib=K cpu_s=S
//         checking_s=S verifying_s=S downloading_s=S installing_s=S
//       `fetched` is what the run downloaded; `bytes` what it handled: the fetched bytes for an
//       install or update, every installed byte (read and hashed) for a repair. The *_s figures
//       split the run by the task's phase, as a watcher sampling it every millisecond saw it.
//   install_bench limit --server URL --game ID --dir DIR --rate BYTES [--seconds N]
//       Two installs of the release at once, into DIR/a and DIR/b, under one download limit of
//       BYTES per second for both: the bytes that arrived in each whole second from the first
//       byte on, for N seconds (20 unless told) or until the installs end, when the runs are
//       cancelled. Prints rate= windows= mean= (bytes per second over the windows) ratio=
//       (mean / rate) max= min= (the largest and smallest window).
//   install_bench urls --server URL --game ID --out FILE
//       The signed manifest's contents as "SHA256 SIZE URL" lines (one per distinct content), for
//       the reference pipeline that fetches the same files with curl; prints bytes= and files=.
//   install_bench receive --server URL --game ID [--workers N]
//       Every content of the release through the launcher's own HTTP client, N at a time, into
//       nothing: the loopback's receive rate as the engine's transport sees it, without hashing
//       or writing. Prints seconds= bytes= mbps=.
//   install_bench manifest --server URL --game ID
//       The signed manifest fetched, decoded and its signature checked, alone: prints seconds=,
//       files= and the process's peak memory vmhwm_kib= (the part of an update check's peak that
//       the manifest costs).
//   install_bench unsigned-manifest [--mib N] [--entries full|empty]
//       A hostile answer: an unsigned manifest of N MiB (248 unless told) of plausible file
//       entries, or of empty ones ("{}", each still a whole record once decoded), served by this
//       program itself on loopback (made as it is sent, never held), fetched as an update check
//       fetches a game's manifest. Prints mib=, refused= (the message, or "no" when it decoded
//       and was refused only by its signature), seconds= and the process's peak vmhwm_kib=: what
//       a manifest costs before its signature is known.
//   install_bench record --dir DIR --out SCRATCH
//       The install record of an installed game: read (loadInstalled), written (encodeInstalled,
//       then saveInstalled into the folder SCRATCH, flushes included), and the library view's
//       look-up of the installed version, the first time and again with the record unchanged.
//       Each the best of three; prints files= read_s= encode_s= save_s= version_first_s=
//       version_again_s=. Needs no service.
//
// Signs in with the devservice's sample account unless --email/--password say otherwise. The
// peak memory is the whole process's (VmHWM), so it covers the engine, the HTTP client and the
// parsed manifest and install record: everything the launcher's backend would hold for the run.
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "engine/install.h"
#include "net/server.h"
#include "records/signature.h"
#include "store/state.h"

namespace {

using namespace quorvane;

struct Args {
  std::string mode;
  std::string server;
  std::string game = "bench";
  std::string dir;
  std::string out;
  std::string email = "demo@quorvane.test";
  std::string password = "demo1234";
  bool repair = false;
  int workers = 4;
  long long mib = 248;
  bool emptyEntries = false;
  bool aside = false;
  double rate = 0;
  int seconds = 20;
};

int usage() {
  std::fputs(
      "uso: install_bench install --server URL --game ID --dir CARPETA [--repair] [--workers N] [--aside]\n"
      "     install_bench limit --server URL --game ID --dir CARPETA --rate BYTES [--seconds N]\n"
      "     install_bench urls --server URL --game ID --out ARCHIVO\n"
      "     install_bench receive --server URL --game ID [--workers N]\n"
      "     install_bench manifest --server URL --game ID\n"
      "     install_bench unsigned-manifest [--mib N] [--entries full|empty]\n"
      "     install_bench record --dir CARPETA --out CARPETA\n"
      "     (opcional: --email E --password P)\n",
      stderr);
  return 2;
}

bool parse(int argc, char** argv, Args& a) {
  if (argc < 2) return false;
  a.mode = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string k = argv[i];
    if (k == "--repair" || k == "--aside") {
      (k == "--repair" ? a.repair : a.aside) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    std::string v = argv[++i];
    if (k == "--server")
      a.server = v;
    else if (k == "--game")
      a.game = v;
    else if (k == "--dir")
      a.dir = v;
    else if (k == "--out")
      a.out = v;
    else if (k == "--email")
      a.email = v;
    else if (k == "--password")
      a.password = v;
    else if (k == "--workers")
      a.workers = std::atoi(v.c_str());
    else if (k == "--rate")
      a.rate = std::atof(v.c_str());
    else if (k == "--seconds")
      a.seconds = std::atoi(v.c_str());
    else if (k == "--mib")
      a.mib = std::atoll(v.c_str());
    else if (k == "--entries" && (v == "full" || v == "empty"))
      a.emptyEntries = v == "empty";
    else
      return false;
  }
  if (a.mode == "record") return !a.dir.empty() && !a.out.empty();
  if (a.mode == "unsigned-manifest") return a.mib > 0;
  if (a.server.empty()) return false;
  if (a.mode == "manifest") return true;
  if (a.mode == "install") return !a.dir.empty() && a.workers > 0;
  if (a.mode == "urls") return !a.out.empty();
  if (a.mode == "limit") return !a.dir.empty() && a.rate > 0 && a.seconds > 0;
  if (a.mode == "receive") return a.workers > 0;
  return false;
}

// The peak resident set of this process in KiB, as the kernel keeps it.
long long vmHwmKib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::atoll(line.c_str() + 6);
  }
  return -1;
}

long long maxRssKib() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
  return ru.ru_maxrss;  // KiB on Linux
}

// User plus system CPU seconds of the whole process so far: what a player gives up to the
// install while a game runs beside it.
double cpuSeconds() {
  rusage ru{};
  if (getrusage(RUSAGE_SELF, &ru) != 0) return -1;
  auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return secs(ru.ru_utime) + secs(ru.ru_stime);
}

int signIn(const Ctx& ctx, Server& server, const Args& a) {
  auto in = server.login(ctx, a.email, a.password);
  if (!in) {
    std::fprintf(stderr, "install_bench: no se pudo iniciar sesión: %s\n", in.error().message().c_str());
    return 1;
  }
  server.setToken(in->token);
  return 0;
}

// The release's distinct contents (links have none), as the engine would fetch them.
std::optional<std::vector<File>> contentsOf(const Ctx& ctx, Server& server, const std::string& game) {
  auto m = server.manifest(ctx, game);
  if (!m) {
    std::fprintf(stderr, "install_bench: manifiesto: %s\n", m.error().message().c_str());
    return std::nullopt;
  }
  std::vector<File> contents;
  std::set<std::string> seen;
  for (File& f : m->Files) {
    if (f.Link.empty() && seen.insert(f.SHA256).second) contents.push_back(std::move(f));
  }
  return contents;
}

int urls(const Ctx& ctx, Server& server, const Args& a) {
  auto contents = contentsOf(ctx, server, a.game);
  if (!contents) return 1;
  std::ofstream out(a.out, std::ios::trunc);
  long long bytes = 0;
  for (const File& f : *contents) {
    out << f.SHA256 << ' ' << f.Size << ' ' << f.URL << '\n';
    bytes += f.Size;
  }
  out.close();
  if (!out) {
    std::fprintf(stderr, "install_bench: no se pudo escribir %s\n", a.out.c_str());
    return 1;
  }
  std::printf("bytes=%lld files=%zu\n", bytes, contents->size());
  return 0;
}

int receive(const Ctx& ctx, Server& server, const Args& a) {
  auto found = contentsOf(ctx, server, a.game);
  if (!found) return 1;
  const std::vector<File>& contents = *found;
  std::atomic<size_t> next{0};
  std::atomic<long long> bytes{0};
  std::atomic<bool> failed{false};
  auto started = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> workers;
    for (int w = 0; w < a.workers; ++w) {
      workers.emplace_back([&] {
        auto buf = std::make_unique_for_overwrite<char[]>(256 * 1024);
        for (size_t i = next++; i < contents.size() && !failed; i = next++) {
          auto body = server.download(ctx, contents[i].URL, 0);
          if (!body || (*body)->status() != 200) {
            failed = true;
            return;
          }
          for (;;) {
            auto n = (*body)->read(buf.get(), 256 * 1024);
            if (!n) {
              failed = true;
              return;
            }
            if (*n == 0) break;
            bytes += static_cast<long long>(*n);
          }
        }
      });
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  if (failed) {
    std::fprintf(stderr, "install_bench: una descarga falló\n");
    return 1;
  }
  std::printf("seconds=%.3f bytes=%lld mbps=%.1f\n", seconds, bytes.load(),
              seconds > 0 ? static_cast<double>(bytes.load()) / 1e6 / seconds : 0);
  return 0;
}

int manifest(const Ctx& ctx, Server& server, const Args& a) {
  auto started = std::chrono::steady_clock::now();
  auto m = server.manifest(ctx, a.game);
  if (m) {
    if (auto signedOk = checkSigned(*m, a.game); !signedOk) m = fail(signedOk.error());
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  long long hwm = vmHwmKib();
  if (!m) {
    std::fprintf(stderr, "install_bench: manifiesto: %s\n", m.error().message().c_str());
    return 1;
  }
  std::printf("seconds=%.3f files=%zu vmhwm_kib=%lld\n", seconds, m->Files.size(), hwm);
  return 0;
}

// A loopback server of one answer: `size` bytes of an unsigned manifest, each entry made as it is
// sent, until the size or the client's closing. Its memory is one piece of text.
class UnsignedManifestServer {
 public:
  UnsignedManifestServer(long long size, bool emptyEntries) : size_(size), emptyEntries_(emptyEntries) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), len) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::jthread([this] { serve(); });
  }
  ~UnsignedManifestServer() {
    ::shutdown(listener_, SHUT_RDWR);
    thread_ = {};
    ::close(listener_);
  }
  UnsignedManifestServer(const UnsignedManifestServer&) = delete;
  UnsignedManifestServer& operator=(const UnsignedManifestServer&) = delete;

  [[nodiscard]] std::string url() const { return port_ == 0 ? "" : "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      ssize_t n = ::recv(client, buf, sizeof buf, 0);
      if (n <= 0) break;
      request.append(buf, static_cast<size_t>(n));
    }
    std::string head =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n"
        "Content-Length: " +
        std::to_string(size_) + "\r\n\r\n";
    bool open = sendAll(client, head);
    // Whole entries while they fit; the last bytes close the text, after spaces where an entry
    // would not fit, so that the answer is a valid manifest of exactly its size.
    const std::string end = R"({}],"signature":""})";
    std::string piece = R"({"game":"hostil","platform":"windows","version":"1","launch":"a.exe","files":[)";
    long long left = size_;
    for (long long i = 0; open; ++i) {
      std::string next = emptyEntries_ ? std::string("{},") : entry(i);
      if (static_cast<long long>(piece.size() + next.size() + end.size()) > left) break;
      piece += next;
      if (piece.size() < 64 * 1024) continue;
      open = sendAll(client, piece);
      left -= static_cast<long long>(piece.size());
      piece.clear();
    }
    if (open) {
      piece.append(
          static_cast<size_t>(std::max<long long>(0, left - static_cast<long long>(piece.size() + end.size()))), ' ');
      (void)sendAll(client, piece + end);
    }
    ::close(client);
  }
  static std::string entry(long long i) {
    char digest[65];
    std::snprintf(digest, sizeof digest, "%064llx", static_cast<unsigned long long>(i) * 2654435761ULL);
    std::string path = "datos/" + std::to_string(i / 100) + "/archivo-" + std::to_string(i) + ".bin";
    return R"({"path":")" + path + R"(","size":)" + std::to_string(i * 37) + R"(,"sha256":")" + digest +
           R"(","mode":420,"link":"","url":"http://cdn.example/files/)" + digest + R"(?k=0123456789abcdef"},)";
  }
  static bool sendAll(int fd, std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  long long size_;
  bool emptyEntries_;
  int listener_ = -1;
  uint16_t port_ = 0;
  std::jthread thread_;
};

int unsignedManifest(const Ctx& ctx, const Args& a) {
  UnsignedManifestServer served(a.mib * 1024 * 1024, a.emptyEntries);
  if (served.url().empty()) {
    std::fprintf(stderr, "install_bench: no se pudo escuchar en loopback\n");
    return 1;
  }
  Server server(served.url());
  auto started = std::chrono::steady_clock::now();
  auto m = server.manifest(ctx, "hostil");
  std::string refused = "no";
  if (!m) {
    refused = m.error().message();
  } else if (auto signedOk = checkSigned(*m, "hostil"); signedOk) {
    std::fprintf(stderr, "install_bench: un manifiesto sin firma fue aceptado\n");
    return 1;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  std::printf("mib=%lld entries=%s refused=\"%s\" files=%zu seconds=%.3f vmhwm_kib=%lld\n", a.mib,
              a.emptyEntries ? "empty" : "full", refused.c_str(), m ? m->Files.size() : 0, seconds, vmHwmKib());
  return 0;
}

// The best of three runs of `step`, in seconds.
template <class F>
double bestOfThree(F&& step) {
  double best = 0;
  for (int run = 0; run < 3; ++run) {
    auto started = std::chrono::steady_clock::now();
    step();
    double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    if (run == 0 || s < best) best = s;
  }
  return best;
}

int record(const Args& a) {
  Installed rec;
  const double read = bestOfThree([&] { rec = loadInstalled(a.dir); });
  if (rec.Version.empty()) {
    std::fprintf(stderr, "install_bench: %s no tiene registro de instalación\n", a.dir.c_str());
    return 1;
  }
  size_t bytes = 0;
  const double encode = bestOfThree([&] { bytes = encodeInstalled(rec).size(); });
  bool saved = true;
  const double save = bestOfThree([&] { saved = saveInstalled(rec, a.out).has_value() && saved; });
  if (!saved) {
    std::fprintf(stderr, "install_bench: no se pudo escribir el registro en %s\n", a.out.c_str());
    return 1;
  }
  // The first look-up reads the record just written; the later ones find it unchanged.
  std::string version;
  auto started = std::chrono::steady_clock::now();
  version = installedVersion(a.out);
  const double first = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const double again = bestOfThree([&] { version = installedVersion(a.out); });
  std::printf(
      "files=%zu record_bytes=%zu read_s=%.3f encode_s=%.3f save_s=%.3f version_first_s=%.4f "
      "version_again_s=%.6f\n",
      rec.Files.size(), bytes, read, encode, save, first, again);
  return version == rec.Version ? 0 : 1;
}

// Seconds spent in each phase of a task, sampled from another thread as the progress reporter
// would read it (every 20 ms: a finer clock would wake a core a thousand times a second and show
// in the CPU figures); a phase shorter than a sample may be missed, which the figures tolerate.
class PhaseClock {
 public:
  explicit PhaseClock(const Task& task) : task_(task), thread_([this](std::stop_token stop) { run(stop); }) {}
  std::array<double, 4> stop() {
    thread_.request_stop();
    thread_.join();
    return seconds_;
  }

 private:
  void run(const std::stop_token& stop) {
    using Clock = std::chrono::steady_clock;
    auto last = Clock::now();
    while (!stop.stop_requested()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      auto now = Clock::now();
      seconds_[static_cast<size_t>(task_.phase.load())] += std::chrono::duration<double>(now - last).count();
      last = now;
    }
  }
  const Task& task_;
  std::array<double, 4> seconds_{};
  std::jthread thread_;  // last: it reads the members above
};

int install(const Ctx& ctx, Server& server, const Args& a) {
  InstallOptions options;
  options.workers = a.workers;
  Installer installer(server, options);
  // Stepping aside only lowers priorities, which every thread may do.
  if (a.aside && !installer.prioritize(WorkPriority::background)) {
    std::fprintf(stderr, "install_bench: no se pudo bajar la prioridad\n");
  }
  Task task(a.game);

  PhaseClock phases(task);
  const double cpuBefore = cpuSeconds();
  auto started = std::chrono::steady_clock::now();
  auto st = installer.install(ctx, task, a.game, a.dir, a.repair ? Verify::byDigest : Verify::byRecord);
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  const auto inPhase = phases.stop();
  // Read before anything else can allocate: the figure is the run's.
  long long hwm = vmHwmKib();
  long long rss = maxRssKib();
  const double cpu = cpuSeconds() - cpuBefore;
  if (!st) {
    std::fprintf(stderr, "install_bench: la instalación falló: %s\n", st.error().message().c_str());
    return 1;
  }
  // After the download phase the task's total is what had to be fetched.
  const long long fetched = task.total.load();
  const Installed record = loadInstalled(a.dir);
  long long installed = 0;
  for (const auto& [path, state] : record.Files) installed += state.Size;
  const long long bytes = a.repair ? installed : fetched;
  double mbps = seconds > 0 ? static_cast<double>(bytes) / 1e6 / seconds : 0;
  std::printf("seconds=%.3f bytes=%lld fetched=%lld files=%zu mbps=%.1f vmhwm_kib=%lld maxrss_kib=%lld cpu_s=%.3f",
              seconds, bytes, fetched, record.Files.size(), mbps, hwm, rss, cpu);
  for (Phase p : {Phase::checking, Phase::verifying, Phase::downloading, Phase::installing}) {
    std::printf(" %s_s=%.3f", phaseName(p), inPhase[static_cast<size_t>(p)]);
  }
  std::printf("\n");
  return 0;
}

// Samples the bytes two limited installs received, once a second from the first byte on.
std::vector<double> limitWindows(const std::vector<std::unique_ptr<Task>>& tasks, const std::atomic<int>& running,
                                 int seconds) {
  auto received = [&] {
    int64_t sum = 0;
    for (const auto& t : tasks) sum += t->done.load();
    return sum;
  };
  while (received() == 0 && running.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  std::vector<double> windows;
  auto mark = std::chrono::steady_clock::now();
  int64_t before = received();
  for (int w = 0; w < seconds && running.load() > 0; ++w) {
    mark += std::chrono::seconds(1);
    std::this_thread::sleep_until(mark);
    if (running.load() < static_cast<int>(tasks.size())) break;  // a run ended within the window
    const int64_t now = received();
    windows.push_back(static_cast<double>(now - before));
    before = now;
  }
  return windows;
}

int limit(const Ctx& ctx, Server& server, const Args& a) {
  Installer installer(server, InstallOptions{.workers = a.workers});
  installer.limitDownloads(a.rate);
  Ctx runs = ctx->child();
  std::vector<std::unique_ptr<Task>> tasks;
  std::atomic<int> running{2};
  std::vector<std::jthread> installs;
  const std::array<const char*, 2> folders = {"a", "b"};
  for (size_t i = 0; i < folders.size(); ++i) tasks.push_back(std::make_unique<Task>(a.game));
  for (size_t i = 0; i < folders.size(); ++i) {
    installs.emplace_back([&, i] {
      const std::string dir = a.dir + "/" + folders[i];
      (void)installer.install(runs, *tasks[i], a.game, dir, Verify::byRecord);
      running.fetch_sub(1);
    });
  }
  const std::vector<double> windows = limitWindows(tasks, running, a.seconds);
  runs->cancel();
  installs.clear();
  if (windows.empty()) {
    std::fprintf(stderr, "install_bench: ninguna ventana entera de un segundo\n");
    return 1;
  }
  double sum = 0, high = 0, low = windows.front();
  for (double w : windows) {
    sum += w;
    high = std::max(high, w);
    low = std::min(low, w);
  }
  const double mean = sum / static_cast<double>(windows.size());
  std::printf("rate=%.0f windows=%zu mean=%.0f ratio=%.4f max=%.0f min=%.0f\n", a.rate, windows.size(), mean,
              mean / a.rate, high, low);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Args a;
  if (!parse(argc, argv, a)) return usage();
  if (a.mode == "record") return record(a);
  Ctx ctx = Context::background();
  if (a.mode == "unsigned-manifest") return unsignedManifest(ctx, a);
  Server server(a.server);
  if (int rc = signIn(ctx, server, a); rc != 0) return rc;
  if (a.mode == "urls") return urls(ctx, server, a);
  if (a.mode == "receive") return receive(ctx, server, a);
  if (a.mode == "manifest") return manifest(ctx, server, a);
  if (a.mode == "limit") return limit(ctx, server, a);
  return install(ctx, server, a);
}
