#include "support/captured_stderr.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>

namespace quorvane::testing {

CapturedStderr::CapturedStderr() : saved_(::dup(STDERR_FILENO)) {
  if (!saved_.ok()) throw std::runtime_error("CapturedStderr: dup failed");
  UniqueFd file(::open((dir_ / "stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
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
