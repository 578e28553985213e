// The operating system behind the launcher: the credential store, the user's folders, free
// space, opening a folder in the file manager, starting and waiting for programs, the program's
// own path and the relaunch after a self-update.
//
// platform_windows.cpp holds the Windows forms (Credential Manager, known folders,
// GetDiskFreeSpaceExW, explorer, CreateProcessW, PowerShell); platform_linux.cpp the Linux forms
// (Secret Service, XDG folders, statvfs, xdg-open, posix_spawn). platform.cpp holds what both
// share. No system type appears here, so every part of the launcher can include this header.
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
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/file_io.h"

namespace quorvane {

// ---------------------------------------------------------------------------------------------
// Credential store

// The Windows Credential Manager refuses a generic credential blob longer than this; every
// store enforces it so that a token that works here also works there.
inline constexpr size_t kMaxSecretBytes = 2560;

// One secret per (service, account). Secrets are bytes, kept exactly as given.
class CredentialStore {
 public:
  virtual ~CredentialStore() = default;

  // The secret, std::nullopt when there is no entry, or the store's failure (no store running,
  // locked, refused).
  [[nodiscard]] virtual Result<std::optional<std::string>> read(const std::string& service,
                                                                const std::string& account) = 0;
  // Creates or replaces the entry. A secret longer than kMaxSecretBytes is refused.
  [[nodiscard]] virtual Status write(const std::string& service, const std::string& account,
                                     std::string_view secret) = 0;
  // Removes the entry; removing an entry that does not exist succeeds.
  [[nodiscard]] virtual Status remove(const std::string& service, const std::string& account) = 0;
};

// The system's store: the Secret Service on Linux, the Credential Manager on Windows.
[[nodiscard]] std::unique_ptr<CredentialStore> systemCredentialStore();

// A store that lives in memory only, for tests and for shells that must not touch the user's
// keyring. Safe to use from several threads.
class MemoryCredentialStore final : public CredentialStore {
 public:
  [[nodiscard]] Result<std::optional<std::string>> read(const std::string& service,
                                                        const std::string& account) override;
  [[nodiscard]] Status write(const std::string& service, const std::string& account, std::string_view secret) override;
  [[nodiscard]] Status remove(const std::string& service, const std::string& account) override;

  // While unavailable, every operation fails as a store that is not running would.
  void setUnavailable(bool unavailable);

 private:
  std::mutex mu_;
  bool unavailable_ = false;
  std::map<std::pair<std::string, std::string>, std::string> entries_;
};

// The refusal of a secret longer than kMaxSecretBytes; nullopt when the size is allowed.
[[nodiscard]] std::optional<Error> checkSecretSize(std::string_view secret);

// ---------------------------------------------------------------------------------------------
// The user's folders, read from the environment at every call.

// The roaming application-data folder: APPDATA when set and not empty; on Linux then
// XDG_CONFIG_HOME (when absolute), then ~/.config. std::nullopt when none can be found.
[[nodiscard]] std::optional<std::filesystem::path> roamingAppData();
// LOCALAPPDATA when set and not empty.
[[nodiscard]] std::optional<std::filesystem::path> localAppData();
// The home folder (HOME; USERPROFILE on Windows) when set and not empty.
[[nodiscard]] std::optional<std::filesystem::path> homeDir();
// The system's temporary folder.
[[nodiscard]] std::filesystem::path tempDir();
#ifndef _WIN32
// The user's data folder of the XDG base directory rules, which holds the applications menu and
// the icon theme: XDG_DATA_HOME (when absolute), else ~/.local/share; none without a home.
[[nodiscard]] std::optional<std::filesystem::path> dataHome();
#endif

// ---------------------------------------------------------------------------------------------
// Disks and the desktop

// Bytes that the current user may still write on the volume holding `path`.
[[nodiscard]] Result<int64_t> freeSpace(const std::filesystem::path& path);

// Shows a folder in the system's file manager. Does not wait for the file manager itself, only a
// moment for the opener's verdict (on Linux xdg-open ends at once with a failure when no file
// manager can show the folder), so that the player can be told.
[[nodiscard]] Status openFolder(const std::filesystem::path& folder);

// ---------------------------------------------------------------------------------------------
// Processes

// How long Process::wait(stop) goes without looking at `stop`: the end of the context is noticed
// within this, the end of the program at once.
inline constexpr std::chrono::milliseconds kProcessWaitSlice{50};

// A started program. Move-only; wait() reaps it. A handle dropped without wait() leaves the
// program running.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  ~Process();

  [[nodiscard]] int64_t pid() const { return pid_; }
  // Blocks until the program ends. Its exit code; a program ended by a signal reports
  // 128 + the signal number, as shells do. Call it once, from one thread.
  [[nodiscard]] Result<int> wait();
  // The same, unless `stop` ends first: then it answers the context's error and the program goes
  // on running, still held by this handle (a game outlives the launcher that started it).
  [[nodiscard]] Result<int> wait(const Ctx& stop);

