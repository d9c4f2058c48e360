#include "child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <thread>

namespace cvt_scenarios {

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

using Clock = std::chrono::steady_clock;

// Killing the group, not just the child, also ends anything the child
// started; the group cannot be reused while its leader is unreaped.
class ChildGroup {
 public:
  explicit ChildGroup(pid_t pid) : pid_(pid) {}
  ~ChildGroup() {
    if (pid_ > 0) {
      kill_group();
      reap();
    }
  }
  ChildGroup(const ChildGroup&) = delete;
  ChildGroup& operator=(const ChildGroup&) = delete;

  void kill_group() const { ::kill(-pid_, SIGKILL); }

  // True once the child has ended; it stays a zombie until reap().
  bool ended() const {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) return errno != EINTR;
    return info.si_pid == pid_;
  }

  int reap() {
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    return status;
  }

 private:
  pid_t pid_;
};

int poll_ms(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

struct Capture {
  UniqueFd fd;
  std::string* text;
};

// Reads both pipes until each reaches end of file; false if `until` passes first.
bool drain(Capture (&captures)[2], Clock::time_point until) {
  char buffer[65536];
  for (;;) {
    pollfd polls[2];
    nfds_t count = 0;
    Capture* polled[2];
    for (Capture& capture : captures) {
      if (!capture.fd) continue;
      polls[count] = {capture.fd.get(), POLLIN, 0};
      polled[count++] = &capture;
    }
    if (count == 0) return true;
    int timeout = poll_ms(until);
    if (timeout == 0) return false;
    int ready = ::poll(polls, count, timeout);
    if (ready < 0 && errno != EINTR) return false;
    for (nfds_t i = 0; ready > 0 && i < count; ++i) {
      if (polls[i].revents == 0) continue;
      ssize_t got = ::read(polls[i].fd, buffer, sizeof buffer);
      if (got > 0) {
        polled[i]->text->append(buffer, static_cast<std::size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        polled[i]->fd.reset();
      }
    }
  }
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return false;
  read_end = UniqueFd(fds[0]);
  write_end = UniqueFd(fds[1]);
  return true;
}

}  // namespace

ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::chrono::milliseconds limit) {
  ProcessResult result;
  if (argv.empty()) {
    result.error = "no program given";
    return result;
  }
  // Everything the child touches between fork and exec is prepared here:
  // after fork it may only make async-signal-safe calls.
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envs;
  for (const std::string& entry : environment) envs.push_back(const_cast<char*>(entry.c_str()));
  envs.push_back(nullptr);

  UniqueFd out_read, out_write, err_read, err_write;
  UniqueFd null_in(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!make_pipe(out_read, out_write) || !make_pipe(err_read, err_write) || !null_in) {
    result.error = std::string("cannot set up the child's streams: ") + std::strerror(errno);
    return result;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    result.error = std::string("fork: ") + std::strerror(errno);
    return result;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    if (::dup2(null_in.get(), STDIN_FILENO) < 0 || ::dup2(out_write.get(), STDOUT_FILENO) < 0 ||
        ::dup2(err_write.get(), STDERR_FILENO) < 0) {
      ::_exit(126);
    }
    ::execve(args[0], args.data(), envs.data());
    static const char kMessage[] = "scenario runner: cannot execute the program\n";
    ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    static_cast<void>(ignored);
    ::_exit(127);
  }

  ChildGroup child(pid);
  // Also set from this side, so a kill can never reach the wrong group
  // before the child has got round to it.
  ::setpgid(pid, pid);
  result.started = true;
  out_write.reset();
  err_write.reset();
  null_in.reset();

  const Clock::time_point deadline = Clock::now() + limit;
  Capture captures[2] = {{std::move(out_read), &result.out}, {std::move(err_read), &result.err}};
  bool finished = drain(captures, deadline);
  // A child that closed its streams early must still end within the limit.
  while (finished && !child.ended()) {
    if (Clock::now() >= deadline) {
      finished = false;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (!finished) {
    result.timed_out = true;
    child.kill_group();
    // Keep what it wrote before it was killed; that is what explains a hang.
    drain(captures, Clock::now() + std::chrono::seconds(5));
  }
  child.kill_group();
  int status = child.reap();
  if (WIFEXITED(status)) {
    result.exited = true;
    result.exit_status = WEXITSTATUS(status);
  } else if (WIFSIGNALED(status)) {
    result.signal = WTERMSIG(status);
  }
  return result;
}

std::string describe_end(const ProcessResult& result) {
  if (!result.started) return "not started (" + result.error + ")";
  if (result.timed_out) return "killed after the time limit";
  if (result.exited) return "exit status " + std::to_string(result.exit_status);
  return "signal " + std::to_string(result.signal) + " (" + strsignal(result.signal) + ")";
}

}  // namespace cvt_scenarios
