// The platform layer on Linux: the Secret Service for the session credential, XDG folders,
// statvfs, xdg-open and posix_spawn.
#include <elf.h>
#include <fcntl.h>
#include <libsecret/secret.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/fd.h"
#include "platform/glib_owners.h"
#include "platform/platform.h"

extern char** environ;

namespace quorvane {

// ---------------------------------------------------------------------------------------------
// Secret Service

namespace {

struct SecretValueUnref {
  void operator()(SecretValue* v) const { secret_value_unref(v); }
};
using SecretValuePtr = std::unique_ptr<SecretValue, SecretValueUnref>;

// The entry is found by these two attributes; libsecret adds the schema name as a third.
const SecretSchema* sessionSchema() {
  static const SecretSchema schema = {
      "com.quorvane.Launcher",
      SECRET_SCHEMA_NONE,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
  };
  return &schema;
}

Error secretError(const glib::Error& err) {
  return {ErrorKind::other, std::string("servicio de secretos: ") + (err ? err->message : "error desconocido")};
}

class SecretServiceStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    glib::Error err;
    // The binary form returns the stored bytes as they are; the text form would refuse a secret
    // that is not valid UTF-8 or holds a zero byte.
    SecretValuePtr value(secret_password_lookup_binary_sync(sessionSchema(), nullptr, glib::outPtr(err), "service",
                                                            service.c_str(), "account", account.c_str(), nullptr));
    if (err) return fail(secretError(err));
    if (!value) return std::optional<std::string>();
    gsize length = 0;
    const gchar* bytes = secret_value_get(value.get(), &length);
    return std::optional<std::string>(std::string(bytes, length));
  }

