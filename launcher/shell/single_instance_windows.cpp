// One web shell per configuration folder on Windows: a byte-range lock on the lock file in that
// folder, and a named pipe on which a later start hands its arguments and working folder over, as
// the Unix socket does on Linux.
//
// The pipe namespace is the whole machine's, so the pipe's name carries a random part of this run
// (read by later starts from the lock file, which only the user can write), its access list
// admits the current user only, and its first instance is ours alone (FILE_FLAG_FIRST_PIPE_INSTANCE):
// no other user can make the pipe first to stop the launcher from starting, nor hear its
// hand-overs.
#include "base/win32.h"
// base/win32.h first: the system's headers below use the types of windows.h.
#include <aclapi.h>
#include <bcrypt.h>

#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <thread>
#include <vector>

#include "base/digest.h"
#include "base/file_io.h"
#include "base/json.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "shell/single_instance.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

constexpr DWORD kMessageLimit = 1 << 20;
constexpr auto kHandOverWait = std::chrono::seconds(5);
constexpr auto kPeerDeadline = std::chrono::milliseconds(2000);
constexpr int kPeers = 8;
// The lock is a byte far past the text the lock file holds, so that later starts can read the
// text while the byte is locked.
constexpr DWORD kLockOffsetHigh = 1;

std::string handOffMessage(const std::vector<std::string>& args, const std::string& cwd) {
  Json message = Json::object();
  message["args"] = args;
  message["cwd"] = cwd;
  return dumpJson(message);
}

DWORD msUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<DWORD>(left) : 0;
}

// One overlapped step on the pipe, waited for until it completes, `stop` is set or the time
// runs out; false in the last two cases (the step is then cancelled).
bool await(HANDLE pipe, OVERLAPPED& step, HANDLE stop, DWORD ms, DWORD& moved) {
  HANDLE events[2] = {step.hEvent, stop};
  const DWORD woke = WaitForMultipleObjects(stop != nullptr ? 2 : 1, events, FALSE, ms);
  if (woke != WAIT_OBJECT_0) {
    CancelIoEx(pipe, &step);
    GetOverlappedResult(pipe, &step, &moved, TRUE);
    return false;
  }
  return GetOverlappedResult(pipe, &step, &moved, FALSE) != 0 || GetLastError() == ERROR_MORE_DATA;
}

// A whole message from a connected client, read by `deadline`.
std::optional<std::string> readMessage(HANDLE pipe, HANDLE stop, Clock::time_point deadline) {
  std::string out;
  char buf[4096];
  for (;;) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED step{};
    step.hEvent = event.get();
    DWORD got = 0;
    const bool now = ReadFile(pipe, buf, sizeof buf, &got, &step) != 0;
    const DWORD code = now ? ERROR_SUCCESS : GetLastError();
    if (!now && code != ERROR_IO_PENDING && code != ERROR_MORE_DATA) return std::nullopt;
    bool more = code == ERROR_MORE_DATA;
    if (code == ERROR_IO_PENDING) {
      if (!await(pipe, step, stop, msUntil(deadline), got)) return std::nullopt;
      more = GetLastError() == ERROR_MORE_DATA;
    }
    out.append(buf, got);
    if (out.size() > kMessageLimit) return std::nullopt;
    if (!more) return out;
  }
}

// `bytes` written to the client by `deadline`.
bool writeMessage(HANDLE pipe, std::string_view bytes, HANDLE stop, Clock::time_point deadline) {
  Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
  OVERLAPPED step{};
  step.hEvent = event.get();
  DWORD moved = 0;
  if (WriteFile(pipe, bytes.data(), static_cast<DWORD>(bytes.size()), &moved, &step) != 0) return true;
  return GetLastError() == ERROR_IO_PENDING && await(pipe, step, stop, msUntil(deadline), moved);
}

// The current user's security identifier, copied out of the process's token.
std::vector<unsigned char> currentUser() {
  HANDLE token = nullptr;
  if (OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token) == 0) return {};
  Handle owner(token);
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<unsigned char> info(size);
  if (size == 0 || GetTokenInformation(token, TokenUser, info.data(), size, &size) == 0) return {};
  PSID sid = reinterpret_cast<TOKEN_USER*>(info.data())->User.Sid;
  std::vector<unsigned char> out(GetLengthSid(sid));
  CopySid(static_cast<DWORD>(out.size()), out.data(), sid);
  return out;
}

