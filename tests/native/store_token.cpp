// Test helper: stores a session token in the system credential store exactly as the launcher
// does after a sign-in, so that the smoke test starts the window with a stored session.
//   store-token TOKEN
#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/platform.h"
#include "store/state.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("uso: store-token TOKEN\n", stderr);
    return 2;
  }
  // Only inside the private keyring of tests/keyring/run.sh: run by hand it must never replace
  // the user's own session.
  const char* isolated = std::getenv("QUORVANE_PRIVATE_KEYRING");
  if (isolated == nullptr || std::string(isolated) != "1") {
    std::fputs("store-token: only inside tests/keyring/run.sh (QUORVANE_PRIVATE_KEYRING=1)\n", stderr);
    return 2;
  }
  auto store = quorvane::systemCredentialStore();
  auto written = store->write(quorvane::kCredentialService, quorvane::kCredentialAccount, argv[1]);
  if (!written) {
    std::fprintf(stderr, "store-token: %s\n", written.error().message().c_str());
    return 1;
  }
  auto back = store->read(quorvane::kCredentialService, quorvane::kCredentialAccount);
  if (!back || !*back || **back != argv[1]) {
    std::fputs("store-token: the stored token does not read back\n", stderr);
    return 1;
  }
  return 0;
}