  Status write(const std::string& service, const std::string& account, std::string_view secret) override {
    if (auto refused = checkSecretSize(secret)) return fail(*refused);
    SecretValuePtr value(secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain"));
    std::string label = service + ": " + account;
    glib::Error err;
    gboolean stored = secret_password_store_binary_sync(sessionSchema(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                                                        value.get(), nullptr, glib::outPtr(err), "service",
                                                        service.c_str(), "account", account.c_str(), nullptr);
    if (!stored) return fail(secretError(err));
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    glib::Error err;
    // FALSE without an error means there was nothing to remove, which is what was asked.
    secret_password_clear_sync(sessionSchema(), nullptr, glib::outPtr(err), "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (err) return fail(secretError(err));
    return {};
  }
};

}  // namespace

std::unique_ptr<CredentialStore> systemCredentialStore() {
  return std::make_unique<SecretServiceStore>();
}

// ---------------------------------------------------------------------------------------------
// Folders

namespace {
std::optional<std::filesystem::path> envPath(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}
}  // namespace

std::optional<std::filesystem::path> roamingAppData() {
  if (auto appData = envPath("APPDATA")) return appData;
  // The XDG base directory rules call a relative XDG_CONFIG_HOME invalid and say to ignore it.
  if (auto xdg = envPath("XDG_CONFIG_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = homeDir()) return *home / ".config";
  return std::nullopt;
}

std::optional<std::filesystem::path> localAppData() {
  return envPath("LOCALAPPDATA");
}

std::optional<std::filesystem::path> homeDir() {
  return envPath("HOME");
}

std::optional<std::filesystem::path> dataHome() {
  // A relative XDG_DATA_HOME is invalid under the same rules, and ignored as XDG_CONFIG_HOME is.
  if (auto xdg = envPath("XDG_DATA_HOME"); xdg && xdg->is_absolute()) return xdg;
  if (auto home = homeDir()) return *home / ".local" / "share";
  return std::nullopt;
}

std::filesystem::path tempDir() {
  std::error_code ec;
  auto dir = std::filesystem::temp_directory_path(ec);
  return ec ? std::filesystem::path("/tmp") : dir;
}

// ---------------------------------------------------------------------------------------------
// Disks and the desktop

Result<int64_t> freeSpace(const std::filesystem::path& path) {
  struct statvfs st {};
  if (::statvfs(path.c_str(), &st) != 0) return fail(systemError("espacio libre de " + path.string(), errno));
  // f_bavail, not f_bfree: blocks kept for root are not ours to fill.
  unsigned long long bytes = static_cast<unsigned long long>(st.f_bavail) * st.f_frsize;
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(bytes > kMax ? kMax : bytes);
}

std::optional<std::string> findInPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr && *path != '\0' ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    dirs.remove_prefix(colon + 1);
  }
}

namespace {

// argv storage that outlives the strings' reallocation: built before fork, read after it.
struct Argv {
  std::vector<std::string> items;
  std::vector<char*> pointers;
  explicit Argv(std::vector<std::string> args) : items(std::move(args)) {
    for (auto& item : items) pointers.push_back(item.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

// What a detached child does before exec. Only async-signal-safe calls: the launcher has
// threads, and after fork only the calling one exists in the child.
void prepareDetachedChild(int keepFd) {
  ::setsid();
  // Ignored signals and the blocked mask survive exec; the new program starts with neither.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction old {};
    if (::sigaction(sig, nullptr, &old) == 0 && old.sa_handler == SIG_IGN) {
      struct sigaction dfl {};
      dfl.sa_handler = SIG_DFL;
      ::sigaction(sig, &dfl, nullptr);
    }
  }
  UniqueFd null(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (null.ok()) ::dup2(null.get(), STDIN_FILENO);
  // Opened as descriptor 0 when standard input was closed: already in its place.
  if (null.get() == STDIN_FILENO) (void)null.release();
  // Descriptors of the launcher (sockets, files) are not the new program's business.
  if (keepFd >= 3) {
    if (keepFd > 3) ::syscall(SYS_close_range, 3U, static_cast<unsigned>(keepFd - 1), 0U);
    ::syscall(SYS_close_range, static_cast<unsigned>(keepFd + 1), ~0U, 0U);
  } else {
    ::syscall(SYS_close_range, 3U, ~0U, 0U);
  }
}

// Runs `body` in a grandchild that is nobody's child once the middle process has exited, so
// nothing is left for the launcher to reap. Returns once the middle process has ended. The
// descriptor `keepFd` (or -1) stays open for `body`.
template <class Body>
Status spawnDetached(int keepFd, Body body) {
  pid_t middle = ::fork();
  if (middle < 0) return fail(systemError("fork", errno));
  if (middle == 0) {
    pid_t grandchild = ::fork();
    if (grandchild == 0) {
      prepareDetachedChild(keepFd);
      body();
      ::_exit(127);
    }
    ::_exit(grandchild < 0 ? 1 : 0);
  }
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("waitpid", errno));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return fail(Error(ErrorKind::other, "fork: no se pudo iniciar"));
  return {};
}

// How long the page's "show in folder" waits for xdg-open's verdict. It ends once it has handed the
// folder over, or at once with a failure when no file manager can show it; some desktops' openers
// stay while the file manager runs, and those count as having shown it.
constexpr int kOpenerVerdictMs = 2000;

// The detached helper's side of openFolder: starts the opener, waits for it and writes its exit
// status (one byte) to `verdict`. Only async-signal-safe calls, as in any child of the launcher.
[[noreturn]] void runOpener(char** argv, int verdict) {
  pid_t opener = ::fork();
  if (opener == 0) {
    ::execv(argv[0], argv);
    ::_exit(127);
  }
  unsigned char status = 127;
  int raw = 0;
  if (opener > 0) {
    while (::waitpid(opener, &raw, 0) < 0 && errno == EINTR) {
    }
    status = WIFEXITED(raw) ? static_cast<unsigned char>(WEXITSTATUS(raw)) : 128;
  }
  (void)::write(verdict, &status, 1);
  ::_exit(0);
}

// The opener's exit status, or none while it still runs after the wait.
Result<std::optional<int>> readVerdict(int fd) {
  pollfd p{fd, POLLIN, 0};
  int ready;
  while ((ready = ::poll(&p, 1, kOpenerVerdictMs)) < 0 && errno == EINTR) {
  }
  if (ready <= 0) return std::optional<int>{};
  unsigned char status = 0;
  ssize_t n;
  while ((n = ::read(fd, &status, 1)) < 0 && errno == EINTR) {
  }
  if (n != 1) return fail(Error(ErrorKind::other, "xdg-open: no se supo cómo terminó"));
  return std::optional<int>{status};
}

}  // namespace

Status openFolder(const std::filesystem::path& folder) {
  auto opener = findInPath("xdg-open");
  if (!opener) return fail(Error(ErrorKind::other, "xdg-open no está instalado"));
  // An absolute path can never be taken for one of xdg-open's options.
  std::error_code ec;
  auto target = std::filesystem::absolute(folder, ec);
  if (ec) return fail(systemError("abrir " + folder.string(), ec.value()));
  Argv argv({*opener, target.string()});
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return fail(systemError("pipe", errno));
  UniqueFd reader(ends[0]);
  UniqueFd writer(ends[1]);
  // The helper, not this process, waits for the opener, so nothing is left to reap whatever it does.
  if (auto started = spawnDetached(writer.get(), [&] { runOpener(argv.get(), writer.get()); }); !started) {
    return started;
  }
  writer.reset();
  auto verdict = readVerdict(reader.get());
  if (!verdict) return fail(verdict.error());
  if (verdict->has_value() && **verdict != 0) {
    return fail(Error(ErrorKind::other, "xdg-open terminó con el estado " + std::to_string(**verdict)));
  }
  return {};
}

// ---------------------------------------------------------------------------------------------
// Processes

void Process::release() {
  // Reaps a program that has already ended so that it does not linger as a zombie; one still
  // running is left alone (a game outlives the launcher).
  if (pid_ > 0 && !waited_) ::waitpid(static_cast<pid_t>(pid_), nullptr, WNOHANG);
  pid_ = 0;
}

Result<int> Process::wait() {
  if (pid_ <= 0 || waited_) return fail(Error(ErrorKind::other, "esperar: no hay proceso"));
  int status = 0;
  while (::waitpid(static_cast<pid_t>(pid_), &status, 0) < 0) {
    if (errno != EINTR) return fail(systemError("esperar el proceso " + std::to_string(pid_), errno));
  }
  waited_ = true;
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return WEXITSTATUS(status);
}

namespace {

// Whether the child `pid` has ended, without reaping it. A child that cannot be waited for
// counts as ended, so that wait() reports why.
bool hasEnded(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
  return info.si_pid == pid;
}

}  // namespace

Result<int> Process::wait(const Ctx& stop) {
  if (pid_ <= 0 || waited_) return fail(Error(ErrorKind::other, "esperar: no hay proceso"));
  const auto pid = static_cast<pid_t>(pid_);
  // A context has nothing poll() could watch, so the wait goes in slices with a look at the
  // context between them; the pidfd makes the program's end wake it at once. The child is not
  // reaped yet, so its number cannot have passed to another process.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0U)));
  const auto sliceMs = static_cast<int>(kProcessWaitSlice.count());
  while (!hasEnded(pid)) {
    if (auto err = stop->err()) return fail(*err);
    if (pidfd.ok()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      (void)::poll(&p, 1, sliceMs);
    } else {
      (void)stop->sleepFor(kProcessWaitSlice);  // kernels before 5.3 have no pidfd
    }
  }
  return wait();
}

namespace {

struct SpawnActions {
  posix_spawn_file_actions_t actions;
  SpawnActions() { posix_spawn_file_actions_init(&actions); }
  ~SpawnActions() { posix_spawn_file_actions_destroy(&actions); }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};
struct SpawnAttr {
  posix_spawnattr_t attr;
  SpawnAttr() { posix_spawnattr_init(&attr); }
  ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
  SpawnAttr(const SpawnAttr&) = delete;
  SpawnAttr& operator=(const SpawnAttr&) = delete;
};

bool isWindowsProgram(const std::filesystem::path& program) {
  std::string ext = program.extension().string();
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".exe";
}

// Where Debian's wine64 package puts its loader: it installs no "wine" along PATH (the "wine"
// package adds that wrapper), and a player with only wine64 expects their games to start.
constexpr const char* kDebianWine64 = "/usr/lib/wine/wine64";

// The wine that runs Windows programs: QUORVANE_WINE (a path, or a name along PATH), else "wine"
// or "wine64" along PATH, else Debian's wine64 loader.
Result<std::string> wineProgram() {
  const char* chosen = std::getenv("QUORVANE_WINE");
  if (chosen != nullptr && *chosen != '\0') {
    std::string wine = chosen;
    if (wine.find('/') != std::string::npos) return wine;
    if (auto found = findInPath(wine)) return *found;
    return fail(Error(ErrorKind::other, wine + " no está instalado"));
  }
  for (const char* name : {"wine", "wine64"})
    if (auto found = findInPath(name)) return *found;
  if (::access(kDebianWine64, X_OK) == 0) return std::string(kDebianWine64);
  return fail(Error(ErrorKind::other, "wine no está instalado"));
}

// The argument vector that starts `exe`: itself, or wine with it when it is a Windows program.
Result<std::vector<std::string>> commandLine(const std::filesystem::path& exe, const std::vector<std::string>& args) {
  std::vector<std::string> all{exe.string()};
  if (isWindowsProgram(exe)) {
    // wine would start and only then fail to find it: a missing program is our failure to report.
    if (::access(exe.c_str(), R_OK) != 0) return fail(systemError("iniciar " + exe.string(), errno));
    auto wine = wineProgram();
    if (!wine) return fail(Error::wrapPrefix("iniciar " + exe.string(), wine.error()));
    all.insert(all.begin(), *wine);
  }
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

}  // namespace

Result<Process> startProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                             const std::filesystem::path& workingDir, int kept) {
  std::error_code ec;
  auto exe = std::filesystem::absolute(program, ec);
  if (ec) return fail(systemError("iniciar " + program.string(), ec.value()));
  auto command = commandLine(exe, args);
  if (!command) return fail(command.error());
  Argv argv(std::move(*command));

  // Not connected: a game that writes to a closed terminal, or fills a pipe nobody reads, must not
  // stop because of it.
  SpawnActions fa;
  posix_spawn_file_actions_addopen(&fa.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&fa.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addchdir_np(&fa.actions, workingDir.c_str());
  if (kept >= 0) {
    // dup2 onto itself clears close-on-exec too (glibc 2.29 and later, as POSIX now asks).
    posix_spawn_file_actions_adddup2(&fa.actions, kept, kKeptDescriptor);
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, kKeptDescriptor + 1);
  } else {
    posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3);
  }

  // Signal dispositions the launcher changed (a library may ignore SIGPIPE) and its blocked
  // signals would otherwise pass to the game. A session of its own keeps the terminal's hang-up
  // and the launcher's process group signals away from it.
  SpawnAttr sa;
  sigset_t all_signals, none;
  sigfillset(&all_signals);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all_signals);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  posix_spawnattr_setflags(&sa.attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSID);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, argv.items[0].c_str(), &fa.actions, &sa.attr, argv.get(), environ);
  if (rc != 0) return fail(systemError("iniciar " + exe.string(), rc));
  Process process;
  process.pid_ = pid;
  return process;
}

Status endGame(int64_t pid) {
  if (pid <= 1) return fail(Error(ErrorKind::other, "detener: proceso no válido"));
  // The start made the game the leader of a session and process group of its own.
  if (::kill(static_cast<pid_t>(-pid), SIGTERM) == 0) return {};
  if (errno == ESRCH && ::kill(static_cast<pid_t>(pid), SIGTERM) == 0) return {};
  return fail(systemError("detener " + std::to_string(pid), errno));
}

Result<std::filesystem::path> selfPath() {
  std::error_code ec;
  auto path = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return fail(systemError("/proc/self/exe", ec.value()));
  return path;
}

int64_t selfPid() {
  return ::getpid();
}

bool replaceableProgram(const std::filesystem::path& path) {
  std::error_code ec;
  return std::filesystem::is_regular_file(path, ec);
}

namespace {

// The ELF machine of this build: a program for another one does not start here.
constexpr uint16_t thisMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__i386__)
  return EM_386;
#elif defined(__arm__)
  return EM_ARM;
#elif defined(__riscv)
  return EM_RISCV;
#elif defined(__powerpc64__)
  return EM_PPC64;
#else
#error "the ELF machine of this architecture is not listed"
#endif
}

