#include "multiprocess/spawned_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <string_view>
#include <thread>

extern char** environ;

namespace cvt_multiprocess {

using Clock = std::chrono::steady_clock;

OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void OwnedFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::string ProcessEnd::describe() const {
  if (hit_limit) return "still running at its time limit, killed";
  if (exited) return "exit status " + std::to_string(code);
  return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

namespace {

// posix_spawn's attributes and file actions, released on every way out.
struct SpawnSetUp {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSetUp() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSetUp() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSetUp(const SpawnSetUp&) = delete;
  SpawnSetUp& operator=(const SpawnSetUp&) = delete;
};

int poll_ms(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

ProcessEnd decode(int status) {
  ProcessEnd end;
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

}  // namespace

SpawnedProcess::SpawnedProcess(const std::vector<std::string>& argv, bool merge_stderr,
                               const std::vector<std::string>& environment) {
  int pipe_ends[2];
  if (argv.empty() || ::pipe2(pipe_ends, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  output_ = OwnedFd(pipe_ends[0]);
  OwnedFd write_end(pipe_ends[1]);

  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  SpawnSetUp set_up;
  // dup2 clears close-on-exec on the copies only; the pipe's own ends close at exec.
  posix_spawn_file_actions_addopen(&set_up.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&set_up.actions, write_end.get(), 1);
  if (merge_stderr) posix_spawn_file_actions_adddup2(&set_up.actions, write_end.get(), 2);
  // This process's variables, less those the caller replaces, then the caller's.
  std::vector<char*> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view held(*variable);
    const bool replaced = std::any_of(environment.begin(), environment.end(), [held](const std::string& entry) {
      const std::size_t equals = entry.find('=');
      return equals != std::string::npos && held.substr(0, equals + 1) == std::string_view(entry).substr(0, equals + 1);
    });
    if (!replaced) variables.push_back(*variable);
  }
  for (const std::string& entry : environment) variables.push_back(const_cast<char*>(entry.c_str()));
  variables.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &set_up.actions, &set_up.attributes, args.data(), variables.data());
  if (rc != 0) {
    error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
    output_.reset();
    return;
  }
  pid_ = pid;
}

SpawnedProcess::~SpawnedProcess() {
  if (pid_ > 0 && !reaped_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
  }
}

void SpawnedProcess::kill() {
  // An unreaped child keeps its pid, so this cannot reach another process.
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGKILL);
}

ProcessEnd SpawnedProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return end_;
  const Clock::time_point until = Clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    if (got == pid_) {
      end_ = decode(status);
      break;
    }
    if (got < 0 && errno != EINTR) break;  // not our child after all: nothing to reap
    if (Clock::now() >= until) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      end_ = decode(status);
      end_.hit_limit = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reaped_ = true;
  return end_;
}

bool SpawnedProcess::fill(Clock::time_point until) {
  if (!output_) return false;
  pollfd poll_fd{output_.get(), POLLIN, 0};
  int ready = ::poll(&poll_fd, 1, poll_ms(until));
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char chunk[4096];
  ssize_t got = ::read(output_.get(), chunk, sizeof chunk);
  if (got < 0 && errno == EINTR) return true;
  if (got <= 0) {
    output_.reset();
    return false;
  }
  buffered_.append(chunk, static_cast<std::size_t>(got));
  return true;
}

std::optional<std::string> SpawnedProcess::read_line(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  for (;;) {
    std::size_t newline = buffered_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffered_.substr(0, newline);
      buffered_.erase(0, newline + 1);
      return line;
    }
    if (!fill(until)) return std::nullopt;
  }
}

std::string SpawnedProcess::read_rest(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (fill(until)) {
  }
  std::string rest;
  rest.swap(buffered_);
  return rest;
}

ProcessEnd run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::string* output) {
  SpawnedProcess process(argv, true);
  if (!process.started()) {
    if (output != nullptr) *output = process.error();
    ProcessEnd end;
    end.code = 127;
    end.exited = true;
    return end;
  }
  std::string text = process.read_rest(limit);
  if (output != nullptr) *output = text;
  return process.wait(limit);
}

}  // namespace cvt_multiprocess
