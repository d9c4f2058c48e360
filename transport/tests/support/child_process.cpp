#include "support/child_process.h"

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
#include <utility>

extern char** environ;

namespace cvt_test {

using Clock = std::chrono::steady_clock;

std::string ProcessEnd::describe() const {
  if (hit_limit) return "still running at its time limit, killed";
  if (exited) return "exit status " + std::to_string(code);
  return "signal " + std::to_string(signal) + " (" + strsignal(signal) + ")";
}

std::vector<std::string> inherited_environment(const std::vector<std::string>& overrides) {
  std::vector<std::string> variables;
  for (char** variable = environ; *variable != nullptr; ++variable) {
    const std::string_view held(*variable);
    const bool replaced = std::any_of(overrides.begin(), overrides.end(), [held](const std::string& entry) {
      const std::size_t equals = entry.find('=');
      return equals != std::string::npos && held.substr(0, equals + 1) == std::string_view(entry).substr(0, equals + 1);
    });
    if (!replaced) variables.emplace_back(held);
  }
  variables.insert(variables.end(), overrides.begin(), overrides.end());
  return variables;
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

// The null-terminated array exec wants; valid while strings is.
std::vector<char*> pointers_to(const std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (const std::string& text : strings) pointers.push_back(const_cast<char*>(text.c_str()));
  pointers.push_back(nullptr);
  return pointers;
}

bool make_pipe(UniqueFd& read_end, UniqueFd& write_end) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return false;
  read_end = UniqueFd(ends[0]);
  write_end = UniqueFd(ends[1]);
  return true;
}

int poll_ms(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return static_cast<int>(std::clamp<decltype(left)>(left, 0, INT_MAX));
}

enum class ChildState {
  kRunning,
  kEnded,  // a zombie still, so its pid and its group cannot be reused
  kGone,   // reaped elsewhere: its pid may already name another process
};

ChildState state_of(pid_t pid) {
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    return errno == EINTR ? ChildState::kRunning : ChildState::kGone;
  }
  return info.si_pid == pid ? ChildState::kEnded : ChildState::kRunning;
}

ProcessEnd reap(pid_t pid) {
  ProcessEnd end;
  int status = 0;
  pid_t got = -1;
  while ((got = ::waitpid(pid, &status, 0)) < 0 && errno == EINTR) {
  }
  if (got != pid) return end;
  end.exited = WIFEXITED(status);
  end.code = end.exited ? WEXITSTATUS(status) : -1;
  end.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return end;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           bool merge_stderr)
    : ChildProcess(argv, environment, merge_stderr ? Stderr::kMerged : Stderr::kShared) {}

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                           Stderr to) {
  if (argv.empty()) {
    error_ = "no program given";
    return;
  }
  UniqueFd output_write;
  UniqueFd errors_write;
  if (!make_pipe(output_.fd, output_write) || (to == Stderr::kApart && !make_pipe(errors_.fd, errors_write))) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    output_.fd.reset();
    return;
  }

  std::vector<char*> args = pointers_to(argv);
  std::vector<char*> variables = pointers_to(environment);
  SpawnSetUp set_up;
  // dup2 clears close-on-exec on the copies only; the pipes' own ends close at exec.
  posix_spawn_file_actions_addopen(&set_up.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&set_up.actions, output_write.get(), STDOUT_FILENO);
  if (to == Stderr::kMerged) posix_spawn_file_actions_adddup2(&set_up.actions, output_write.get(), STDERR_FILENO);
  if (to == Stderr::kApart) posix_spawn_file_actions_adddup2(&set_up.actions, errors_write.get(), STDERR_FILENO);
  // posix_spawn returns only once the child has run exec, by when it leads
  // its group: no kill aimed at the group can go astray before then.
  posix_spawnattr_setflags(&set_up.attributes, static_cast<short>(POSIX_SPAWN_SETPGROUP));
  posix_spawnattr_setpgroup(&set_up.attributes, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, args[0], &set_up.actions, &set_up.attributes, args.data(), variables.data());
  if (rc != 0) {
    error_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
    output_.fd.reset();
    errors_.fd.reset();
    return;
  }
  pid_ = pid;
}