Error notRunnable(const std::filesystem::path& path, const std::string& why) {
  return {ErrorKind::other, path.string() + ": " + why};
}

Status elfRunnable(const std::filesystem::path& path, std::string_view head) {
  constexpr unsigned char kClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
  constexpr unsigned char kOrder = std::endian::native == std::endian::little ? ELFDATA2LSB : ELFDATA2MSB;
  // e_type and e_machine follow the 16 identification bytes in both classes.
  if (head.size() < EI_NIDENT + 4) return fail(notRunnable(path, "ELF incompleto"));
  auto field = [&](size_t at) {
    auto lo = static_cast<unsigned char>(head[at]), hi = static_cast<unsigned char>(head[at + 1]);
    return static_cast<uint16_t>(kOrder == ELFDATA2LSB ? lo | hi << 8 : hi | lo << 8);
  };
  if (static_cast<unsigned char>(head[EI_CLASS]) != kClass || static_cast<unsigned char>(head[EI_DATA]) != kOrder ||
      field(EI_NIDENT + 2) != thisMachine()) {
    return fail(notRunnable(path, "programa ELF de otra arquitectura"));
  }
  uint16_t type = field(EI_NIDENT);
  if (type != ET_EXEC && type != ET_DYN) return fail(notRunnable(path, "el ELF no es un programa"));
  return {};
}