// A security descriptor whose access list admits the current user alone, for every instance of the
// pipe. Its parts live as long as the object (the descriptor points into them).
class UserOnly {
 public:
  UserOnly() : sid_(currentUser()) {
    if (sid_.empty()) return;
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + sid_.size());
    auto* acl = reinterpret_cast<ACL*>(acl_.data());
    ok_ = InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) != 0 &&
          AddAccessAllowedAce(acl, ACL_REVISION, GENERIC_ALL, sid_.data()) != 0 &&
          InitializeSecurityDescriptor(&descriptor_, SECURITY_DESCRIPTOR_REVISION) != 0 &&
          SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) != 0;
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
  }
  UserOnly(const UserOnly&) = delete;
  UserOnly& operator=(const UserOnly&) = delete;

  [[nodiscard]] SECURITY_ATTRIBUTES* attributes() { return ok_ ? &attributes_ : nullptr; }

 private:
  std::vector<unsigned char> sid_;
  std::vector<unsigned char> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ok_ = false;
};

UserOnly& userOnly() {
  static UserOnly descriptor;
  return descriptor;
}

HANDLE makeInstance(const std::wstring& name, DWORD firstFlag) {
  return CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | firstFlag,
                          PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS,
                          PIPE_UNLIMITED_INSTANCES, 4096, 4096, 0, userOnly().attributes());
}

// "\\.\pipe\quorvane-web-<folder's hash>-<128 random bits>". Windows compares the folder's path
// without regard to case, so the hash does too.
std::optional<std::string> pipeName(const fs::path& folder) {
  std::string text = utf8FromPath(folder);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  unsigned char random[16];
  if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, random, sizeof random, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) {
    return std::nullopt;
  }
  char name[64];
  std::snprintf(name, sizeof name, "\\\\.\\pipe\\quorvane-web-%016" PRIx64 "-", folderHash(text));
  return name + toHex(std::string_view(reinterpret_cast<const char*>(random), sizeof random));
}

bool lockByte(HANDLE file) {
  OVERLAPPED at{};
  at.OffsetHigh = kLockOffsetHigh;
  return LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0;
}

HANDLE openLock(const fs::path& path) {
  return CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                     nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

}  // namespace

SingleInstance::SingleInstance(fs::path configFolder) : configFolder_(std::move(configFolder)) {}

SingleInstance::~SingleInstance() {
  stop();
  if (lock_ != nullptr) CloseHandle(static_cast<HANDLE>(std::exchange(lock_, nullptr)));
}

fs::path SingleInstance::lockPath() const {
  return configFolder_ / "bloqueos" / "_web.instancia";
}

Result<SingleInstance::Role> SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  const fs::path path = lockPath();
  if (auto made = createFolders(path.parent_path()); !made) return fail(made.error());
  HANDLE file = openLock(path);
  if (file == INVALID_HANDLE_VALUE) return fail(windowsError("abrir el bloqueo de una sola instancia", GetLastError()));
  if (!lockByte(file)) {
    const DWORD code = GetLastError();
    CloseHandle(file);
    if (code != ERROR_LOCK_VIOLATION) return fail(windowsError("LockFileEx", code));
    return handOver(handOffMessage(args, cwd));
  }
  lock_ = file;
  auto name = pipeName(configFolder_);
  if (!name) return fail(Error(ErrorKind::other, "no se pudo generar el nombre de la tubería"));
  if (userOnly().attributes() == nullptr) {
    return fail(windowsError("la lista de acceso de la tubería", GetLastError()));
  }
  HANDLE pipe = makeInstance(widen(*name), FILE_FLAG_FIRST_PIPE_INSTANCE);
  if (pipe == INVALID_HANDLE_VALUE) return fail(windowsError("crear la tubería de una sola instancia", GetLastError()));
  pipe_ = pipe;
  channel_ = *name;
  if (auto ok = publish(); !ok) return fail(ok.error());
  return Role::first;
}

// The pipe's name, written into the lock file for later starts.
Status SingleInstance::publish() {
  const HANDLE file = static_cast<HANDLE>(lock_);
  DWORD moved = 0;
  LARGE_INTEGER start{};
  if (SetFilePointerEx(file, start, nullptr, FILE_BEGIN) == 0 || SetEndOfFile(file) == 0 ||
      WriteFile(file, channel_.data(), static_cast<DWORD>(channel_.size()), &moved, nullptr) == 0) {
    return fail(windowsError("escribir el bloqueo de una sola instancia", GetLastError()));
  }
  return {};
}

