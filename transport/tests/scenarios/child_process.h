// Runs a program as a child process with a chosen environment, collecting
// its standard output and standard error apart, under a hard time limit.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace cvt_scenarios {

// Owns one file descriptor and closes it on every way out.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = other.release();
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

struct ProcessResult {
  bool started = false;    // false when fork or the pipes failed
  bool timed_out = false;  // the limit passed and the process group was killed
  bool exited = false;     // ended through exit(); otherwise by a signal
  int exit_status = -1;
  int signal = 0;
  std::string out;
  std::string err;
  std::string error;  // why the run did not start, if it did not
};

// Runs argv[0] with exactly the given environment ("NAME=VALUE" entries) and
// standard input from /dev/null. The child leads its own process group, so a
// run that outlives `limit` is ended together with anything it started.
ProcessResult run_process(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                          std::chrono::milliseconds limit);

// "exit status N", "signal N" or "killed after the time limit", for messages.
std::string describe_end(const ProcessResult& result);

}  // namespace cvt_scenarios