Status scriptRunnable(const std::filesystem::path& path, std::string_view head) {
  // The kernel reads the interpreter from the first line, after blanks, up to the next blank.
  std::string_view line = head.substr(2);
  line = line.substr(0, line.find('\n'));
  size_t from = line.find_first_not_of(" \t");
  if (from == std::string_view::npos) return fail(notRunnable(path, "guion sin intérprete"));
  line.remove_prefix(from);
  std::string interpreter(line.substr(0, line.find_first_of(" \t")));
  if (::access(interpreter.c_str(), X_OK) != 0) return fail(notRunnable(path, "falta el intérprete " + interpreter));
  return {};
}

}  // namespace

Status runnableHere(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.ok()) return fail(systemError(path.string(), errno));
  // The kernel reads no more than this of a "#!" line.
  char buffer[256];
  ssize_t got = readSome(fd.get(), buffer, sizeof buffer);
  if (got < 0) return fail(systemError(path.string(), errno));
  std::string_view head(buffer, static_cast<size_t>(got));
  if (::access(path.c_str(), X_OK) != 0) return fail(notRunnable(path, "sin permiso de ejecución"));
  if (head.starts_with(ELFMAG)) return elfRunnable(path, head);
  if (head.starts_with("#!")) return scriptRunnable(path, head);
  if (head.starts_with("MZ")) return fail(notRunnable(path, "es un programa de Windows"));
  return fail(notRunnable(path, "no es un programa de este sistema"));
}