std::string SingleInstance::published() const {
  Handle file(CreateFileW(lockPath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                          nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (file.get() == INVALID_HANDLE_VALUE) return {};
  char buf[256];
  DWORD got = 0;
  if (ReadFile(file.get(), buf, sizeof buf, &got, nullptr) == 0) return {};
  return std::string(buf, got);
}

Result<SingleInstance::Role> SingleInstance::handOver(const std::string& message) {
  // The holder may have taken the lock a moment ago and not made its pipe yet, or be hearing as
  // many peers as it takes at once.
  const auto deadline = Clock::now() + kHandOverWait;
  for (;;) {
    if (deliver(published(), message)) return Role::handedOver;
    if (Clock::now() >= deadline) return fail(Error(ErrorKind::other, "el launcher en marcha no responde"));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

bool SingleInstance::deliver(const std::string& channel, const std::string& message) {
  if (!channel.starts_with("\\\\.\\pipe\\quorvane-web-")) return false;
  Handle pipe(CreateFileW(widen(channel).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
  if (pipe.get() == INVALID_HANDLE_VALUE) return false;
  DWORD mode = PIPE_READMODE_MESSAGE;
  SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
  DWORD moved = 0;
  char reply[8] = {};
  return WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &moved, nullptr) &&
         ReadFile(pipe.get(), reply, sizeof reply, &moved, nullptr) && std::string_view(reply, moved) == "ok";
}

void SingleInstance::listen(Forwarded forwarded) {
  if (pipe_ == nullptr || thread_.joinable()) return;
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent_ == nullptr) return;
  forwarded_ = std::move(forwarded);
  thread_ = std::jthread([this](const std::stop_token& stop) { acceptLoop(stop); });
}

// Waits for a peer on the instance at hand, gives the connected instance to a thread of its own
// and makes the next one.
void SingleInstance::acceptLoop(const std::stop_token&) {
  const HANDLE stop = static_cast<HANDLE>(stopEvent_);
  const std::wstring name = widen(channel_);
  while (pipe_ != nullptr) {
    const HANDLE pipe = static_cast<HANDLE>(pipe_);
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED step{};
    step.hEvent = event.get();
    DWORD unused = 0;
    const bool now = ConnectNamedPipe(pipe, &step) != 0;
    const DWORD code = now ? ERROR_SUCCESS : GetLastError();
    if (!now && code == ERROR_IO_PENDING && !await(pipe, step, stop, INFINITE, unused)) return;
    if (!now && code != ERROR_IO_PENDING && code != ERROR_PIPE_CONNECTED) return;
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
    HANDLE next = makeInstance(name, 0);
    pipe_ = next != INVALID_HANDLE_VALUE ? next : nullptr;
    // More peers than are heard at once: closed, so that the start behind it tries again.
    if (peers_.load() >= kPeers) {
      CloseHandle(pipe);
      continue;
    }
    ++peers_;
    if (!peerThreads_.start([this, pipe] { serveOne(pipe); })) {
      --peers_;
      CloseHandle(pipe);
    }
  }
}

void SingleInstance::serveOne(void* instance) {
  const Handle pipe(static_cast<HANDLE>(instance));
  const HANDLE stop = static_cast<HANDLE>(stopEvent_);
  const auto deadline = Clock::now() + kPeerDeadline;
  const auto text = readMessage(pipe.get(), stop, deadline);
  Json parsed;
  if (text) {
    if (auto read = parseJson(*text)) parsed = std::move(*read);
  }
  const bool request = parsed.is_object();
  std::vector<std::string> args;
  std::string cwd;
  if (request) {
    for (const auto& a : parsed.value("args", Json::array())) {
      if (a.is_string()) args.push_back(a.get<std::string>());
    }
    if (auto it = parsed.find("cwd"); it != parsed.end() && it->is_string()) cwd = it->get<std::string>();
    // The later start waits for this answer; it need not wait for the hook as well. Its handle
    // closing ends the wait below, so that the answer is read before this instance goes.
    if (writeMessage(pipe.get(), "ok", stop, deadline)) (void)readMessage(pipe.get(), stop, deadline);
  }
  --peers_;
  if (request && forwarded_) forwarded_(args, cwd);
}

void SingleInstance::stop() {
  if (stopEvent_ != nullptr) SetEvent(static_cast<HANDLE>(stopEvent_));
  if (thread_.joinable()) thread_.join();
  peerThreads_.joinAll();
  if (stopEvent_ != nullptr) CloseHandle(static_cast<HANDLE>(std::exchange(stopEvent_, nullptr)));
  if (pipe_ != nullptr) CloseHandle(static_cast<HANDLE>(std::exchange(pipe_, nullptr)));
}

}  // namespace quorvane
