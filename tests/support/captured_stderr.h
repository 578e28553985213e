// Standard error sent to a file while the object lives, so that a test can read the log lines the
// code under test wrote. What other threads write meanwhile lands there too; what was captured is
// written back to the real standard error at the end, so that a failing test still shows it.
#pragma once

#include <string>

#include "base/fd.h"
#include "support/temp_dir.h"

namespace quorvane::testing {

class CapturedStderr {
 public:
  // Throws when standard error cannot be redirected.
  CapturedStderr();
  ~CapturedStderr();
  CapturedStderr(const CapturedStderr&) = delete;
  CapturedStderr& operator=(const CapturedStderr&) = delete;

  // Everything written to standard error since the capture began.
  [[nodiscard]] std::string text() const;

 private:
  TempDir dir_;
  UniqueFd saved_;  // the real standard error
};

}  // namespace quorvane::testing