namespace {

// The environment of this process with `added` in place of any variable of the same name, built
// before the fork that uses it.
struct Envp {
  std::vector<std::string> items;
  std::vector<char*> pointers;
  explicit Envp(const std::vector<std::pair<std::string, std::string>>& added) {
    auto replaced = [&](std::string_view entry) {
      return std::ranges::any_of(added, [&](const auto& var) {
        return entry.size() > var.first.size() && entry.starts_with(var.first) && entry[var.first.size()] == '=';
      });
    };
    for (char** e = environ; *e != nullptr; ++e) {
      if (!replaced(*e)) items.emplace_back(*e);
    }
    for (const auto& [name, value] : added) items.push_back(name + "=" + value);
    for (auto& item : items) pointers.push_back(item.data());
    pointers.push_back(nullptr);
  }
  char** get() { return pointers.data(); }
};

}  // namespace

Status relaunch(int64_t oldPid, const std::filesystem::path& program, const StartWith& with) {
  std::error_code ec;
  auto exe = std::filesystem::absolute(program, ec);
  if (ec || ::access(exe.c_str(), X_OK) != 0) {
    return fail(systemError("relanzar " + program.string(), ec ? ec.value() : errno));
  }
  std::vector<std::string> args{exe.string()};
  args.insert(args.end(), with.args.begin(), with.args.end());
  Argv argv(std::move(args));
  Envp envp(with.env);
  // A pidfd names this very process even if its number is later reused; it is opened here so that
  // the helper cannot miss an exit that happens before it runs. ESRCH: already gone, start now.
  UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(oldPid), 0U)));
  const int opened = pidfd.ok() ? 0 : errno;
  if (opened != 0 && opened != ESRCH && opened != ENOSYS) return fail(systemError("pidfd_open", opened));
  const bool gone = opened == ESRCH;
  return spawnDetached(pidfd.get(), [&] {
    if (pidfd.ok()) {
      pollfd p{pidfd.get(), POLLIN, 0};
      while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
      }
    } else if (!gone) {
      // Kernels before 5.3: ask until the process is gone.
      const timespec tick{0, 100'000'000};
      while (::kill(static_cast<pid_t>(oldPid), 0) == 0 || errno == EPERM) ::nanosleep(&tick, nullptr);
    }
    ::execve(argv.items[0].c_str(), argv.get(), envp.get());
  });
}

}  // namespace quorvane