ChildProcess::~ChildProcess() { wait(std::chrono::milliseconds(0)); }

void ChildProcess::kill() {
  if (pid_ > 0 && !reaped_) ::kill(-pid_, SIGKILL);
}

ProcessEnd ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0 || reaped_) return end_;
  const Clock::time_point until = Clock::now() + limit;
  ChildState state = state_of(pid_);
  while (state == ChildState::kRunning && Clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    state = state_of(pid_);
  }
  reaped_ = true;
  if (state == ChildState::kGone) return end_;
  // Whatever the child started goes with it, while its unreaped pid keeps
  // the group ours.
  ::kill(-pid_, SIGKILL);
  end_ = reap(pid_);
  end_.hit_limit = state == ChildState::kRunning;
  return end_;
}

bool ChildProcess::fill(Clock::time_point until) {
  pollfd polls[2];
  Stream* polled[2];
  nfds_t count = 0;
  for (Stream* stream : {&output_, &errors_}) {
    if (!stream->fd) continue;
    polls[count] = {stream->fd.get(), POLLIN, 0};
    polled[count++] = stream;
  }
  // Checked before polling, so that a child that never stops writing cannot
  // keep a reader past its limit.
  const int timeout = poll_ms(until);
  if (count == 0 || timeout == 0) return false;
  const int ready = ::poll(polls, count, timeout);
  if (ready < 0 && errno == EINTR) return true;
  if (ready <= 0) return false;
  char chunk[65536];
  for (nfds_t i = 0; i < count; ++i) {
    if (polls[i].revents == 0) continue;
    const ssize_t got = ::read(polls[i].fd, chunk, sizeof chunk);
    if (got > 0) {
      polled[i]->text.append(chunk, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      polled[i]->fd.reset();
    }
  }
  return true;
}

std::optional<std::string> ChildProcess::read_line(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  for (;;) {
    const std::size_t newline = output_.text.find('\n');
    if (newline != std::string::npos) {
      std::string line = output_.text.substr(0, newline);
      output_.text.erase(0, newline + 1);
      return line;
    }
    if (!fill(until)) return std::nullopt;
  }
}

std::string ChildProcess::read_rest(std::chrono::milliseconds limit) {
  const Clock::time_point until = Clock::now() + limit;
  while (fill(until)) {
  }
  std::string rest;
  rest.swap(output_.text);
  return rest;
}

RunResult run_to_end(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                     std::chrono::milliseconds limit) {
  RunResult result;
  const Clock::time_point until = Clock::now() + limit;
  ChildProcess child(argv, environment, ChildProcess::Stderr::kApart);
  if (!child.started()) {
    result.error = child.error();
    return result;
  }
  result.started = true;
  while (child.fill(until)) {
  }
  const bool all_read = !child.output_.fd && !child.errors_.fd;
  if (!all_read) {
    child.kill();
    const Clock::time_point grace = Clock::now() + std::chrono::seconds(5);
    while (child.fill(grace)) {
    }
  }
  // A child that closed its streams early must still end within the limit.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
  result.end = child.wait(all_read ? left : std::chrono::milliseconds(0));
  result.end.hit_limit = result.end.hit_limit || !all_read;
  result.out = std::move(child.output_.text);
  result.err = std::move(child.errors_.text);
  return result;
}

std::optional<std::string> TranscribedChild::await_line(const std::string& prefix, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    std::optional<std::string> line = process->read_line(left);
    if (!line) return std::nullopt;
    transcript += *line + "\n";
    if (line->compare(0, prefix.size(), prefix) == 0) return line->substr(prefix.size());
  }
}

ProcessEnd TranscribedChild::finish(std::chrono::milliseconds limit) {
  transcript += process->read_rest(limit);
  return process->wait(limit);
}

}  // namespace cvt_test