 private:
  friend Result<Process> startProcess(const std::filesystem::path&, const std::vector<std::string>&,
                                      const std::filesystem::path&, int);
  void release();

  int64_t pid_ = 0;
  uintptr_t handle_ = 0;  // the process handle on Windows; unused on Linux
  bool waited_ = false;
};

// Starts `program` (made absolute against the launcher's working folder) with `args` in
// `workingDir` and returns without waiting for it. Arguments reach the program one by one, never
// through a shell. The program gets the launcher's environment unchanged, but none of its
// descriptors: standard input, output and error are not connected (/dev/null on Linux). It runs
// in a session of its own, so that neither closing the launcher nor closing the terminal it was
// started from stops it. On Linux a Windows program (".exe", any case) starts through wine:
// QUORVANE_WINE names it (a path, or a name looked up along PATH), else "wine" or "wine64" along
// PATH, else /usr/lib/wine/wine64 (Debian's wine64 package).
//
// `kept` (Linux) is a descriptor the program gets as its descriptor 3, the one exception: a lock
// the program holds for as long as it runs (store/running_lock.h). Ignored on Windows.
[[nodiscard]] Result<Process> startProcess(const std::filesystem::path& program, const std::vector<std::string>& args,
                                           const std::filesystem::path& workingDir, int kept = -1);

#ifndef _WIN32
// The first executable file called `name` along PATH (the system's usual folders when PATH is
// unset or empty).
[[nodiscard]] std::optional<std::string> findInPath(const std::string& name);
#endif

// The descriptor number a started program finds `kept` at.
inline constexpr int kKeptDescriptor = 3;

// Ends a game the launcher started, as closing it would: on Linux its whole session (the start
// gave it one) gets SIGTERM; on Windows the process is terminated.
[[nodiscard]] Status endGame(int64_t pid);

// The Windows command line that hands `args` to a program unchanged, quoted by the rules of
// the Microsoft C runtime (CommandLineToArgvW): the program first, then each argument.
[[nodiscard]] std::wstring windowsCommandLine(const std::wstring& program, const std::vector<std::wstring>& args);

// The running program's file.
[[nodiscard]] Result<std::filesystem::path> selfPath();
[[nodiscard]] int64_t selfPid();

// Whether a self-update may replace the program file at `path` (its links resolved): on Windows
// a name ending in ".exe" in any letter case, elsewhere a regular file.
[[nodiscard]] bool replaceableProgram(const std::filesystem::path& path);
// The Windows rule alone: the part of the last name from its last "." is ".exe" in any letter
// case; "/" and "\" both separate names.
[[nodiscard]] bool hasExeExtension(std::string_view path);

// Whether this machine can start the program file at `path`, and if not, why: on Linux an ELF
// executable of this system's class, byte order and architecture, or a "#!" script whose
// interpreter is there; on Windows a PE program of this machine. A downloaded launcher that fails
// this is never swapped in.
[[nodiscard]] Status runnableHere(const std::filesystem::path& path);
// The PE rule on the first bytes of a file: an executable image (not a DLL) for `machine`
// (0x8664 x86-64, 0xAA64 ARM64, 0x14C x86).
[[nodiscard]] bool peProgramFor(std::string_view head, uint16_t machine);

// The Windows relaunch process: one hidden Windows PowerShell that waits for the old launcher's
// process and then starts the new program. Built on every system so that its text can be checked
// anywhere; only the Windows layer starts it.
struct RelaunchCommand {
  std::string program;            // "powershell", found through the usual search path
  std::vector<std::string> args;  // "-NoProfile", "-WindowStyle", "Hidden", "-Command", the command text
  uint32_t creationFlags = 0;     // CREATE_NO_WINDOW | CREATE_NEW_PROCESS_GROUP
  bool hiddenWindow = true;       // the start-up information asks for a hidden window
};
// `program` is the new program's path (UTF-8); it goes into a single-quoted PowerShell string with
// every single quote doubled.
// `args` (none for the window) follow the program as one "-ArgumentList" text, quoted as Windows
// programs split their command line.
[[nodiscard]] RelaunchCommand relaunchCommand(int64_t pid, std::string_view program,
                                              const std::vector<std::string>& args = {});

// What the relaunched program is given besides its path: its arguments after the program name (a
// shell's own options, never a hand-off request), and variables added to the environment it
// inherits. What must stay secret goes into the environment, which only the user's own processes
// can read, never into the arguments, which every user of the machine can.
struct StartWith {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
};

// After a self-update: starts a helper that outlives this process, waits until the process
// `oldPid` has ended (one that already ended is fine), then starts `program` with `with`.
// On Linux the program's path reaches the helper as data, never inside a command text; on Windows
// the helper is `relaunchCommand`. Does not wait.
[[nodiscard]] Status relaunch(int64_t oldPid, const std::filesystem::path& program, const StartWith& with = {});

}  // namespace quorvane
