// The platform layer on Windows: the Credential Manager for the session credential, the user's
// folders from the environment, GetDiskFreeSpaceExW, explorer, CreateProcessW and the relaunch
// through Windows PowerShell.
#include "base/win32.h"
// base/win32.h first: it brings windows.h with the launcher's settings, and wincred.h uses its types.
#include <wincred.h>

#include <algorithm>
#include <cwchar>
#include <limits>

#include "platform/platform.h"

namespace quorvane {

namespace fs = std::filesystem;

// ---------------------------------------------------------------------------------------------
// Credential Manager

namespace {

struct CredFreeDeleter {
  void operator()(CREDENTIALW* cred) const { CredFree(cred); }
};

class CredentialManagerStore final : public CredentialStore {
 public:
  Result<std::optional<std::string>> read(const std::string& service, const std::string& account) override {
    std::wstring target = targetName(service, account);
    CREDENTIALW* raw = nullptr;
    if (!CredReadW(target.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      DWORD code = GetLastError();
      if (code == ERROR_NOT_FOUND) return std::optional<std::string>();
      return fail(windowsError("administrador de credenciales", code));
    }
    std::unique_ptr<CREDENTIALW, CredFreeDeleter> cred(raw);
    if (cred->CredentialBlobSize == 0 || cred->CredentialBlob == nullptr) {
      return std::optional<std::string>(std::string());
    }
    return std::optional<std::string>(
        std::string(reinterpret_cast<const char*>(cred->CredentialBlob), cred->CredentialBlobSize));
  }

  Status write(const std::string& service, const std::string& account, std::string_view secret) override {
    // The same limit as CRED_MAX_CREDENTIAL_BLOB_SIZE, checked first for the same message as on
    // every other store.
    if (auto refused = checkSecretSize(secret)) return fail(*refused);
    std::wstring target = targetName(service, account);
    std::wstring user = widen(account);
    CREDENTIALW cred{};
    cred.Type = CRED_TYPE_GENERIC;
    cred.TargetName = target.data();
    // The token's bytes exactly: no terminator, no conversion to UTF-16.
    cred.CredentialBlobSize = static_cast<DWORD>(secret.size());
    cred.CredentialBlob = reinterpret_cast<LPBYTE>(const_cast<char*>(secret.data()));
    cred.Persist = CRED_PERSIST_LOCAL_MACHINE;
    cred.UserName = user.data();
    if (!CredWriteW(&cred, 0)) return fail(windowsError("administrador de credenciales", GetLastError()));
    return {};
  }

  Status remove(const std::string& service, const std::string& account) override {
    std::wstring target = targetName(service, account);
    if (!CredDeleteW(target.c_str(), CRED_TYPE_GENERIC, 0)) {
      DWORD code = GetLastError();
      if (code != ERROR_NOT_FOUND) return fail(windowsError("administrador de credenciales", code));
    }
    return {};
  }

 private:
  static std::wstring targetName(const std::string& service, const std::string& account) {
    return widen(service + ":" + account);
  }
};

}  // namespace

std::unique_ptr<CredentialStore> systemCredentialStore() {
  return std::make_unique<CredentialManagerStore>();
}

// ---------------------------------------------------------------------------------------------
// Folders

namespace {
std::optional<std::wstring> envValue(const wchar_t* name) {
  DWORD size = GetEnvironmentVariableW(name, nullptr, 0);
  if (size == 0) return std::nullopt;
  std::wstring value(size, L'\0');
  DWORD got = GetEnvironmentVariableW(name, value.data(), size);
  if (got == 0 || got >= size) return std::nullopt;  // empty, or changed meanwhile
  value.resize(got);
  return value;
}

std::optional<fs::path> envPath(const wchar_t* name) {
  auto value = envValue(name);
  if (!value || value->empty()) return std::nullopt;
  return fs::path(*value);
}
}  // namespace

std::optional<fs::path> roamingAppData() {
  return envPath(L"APPDATA");
}

std::optional<fs::path> localAppData() {
  return envPath(L"LOCALAPPDATA");
}

std::optional<fs::path> homeDir() {
  return envPath(L"USERPROFILE");
}

fs::path tempDir() {
  std::error_code ec;
  auto dir = fs::temp_directory_path(ec);
  if (!ec) return dir;
  auto windows = envPath(L"SystemRoot");
  return windows ? *windows / "Temp" : fs::path(L"C:\\Windows\\Temp");
}

// ---------------------------------------------------------------------------------------------
// Disks and the desktop

Result<int64_t> freeSpace(const fs::path& path) {
  ULARGE_INTEGER available{};
  // The first figure honours per-user quotas, which the total free bytes would not.
  if (!GetDiskFreeSpaceExW(path.c_str(), &available, nullptr, nullptr)) {
    return fail(windowsError("espacio libre de " + narrow(path.native()), GetLastError()));
  }
  constexpr auto kMax = static_cast<unsigned long long>(std::numeric_limits<int64_t>::max());
  return static_cast<int64_t>(available.QuadPart > kMax ? kMax : available.QuadPart);
}

namespace {
// A program of the Windows folder by its full path, so that a file of the same name in the
// current folder is never the one started.
fs::path windowsProgram(const wchar_t* name) {
  wchar_t dir[MAX_PATH + 1] = {};
  UINT length = GetWindowsDirectoryW(dir, MAX_PATH);
  fs::path base = (length > 0 && length <= MAX_PATH) ? fs::path(dir) : fs::path(L"C:\\Windows");
  return base / name;
}
}  // namespace

Status openFolder(const fs::path& folder) {
  std::error_code ec;
  fs::path target = fs::absolute(folder, ec);
  if (ec) return fail(Error(ErrorKind::other, "abrir " + narrow(folder.native()) + ": " + ec.message()));
  fs::path explorer = windowsProgram(L"explorer.exe");
  std::wstring line = windowsCommandLine(explorer.native(), {target.native()});
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(explorer.c_str(), line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si, &pi)) {
    return fail(windowsError("abrir " + narrow(target.native()), GetLastError()));
  }
  // Not waited for: the explorer window lives on its own.
  Handle thread(pi.hThread);
  Handle process(pi.hProcess);
  return {};
}

// ---------------------------------------------------------------------------------------------
// Processes

void Process::release() {
  if (handle_ != 0) CloseHandle(reinterpret_cast<HANDLE>(handle_));
  handle_ = 0;
  pid_ = 0;
}

Result<int> Process::wait() {
  if (handle_ == 0 || waited_) return fail(Error(ErrorKind::other, "esperar: no hay proceso"));
  auto process = reinterpret_cast<HANDLE>(handle_);
  if (WaitForSingleObject(process, INFINITE) != WAIT_OBJECT_0) {
    return fail(windowsError("esperar el proceso " + std::to_string(pid_), GetLastError()));
  }
  DWORD code = 0;
  if (!GetExitCodeProcess(process, &code)) {
    return fail(windowsError("esperar el proceso " + std::to_string(pid_), GetLastError()));
  }
  waited_ = true;
  return static_cast<int>(code);
}

Result<int> Process::wait(const Ctx& stop) {
  if (handle_ == 0 || waited_) return fail(Error(ErrorKind::other, "esperar: no hay proceso"));
  auto process = reinterpret_cast<HANDLE>(handle_);
  // A context has no handle to wait on beside the process's, so the wait goes in slices with a
  // look at the context between them; the program's end still wakes it at once.
  const auto sliceMs = static_cast<DWORD>(kProcessWaitSlice.count());
  for (;;) {
    DWORD got = WaitForSingleObject(process, sliceMs);
    if (got == WAIT_OBJECT_0) return wait();
    if (got != WAIT_TIMEOUT) return fail(windowsError("esperar el proceso " + std::to_string(pid_), GetLastError()));
    if (auto err = stop->err()) return fail(*err);
  }
}

Result<Process> startProcess(const fs::path& program, const std::vector<std::string>& args, const fs::path& workingDir,
                             int /*kept*/) {
  std::error_code ec;
  fs::path exe = fs::absolute(program, ec);
  if (ec) return fail(Error(ErrorKind::other, "iniciar " + narrow(program.native()) + ": " + ec.message()));
  std::vector<std::wstring> wideArgs;
  wideArgs.reserve(args.size());
  for (const auto& arg : args) wideArgs.push_back(widen(arg));
  std::wstring line = windowsCommandLine(exe.native(), wideArgs);

  // Standard input, output and error not connected: null handles in place of the launcher's.
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  PROCESS_INFORMATION pi{};
  // No handles are inherited: the launcher's files and sockets are not the game's business. A
  // process group of its own keeps a console's Ctrl+C for the launcher away from the game.
  DWORD flags = CREATE_NEW_PROCESS_GROUP;
  if (!CreateProcessW(exe.c_str(), line.data(), nullptr, nullptr, FALSE, flags, nullptr, workingDir.c_str(), &si,
                      &pi)) {
    return fail(windowsError("iniciar " + narrow(exe.native()), GetLastError()));
  }
  Handle thread(pi.hThread);
  Process process;
  process.pid_ = pi.dwProcessId;
  process.handle_ = reinterpret_cast<uintptr_t>(pi.hProcess);
  return process;
}

Status endGame(int64_t pid) {
  Handle process(OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid)));
  if (process.get() == nullptr) return fail(windowsError("detener", GetLastError()));
  if (!TerminateProcess(process.get(), 1)) return fail(windowsError("detener", GetLastError()));
  return {};
}

