#include "support/captured_stderr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace quorvane::testing {

namespace {
// The C runtime's descriptors on Windows: a wide name, and _O_NOINHERIT for close-on-exec.
int openForWriting(const std::filesystem::path& path) {
#ifdef _WIN32
  return ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
#else
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
#endif
}
}  // namespace

CapturedStderr::CapturedStderr() : saved_(::dup(STDERR_FILENO)) {
  if (!saved_.ok()) throw std::runtime_error("CapturedStderr: dup failed");
  UniqueFd file(openForWriting(dir_ / "stderr"));
  std::fflush(stderr);
  if (!file.ok() || ::dup2(file.get(), STDERR_FILENO) < 0) {
    throw std::runtime_error("CapturedStderr: cannot redirect standard error");
  }
}

CapturedStderr::~CapturedStderr() {
  std::string captured = text();
  (void)::dup2(saved_.get(), STDERR_FILENO);
  std::fwrite(captured.data(), 1, captured.size(), stderr);
  std::fflush(stderr);
}

std::string CapturedStderr::text() const {
  std::fflush(stderr);
  return readFile(dir_ / "stderr");
}

}  // namespace quorvane::testing
