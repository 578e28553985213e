// One web shell per configuration folder on Windows: a named mutex in the session's namespace,
// named after the folder's path, and a named pipe beside it on which a later start hands its
// arguments and working folder over, as the Unix socket does on Linux.
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <optional>
#include <thread>

#include "base/json.h"
#include "base/log.h"
#include "base/utf8_path.h"
#include "base/win32.h"
#include "shell/single_instance.h"

namespace quorvane {

namespace fs = std::filesystem;

namespace {

constexpr DWORD kMessageLimit = 1 << 20;
constexpr DWORD kHandOverWaitMs = 5000;

// "Local\" and the pipe namespace: the user's session only. Windows compares the folder's path
// without regard to case, so the name does too.
std::wstring objectName(const fs::path& folder, const char* prefix) {
  std::string text = utf8FromPath(folder);
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  char name[96];
  std::snprintf(name, sizeof name, "%squorvane-web-%016" PRIx64, prefix, folderHash(text));
  return widen(name);
}

std::string handOffMessage(const std::vector<std::string>& args, const std::string& cwd) {
  Json message = Json::object();
  message["args"] = args;
  message["cwd"] = cwd;
  return dumpJson(message);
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

// A whole message from a connected client, read within the hand-over's time.
std::optional<std::string> readMessage(HANDLE pipe, HANDLE stop) {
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
    if (!now && !await(pipe, step, stop, kHandOverWaitMs, got)) return std::nullopt;
    const bool more = !now && GetLastError() == ERROR_MORE_DATA;
    out.append(buf, got);
    if (out.size() > kMessageLimit) return std::nullopt;
    if (!more) return out;
  }
}

}  // namespace

fs::path SingleInstance::socketFor(const fs::path& configFolder) {
  // Only a name here: the mutex and the pipe live in the session's namespaces, not on the disk.
  return configFolder / "web";
}

SingleInstance::SingleInstance(fs::path socketPath) : socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() {
  stop();
  if (mutex_ != nullptr) CloseHandle(static_cast<HANDLE>(mutex_));
}

Result<SingleInstance::Role> SingleInstance::claim(const std::vector<std::string>& args, const std::string& cwd) {
  HANDLE mutex = CreateMutexW(nullptr, FALSE, objectName(socketPath_, "Local\\").c_str());
  if (mutex == nullptr) return fail(windowsError("crear el bloqueo de una sola instancia", GetLastError()));
  if (GetLastError() == ERROR_ALREADY_EXISTS) {
    CloseHandle(mutex);
    return handOver(handOffMessage(args, cwd));
  }
  mutex_ = mutex;
  // FIRST_PIPE_INSTANCE: a pipe of that name made by anyone else first is refused, not joined.
  HANDLE pipe = CreateNamedPipeW(objectName(socketPath_, "\\\\.\\pipe\\").c_str(),
                                 PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                 PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                 4096, 4096, 0, nullptr);
  if (pipe == INVALID_HANDLE_VALUE) return fail(windowsError("crear la tubería de una sola instancia", GetLastError()));
  pipe_ = pipe;
  return Role::first;
}

Result<SingleInstance::Role> SingleInstance::handOver(const std::string& message) {
  const std::wstring name = objectName(socketPath_, "\\\\.\\pipe\\");
  // The holder may have taken the lock a moment ago and not made its pipe yet.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kHandOverWaitMs);
  for (;;) {
    Handle pipe(CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr));
    if (pipe.get() != INVALID_HANDLE_VALUE) {
      DWORD mode = PIPE_READMODE_MESSAGE;
      SetNamedPipeHandleState(pipe.get(), &mode, nullptr, nullptr);
      DWORD moved = 0;
      char reply[8] = {};
      const bool ok = WriteFile(pipe.get(), message.data(), static_cast<DWORD>(message.size()), &moved, nullptr) &&
                      ReadFile(pipe.get(), reply, sizeof reply, &moved, nullptr) &&
                      std::string_view(reply, moved) == "ok";
      if (ok) return Role::handedOver;
      return fail(Error(ErrorKind::other, "el launcher en marcha no recibió la petición"));
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      return fail(Error(ErrorKind::other, "el launcher en marcha no responde"));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
}

void SingleInstance::listen(Forwarded forwarded) {
  if (pipe_ == nullptr || thread_.joinable()) return;
  stopEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (stopEvent_ == nullptr) return;
  forwarded_ = std::move(forwarded);
  thread_ = std::jthread([this] { acceptLoop(); });
}

void SingleInstance::acceptLoop() {
  const HANDLE pipe = static_cast<HANDLE>(pipe_);
  const HANDLE stop = static_cast<HANDLE>(stopEvent_);
  for (;;) {
    Handle event(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    OVERLAPPED step{};
    step.hEvent = event.get();
    DWORD unused = 0;
    const bool now = ConnectNamedPipe(pipe, &step) != 0;
    const DWORD code = now ? ERROR_SUCCESS : GetLastError();
    if (!now && code == ERROR_IO_PENDING && !await(pipe, step, stop, INFINITE, unused)) return;
    if (!now && code != ERROR_IO_PENDING && code != ERROR_PIPE_CONNECTED) return;
    serveOne();
    DisconnectNamedPipe(pipe);
    if (WaitForSingleObject(stop, 0) == WAIT_OBJECT_0) return;
  }
}

void SingleInstance::serveOne() {
  const HANDLE pipe = static_cast<HANDLE>(pipe_);
  auto text = readMessage(pipe, static_cast<HANDLE>(stopEvent_));
  if (!text) return;
  auto parsed = parseJson(*text);
  if (!parsed || !parsed->is_object()) return;
  std::vector<std::string> args;
  for (const auto& a : parsed->value("args", Json::array())) {
    if (a.is_string()) args.push_back(a.get<std::string>());
  }
  std::string cwd;
  if (auto it = parsed->find("cwd"); it != parsed->end() && it->is_string()) cwd = it->get<std::string>();
  DWORD written = 0;
  // The later start waits for this answer; it need not wait for the hook as well.
  WriteFile(pipe, "ok", 2, &written, nullptr);
  FlushFileBuffers(pipe);
  if (forwarded_) forwarded_(args, cwd);
}

void SingleInstance::stop() {
  if (stopEvent_ != nullptr) SetEvent(static_cast<HANDLE>(stopEvent_));
  if (thread_.joinable()) thread_.join();
  if (stopEvent_ != nullptr) CloseHandle(static_cast<HANDLE>(std::exchange(stopEvent_, nullptr)));
  if (pipe_ != nullptr) CloseHandle(static_cast<HANDLE>(std::exchange(pipe_, nullptr)));
}

}  // namespace quorvane
