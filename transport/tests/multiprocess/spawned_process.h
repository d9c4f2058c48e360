// Child processes owned by a test: however a test leaves, a child it started
// is killed and reaped, and every wait on one has a hard limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace cvt_multiprocess {

class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct ProcessEnd {
  bool exited = false;  // through exit(); otherwise a signal ended it
  int code = -1;
  int signal = 0;
  bool hit_limit = false;  // still running at the limit, so it was killed
  bool exited_with(int expected) const { return exited && !hit_limit && code == expected; }
  std::string describe() const;
};

class SpawnedProcess {
 public:
  // Runs argv (argv[0] is looked up in PATH when it has no slash) with this
  // process's environment and standard input from /dev/null. Its standard
  // output, and its standard error too with merge_stderr, goes to a pipe
  // this object reads; otherwise standard error is shared with this process.
  // Each "NAME=value" of environment is set for the child in place of what
  // this process holds under NAME ("NAME=" leaves it set but empty).
  // cvt_peer asks to die with the thread that started it, so start peers
  // from a thread that outlives them.
  explicit SpawnedProcess(const std::vector<std::string>& argv, bool merge_stderr = false,
                          const std::vector<std::string>& environment = {});
  ~SpawnedProcess();
  SpawnedProcess(const SpawnedProcess&) = delete;
  SpawnedProcess& operator=(const SpawnedProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id; valid until it is reaped.
  pid_t pid() const { return pid_; }
  const std::string& error() const { return error_; }

  // The next line of output without its newline; nullopt at the end of the
  // output or when the limit passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // All further output until the child closes it, or what came within limit.
  std::string read_rest(std::chrono::milliseconds limit);

  // Sends SIGKILL. Another thread may call this while the owner is busy
  // elsewhere, but not while the owner waits on or destroys this object.
  void kill();
  // Reaps the child, killing it first if it is still running at the limit.
  ProcessEnd wait(std::chrono::milliseconds limit);

 private:
  // Reads what is available within limit into buffered_; false at end of output or at the limit.
  bool fill(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ProcessEnd end_;
  OwnedFd output_;
  std::string buffered_;
  std::string error_;
};

// Runs a command to its end (killed at limit), returning its end and all it printed.
ProcessEnd run_command(const std::vector<std::string>& argv, std::chrono::milliseconds limit, std::string* output);

}  // namespace cvt_multiprocess