Result<fs::path> selfPath() {
  std::wstring buffer(MAX_PATH, L'\0');
  while (true) {
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (length == 0) return fail(windowsError("ruta del programa", GetLastError()));
    // A full buffer means the path was cut; try again with more room.
    if (length < buffer.size()) {
      buffer.resize(length);
      return fs::path(buffer);
    }
    if (buffer.size() >= 32768) return fail(Error(ErrorKind::other, "ruta del programa demasiado larga"));
    buffer.resize(buffer.size() * 2);
  }
}

int64_t selfPid() {
  return static_cast<int64_t>(GetCurrentProcessId());
}

bool replaceableProgram(const fs::path& path) {
  return hasExeExtension(narrow(path.native()));
}

namespace {
// The PE machine of this build: a program for another one does not start here.
constexpr uint16_t thisMachine() {
#if defined(__x86_64__) || defined(_M_X64)
  return 0x8664;
#elif defined(__aarch64__) || defined(_M_ARM64)
  return 0xAA64;
#else
  return 0x14C;
#endif
}
}  // namespace

Status runnableHere(const fs::path& path) {
  Handle file(
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return fail(windowsError(narrow(path.native()), GetLastError()));
  // The PE header of a program lies within its first kilobytes.
  std::string head(4096, '\0');
  DWORD got = 0;
  if (!ReadFile(file.get(), head.data(), static_cast<DWORD>(head.size()), &got, nullptr)) {
    return fail(windowsError(narrow(path.native()), GetLastError()));
  }
  head.resize(got);
  if (!peProgramFor(head, thisMachine())) {
    return fail(Error(ErrorKind::other, narrow(path.native()) + ": no es un programa de este sistema"));
  }
  return {};
}

namespace {

bool sameName(std::wstring_view a, std::wstring_view b) {
  return a.size() == b.size() && CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(),
                                                      static_cast<int>(b.size()), TRUE) == CSTR_EQUAL;
}

// This process's environment block with `added` in place of any variable of the same name (names
// compare without regard to case, as Windows has them).
std::wstring environmentWith(const std::vector<std::pair<std::string, std::string>>& added) {
  std::vector<std::wstring> names;
  for (const auto& var : added) names.push_back(widen(var.first));
  std::wstring block;
  if (LPWCH own = GetEnvironmentStringsW()) {
    for (LPWCH entry = own; *entry != L'\0'; entry += std::wcslen(entry) + 1) {
      std::wstring_view text(entry);
      // "=C:=C:\\games" and its kind (a drive's working folder) begin with "=".
      size_t eq = text.find(L'=', 1);
      std::wstring_view name = text.substr(0, eq);
      if (std::ranges::any_of(names, [&](const std::wstring& n) { return sameName(n, name); })) continue;
      block.append(text).push_back(L'\0');
    }
    FreeEnvironmentStringsW(own);
  }
  for (const auto& [name, value] : added) block.append(widen(name + "=" + value)).push_back(L'\0');
  block.push_back(L'\0');
  return block;
}

}  // namespace

