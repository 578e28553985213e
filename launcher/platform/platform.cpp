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
// escapes the quote. Every character that matters is ASCII, so UTF-8 text is quoted as UTF-16 is.
template <class Char>
void appendWindowsArgument(std::basic_string<Char>& line, std::basic_string_view<Char> arg) {
  constexpr Char kBlanks[] = {' ', '\t', '\n', '\v', '"', 0};
  if (!arg.empty() && arg.find_first_of(kBlanks) == std::basic_string_view<Char>::npos) {
    line += arg;
    return;
  }
  line += Char('"');
  size_t backslashes = 0;
  for (Char c : arg) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    if (c == Char('"')) {
      line.append(backslashes * 2 + 1, Char('\\'));
    } else {
      line.append(backslashes, Char('\\'));
    }
    backslashes = 0;
    line += c;
  }
  // The closing quote follows: trailing backslashes must not escape it.
  line.append(backslashes * 2, Char('\\'));
  line += Char('"');
}
}  // namespace

std::wstring windowsCommandLine(const std::wstring& program, const std::vector<std::wstring>& args) {
  // The program name is read up to the next quote with no escapes at all (a Windows path cannot
  // hold a quote), so it is always quoted as it is.
  std::wstring line = L"\"" + program + L"\"";
  for (const auto& arg : args) {
    line += L' ';
    appendWindowsArgument<wchar_t>(line, arg);
  }
  return line;
}

// ---------------------------------------------------------------------------------------------
// Self-update

bool hasExeExtension(std::string_view path) {
  size_t slash = path.find_last_of("/\\");
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string_view extension = name.substr(dot);
  constexpr std::string_view kExe = ".exe";
  if (extension.size() != kExe.size()) return false;
  for (size_t i = 0; i < kExe.size(); ++i) {
    char c = extension[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kExe[i]) return false;
  }
  return true;
}

namespace {
uint32_t littleEndian(std::string_view bytes, size_t at, size_t width) {
  uint32_t value = 0;
  for (size_t i = 0; i < width; ++i)
    value |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + i])) << (8 * i);
  return value;
}
}  // namespace

bool peProgramFor(std::string_view head, uint16_t machine) {
  // The DOS header names where the PE header begins; the COFF header follows its signature.
  constexpr size_t kPeOffsetAt = 0x3C;
  constexpr uint32_t kExecutableImage = 0x0002;
  constexpr uint32_t kDll = 0x2000;
  if (head.size() < kPeOffsetAt + 4 || !head.starts_with("MZ")) return false;
  size_t pe = littleEndian(head, kPeOffsetAt, 4);
  if (pe > head.size() || head.size() - pe < 24) return false;
  if (head.substr(pe, 4) != std::string_view("PE\0\0", 4)) return false;
  uint32_t characteristics = littleEndian(head, pe + 22, 2);
  return littleEndian(head, pe + 4, 2) == machine && (characteristics & kExecutableImage) != 0 &&
         (characteristics & kDll) == 0;
}

namespace {
// The length of the single quote at `i`, 0 for none. PowerShell ends a single-quoted string at the
// typographic single quotes too (U+2018 to U+201B) and reads each of them doubled as itself, like
// the plain one, so they are doubled as well: a folder name holding one stays a name.
size_t singleQuoteLength(std::string_view text, size_t i) {
  if (text[i] == '\'') return 1;
  if (text.substr(i, 2) != "\xE2\x80" || i + 2 >= text.size()) return 0;
  auto third = static_cast<unsigned char>(text[i + 2]);
  return third >= 0x98 && third <= 0x9B ? 3 : 0;
}

std::string doubledQuotes(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size();) {
    size_t quote = singleQuoteLength(text, i);
    if (quote == 0) {
      out += text[i++];
      continue;
    }
    out.append(text.substr(i, quote)).append(text.substr(i, quote));
    i += quote;
  }
  return out;
}

}  // namespace

RelaunchCommand relaunchCommand(int64_t pid, std::string_view program, const std::vector<std::string>& args) {
  constexpr uint32_t kCreateNoWindow = 0x08000000;
  constexpr uint32_t kCreateNewProcessGroup = 0x00000200;
  std::string command = "Wait-Process -Id " + std::to_string(pid) +
                        " -ErrorAction SilentlyContinue; Start-Process -FilePath '" + doubledQuotes(program) + "'";
  if (!args.empty()) {
    // One text, not a list: Windows PowerShell joins a list's items with blanks and quotes none.
    std::string line;
    for (const auto& arg : args) {
      if (!line.empty()) line += ' ';
      appendWindowsArgument<char>(line, arg);
    }
    command += " -ArgumentList '" + doubledQuotes(line) + "'";
  }
  return RelaunchCommand{"powershell",
                         {"-NoProfile", "-WindowStyle", "Hidden", "-Command", std::move(command)},
                         kCreateNoWindow | kCreateNewProcessGroup,
                         true};
}

}  // namespace quorvane
