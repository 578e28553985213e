// The parts of the platform layer that every system shares.
#include "platform/platform.h"

#include <system_error>

namespace quorvane {

std::optional<Error> checkSecretSize(std::string_view secret) {
  if (secret.size() <= kMaxSecretBytes) return std::nullopt;
  return Error(ErrorKind::other, "secreto demasiado largo: " + std::to_string(secret.size()) + " bytes, máximo " +
                                     std::to_string(kMaxSecretBytes));
}

namespace {
Error memoryStoreUnavailable() {
  return {ErrorKind::other, "almacén de credenciales no disponible"};
}
}  // namespace

Result<std::optional<std::string>> MemoryCredentialStore::read(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail(memoryStoreUnavailable());
  auto it = entries_.find({service, account});
  if (it == entries_.end()) return std::optional<std::string>();
  return std::optional<std::string>(it->second);
}

Status MemoryCredentialStore::write(const std::string& service, const std::string& account, std::string_view secret) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail(memoryStoreUnavailable());
  if (auto refused = checkSecretSize(secret)) return fail(*refused);
  entries_[{service, account}] = std::string(secret);
  return {};
}

Status MemoryCredentialStore::remove(const std::string& service, const std::string& account) {
  std::lock_guard lock(mu_);
  if (unavailable_) return fail(memoryStoreUnavailable());
  entries_.erase({service, account});
  return {};
}

void MemoryCredentialStore::setUnavailable(bool unavailable) {
  std::lock_guard lock(mu_);
  unavailable_ = unavailable;
}

// Moving and dropping a handle are the same everywhere; release() and wait() are per system.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, 0)), handle_(std::exchange(other.handle_, 0)), waited_(other.waited_) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    release();
    pid_ = std::exchange(other.pid_, 0);
    handle_ = std::exchange(other.handle_, 0);
    waited_ = other.waited_;
  }
  return *this;
}

Process::~Process() {
  release();
}

namespace {
// One argument as the Microsoft C runtime splits command lines: inside quotes, backslashes are
// literal unless they precede a quote, where each pair stands for one backslash and an odd one
// escapes the quote.
void appendWindowsArgument(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote follows: trailing backslashes must not escape it.
  line.append(backslashes * 2, L'\\');
  line += L'"';
}
}  // namespace

std::wstring windowsCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program name is read up to the next quote with no escapes at all (a Windows path cannot
  // hold a quote), so it is always quoted as it is.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) {
    line += L' ';
    appendWindowsArgument(line, arg);
  }
  return line;
}

}  // namespace quorvane
