// Polls a condition until it holds or a time limit passes; tests assert on the answer, so that a
// wait that never ends fails loudly instead of hanging.
#pragma once

#include <chrono>
#include <thread>

namespace quorvane::testing {

template <class F>
[[nodiscard]] bool eventually(F done, std::chrono::milliseconds limit = std::chrono::seconds(15)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

}  // namespace quorvane::testing
