// without_keyring PROGRAM [ARGS...]: runs PROGRAM where the kernel refuses its key retention
// service, as the default seccomp profile of container engines does: add_key, request_key and
// keyctl fail with EPERM. The command line's test shows through it what a login does where no
// credential store takes the session.
#include <errno.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

// Exits 125 (the status env(1) and container engines use for "could not run it") when the
// filter cannot be installed: the test then says so and skips, rather than run the program with
// the keyring open.
constexpr int kCannotRun = 125;

bool refuseKeyring() {
  constexpr unsigned kArch = AUDIT_ARCH_X86_64;
  sock_filter program[] = {
      // A call of another architecture's table could name these calls by other numbers: refused.
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_KILL_PROCESS),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_add_key, 3, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_request_key, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_keyctl, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog filter{static_cast<unsigned short>(sizeof program / sizeof program[0]), program};
  if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return false;
  return prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) == 0;
}

}  // namespace

int main(int argc, char** argv) {
#if !defined(__x86_64__)
  std::fprintf(stderr, "without_keyring: only built for x86-64\n");
  return kCannotRun;
#endif
  if (argc < 2) {
    std::fprintf(stderr, "usage: without_keyring PROGRAM [ARGS...]\n");
    return 2;
  }
  if (!refuseKeyring()) {
    std::fprintf(stderr, "without_keyring: seccomp refused: %s\n", std::strerror(errno));
    return kCannotRun;
  }
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "without_keyring: %s: %s\n", argv[1], std::strerror(errno));
  return kCannotRun;
}
