/*
 * Starts a program with its three standard streams on pipes, then feeds and drains them from a
 * single poll loop, so that a full pipe in one direction does not hold up the others. The loop
 * ends when both outputs are closed, poll fails or the limit passes; after that the child is
 * reaped and its exit status read. Pipe ends are closed as soon as they have served, because a
 * write end left open hides the end of file from the reader.
 */
#include "support/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace quorvane::testing {

namespace {

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() {
    // Close-on-exec keeps these descriptors out of the child; the dup2 copies at 0, 1 and 2 do not
    // carry the flag and stay open there.
    if (::pipe2(fds, O_CLOEXEC) != 0) fds[0] = fds[1] = -1;
  }
  ~Pipe() {
    closeEnd(0);
    closeEnd(1);
  }
  void closeEnd(int end) {
    if (fds[end] >= 0) ::close(fds[end]);
    fds[end] = -1;
  }
};

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds limit) {
  // A program that exits without reading all its input must fail the write, not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  ProcessResult result;
  Pipe in, out, err;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in.fds[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out.fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err.fds[1], 2);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int spawned = ::posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    result.err = "cannot start " + argv[0];
    return result;
  }
  // The child has its own copies by now. With the write ends of out and err still open here, the
  // reads below would never see end of file.
  in.closeEnd(0);
  out.closeEnd(1);
  err.closeEnd(1);
  // A program that does not read its input must not block the test on a full pipe.
  ::fcntl(in.fds[1], F_SETFL, O_NONBLOCK);
  size_t written = 0;
  if (input.empty()) in.closeEnd(1);

  const auto deadline = std::chrono::steady_clock::now() + limit;
  char buf[65536];
  while (out.fds[0] >= 0 || err.fds[0] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      ::kill(pid, SIGKILL);
      break;
    }
    // poll ignores a negative descriptor and reports no events for it, so closed streams can keep
    // their fixed places in the array.
    pollfd fds[3] = {{out.fds[0], POLLIN, 0}, {err.fds[0], POLLIN, 0}, {in.fds[1], POLLOUT, 0}};
    if (::poll(fds, 3, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      Pipe& p = i == 0 ? out : err;
      ssize_t n = ::read(p.fds[0], buf, sizeof buf);
      if (n > 0)
        (i == 0 ? result.out : result.err).append(buf, static_cast<size_t>(n));
      else if (n == 0 || errno != EINTR)
        p.closeEnd(0);
    }
    if (fds[2].revents != 0) {
      // A write may take only part of the input: 65536 of 100000 bytes leaves 34464 for later
      // rounds, starting at `written`.
      ssize_t n = ::write(in.fds[1], input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<size_t>(n);
      if (n < 0 && errno != EAGAIN && errno != EINTR) in.closeEnd(1);
      if (written == input.size()) in.closeEnd(1);
    }
  }
  // Closed before waiting, so that a child still reading its input sees the end of it and can
  // exit.
  in.closeEnd(1);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  return result;
}

}  // namespace quorvane::testing