Status relaunch(int64_t oldPid, const fs::path& program, const StartWith& with) {
  std::error_code ec;
  fs::path exe = fs::absolute(program, ec);
  if (ec || GetFileAttributesW(exe.c_str()) == INVALID_FILE_ATTRIBUTES) {
    return fail(Error(ErrorKind::other, "relanzar " + narrow(program.native()) + ": no existe"));
  }
  RelaunchCommand relauncher = relaunchCommand(oldPid, narrow(exe.native()), with.args);
  std::vector<std::wstring> args;
  args.reserve(relauncher.args.size());
  for (const auto& arg : relauncher.args) args.push_back(widen(arg));
  std::wstring line = windowsCommandLine(widen(relauncher.program), args);

  STARTUPINFOW si{};
  si.cb = sizeof si;
  if (relauncher.hiddenWindow) {
    si.dwFlags = STARTF_USESHOWWINDOW;
    si.wShowWindow = SW_HIDE;
  }
  // PowerShell hands its environment to the program it starts: the variables added travel so.
  std::wstring environment;
  DWORD flags = relauncher.creationFlags;
  if (!with.env.empty()) {
    environment = environmentWith(with.env);
    flags |= CREATE_UNICODE_ENVIRONMENT;
  }
  PROCESS_INFORMATION pi{};
  // No application name: "powershell" is found through the usual search path, as Windows does for
  // a command name.
  if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, flags,
                      environment.empty() ? nullptr : environment.data(), nullptr, &si, &pi)) {
    return fail(windowsError("relanzar", GetLastError()));
  }
  // Not waited for: it outlives this process on purpose.
  Handle thread(pi.hThread);
  Handle process(pi.hProcess);
  return {};
}

}  // namespace quorvane
