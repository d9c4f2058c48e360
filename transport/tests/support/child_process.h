// Child processes owned by a test: however a test leaves, a child it started
// is killed and reaped, and every wait on one has a hard limit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/unique_fd.h"

namespace cvt_test {

struct ProcessEnd {
  bool exited = false;  // through exit(); otherwise a signal ended it
  int code = -1;
  int signal = 0;
  bool hit_limit = false;  // still running at the limit, so it was killed
  bool exited_with(int expected) const { return exited && !hit_limit && code == expected; }
  std::string describe() const;
};

// This process's environment as "NAME=value" entries, with each override
// in place of what this process holds under its NAME ("NAME=" leaves the
// variable set but empty).
std::vector<std::string> inherited_environment(const std::vector<std::string>& overrides = {});

struct RunResult;

// Runs argv (argv[0] is looked up in PATH when it has no slash) with exactly
// the given environment and standard input from /dev/null. Its standard
// output, and its standard error too with merge_stderr, goes to a pipe this
// object reads; otherwise standard error is shared with this process, so
// that sanitizer reports from the child reach the test's log.
//
// The child leads a process group of its own: a kill reaches whatever it
// started, and the group cannot be reused while the child is unreaped.
// cvt_peer asks to die with the thread that started it, so start peers from
// a thread that outlives them.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
               bool merge_stderr = false);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  bool started() const { return pid_ > 0; }
  // The child's process id; valid until it is reaped.
  pid_t pid() const { return pid_; }
  // Why the child did not start.
  const std::string& error() const { return error_; }

  // The next line of output without its newline; nullopt at the end of the
  // output or when the limit passes first.
  std::optional<std::string> read_line(std::chrono::milliseconds limit);
  // All further output until the child closes it, or what came within limit.
  std::string read_rest(std::chrono::milliseconds limit);

  // Sends SIGKILL to the child's group. Another thread may call this while
  // the owner is busy elsewhere, but not while the owner waits on or
  // destroys this object.
  void kill();
  // Reaps the child, killing it first if it is still running at the limit.
  // Anything else left in its group is killed as well.
  ProcessEnd wait(std::chrono::milliseconds limit);

 private:
  enum class Stderr { kShared, kMerged, kApart };
  struct Stream {
    UniqueFd fd;
    std::string text;  // read but not yet taken
  };

  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment, Stderr to);
  friend RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                              std::chrono::milliseconds limit);

  // Takes in what the child wrote on any open stream within the time left;
  // false once every stream has ended, or when until passes.
  bool fill(std::chrono::steady_clock::time_point until);

  pid_t pid_ = -1;
  bool reaped_ = false;
  ProcessEnd end_;
  Stream output_;
  Stream errors_;  // open only while standard error comes apart
  std::string error_;
};

// A child whose output a test reads line by line, keeping every line read
// for its failure messages.
struct TranscribedChild {
  TranscribedChild() = default;
  // Starts argv as ChildProcess does.
  TranscribedChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                   bool merge_stderr = false)
      : process(std::make_unique<ChildProcess>(argv, environment, merge_stderr)) {}

  std::unique_ptr<ChildProcess> process;
  std::string transcript;

  // Reads lines until one starts with prefix and returns the rest of it;
  // nullopt when the output ends or the limit passes first.
  std::optional<std::string> await_line(const std::string& prefix, std::chrono::milliseconds limit);
  // Everything further the child prints until it exits, then its end.
  ProcessEnd finish(std::chrono::milliseconds limit);
};

struct RunResult {
  bool started = false;
  std::string error;  // why it did not start
  ProcessEnd end;
  std::string out;
  std::string err;
};

// Runs argv to its end with exactly the given environment, collecting its
// standard output and standard error apart. At the limit its process group
// is killed; what it wrote until then is kept, as that explains a hang.
RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     std::chrono::milliseconds limit);

}  // namespace cvt_test
