#include "support/two_hosts.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "support/child_process.h"

namespace cvt_multiprocess {
namespace {

constexpr std::chrono::seconds kCommandLimit(10);
constexpr const char* kStemPrefix = "cvt-mp-";
const char* const kLink[2] = {"cvt-veth0", "cvt-veth1"};

// The test's PATH may leave out the system directories where ip lives.
std::string find_ip() {
  for (const char* path : {"/usr/sbin/ip", "/sbin/ip", "/usr/bin/ip", "/bin/ip"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

}  // namespace

TwoHosts::TwoHosts() {
  if (::geteuid() != 0) {
    problem_ = "creating network namespaces needs root";
    return;
  }
  ip_program_ = find_ip();
  if (ip_program_.empty()) {
    problem_ = "no ip command (iproute2) on this machine";
    return;
  }
  remove_hosts_of_dead_runs();
  // Unique per process and per object, so parallel runs never share a host.
  static std::atomic<int> counter{0};
  const std::string stem = kStemPrefix + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  for (int i = 0; i < 2; ++i) {
    names_[i] = stem + (i == 0 ? "-a" : "-b");
    if (!ip({"netns", "add", names_[i]})) return;
    created_[i] = true;
  }
  // Made inside the first namespace with its peer end placed straight into
  // the second, so the link never appears among this machine's interfaces.
  if (!ip({"-n", names_[0], "link", "add", kLink[0], "type", "veth", "peer", "name", kLink[1], "netns", names_[1]})) {
    return;
  }
  for (int i = 0; i < 2; ++i) {
    if (!ip({"-n", names_[i], "addr", "add", std::string(kAddress[i]) + "/24", "dev", kLink[i]}) ||
        !ip({"-n", names_[i], "link", "set", "lo", "up"}) || !ip({"-n", names_[i], "link", "set", kLink[i], "up"})) {
      return;
    }
  }
}

TwoHosts::~TwoHosts() {
  // Removing a namespace takes its end of the link, and with it the other end.
  for (int i = 1; i >= 0; --i) {
    if (created_[i]) ip({"netns", "del", names_[i]});
  }
}

void TwoHosts::remove_hosts_of_dead_runs() {
  // A run killed from outside (a test time limit, say) could not remove its
  // namespaces; the name says which process made them.
  static std::once_flag once;
  std::call_once(once, [this] {
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir("/run/netns"), ::closedir);
    if (!directory) return;
    std::vector<std::string> stale;
    const std::size_t prefix = std::strlen(kStemPrefix);
    while (dirent* entry = ::readdir(directory.get())) {
      if (std::strncmp(entry->d_name, kStemPrefix, prefix) != 0) continue;
      char* end = nullptr;
      long pid = std::strtol(entry->d_name + prefix, &end, 10);
      if (end == entry->d_name + prefix || *end != '-' || pid <= 0) continue;
      if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH) stale.emplace_back(entry->d_name);
    }
    for (const std::string& name : stale) {
      cvt_test::run_to_end({ip_program_, "netns", "del", name}, cvt_test::inherited_environment(), kCommandLimit);
    }
  });
}

bool TwoHosts::ip(const std::vector<std::string>& arguments) {
  std::vector<std::string> argv{ip_program_};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  const cvt_test::RunResult run = cvt_test::run_to_end(argv, cvt_test::inherited_environment(), kCommandLimit);
  if (run.end.exited_with(0)) return true;
  if (problem_.empty()) {
    problem_ = "ip";
    for (const std::string& argument : arguments) problem_ += " " + argument;
    problem_ += ": " + (run.started ? run.end.describe() : run.error) + ": " + run.out + run.err;
  }
  return false;
}

std::vector<std::string> TwoHosts::on_host(int i, const std::vector<std::string>& argv) const {
  std::vector<std::string> wrapped{ip_program_, "netns", "exec", names_[i]};
  wrapped.insert(wrapped.end(), argv.begin(), argv.end());
  return wrapped;
}

}  // namespace cvt_multiprocess
