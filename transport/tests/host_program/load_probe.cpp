// Loads the library named on the command line and reports every change the
// load made to the process: descriptors opened, threads started, signal
// handlers replaced. Prints nothing and exits 0 when there is none.
#include <dirent.h>
#include <dlfcn.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <vector>

namespace {

struct Snapshot {
  std::set<int> fds;
  int threads = 0;
  std::vector<struct sigaction> handlers;
};

std::set<int> open_fds() {
  std::set<int> fds;
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return fds;
  const int own = dirfd(dir);
  while (dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    const int fd = std::atoi(entry->d_name);
    if (fd != own) fds.insert(fd);
  }
  closedir(dir);
  return fds;
}

int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

Snapshot take() {
  Snapshot snapshot;
  snapshot.fds = open_fds();
  snapshot.threads = thread_count();
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction action {};
    sigaction(signal, nullptr, &action);
    snapshot.handlers.push_back(action);
  }
  return snapshot;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s LIBRARY\n", argv[0]);
    return 2;
  }
  const Snapshot before = take();
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    std::printf("cannot load %s: %s\n", argv[1], dlerror());
    return 2;
  }
  const Snapshot after = take();
  int changes = 0;
  for (int fd : after.fds) {
    if (before.fds.count(fd) == 0) {
      std::printf("descriptor %d opened\n", fd);
      ++changes;
    }
  }
  if (after.threads != before.threads) {
    std::printf("threads: %d before, %d after\n", before.threads, after.threads);
    ++changes;
  }
  for (std::size_t i = 0; i < after.handlers.size(); ++i) {
    if (after.handlers[i].sa_handler != before.handlers[i].sa_handler) {
      std::printf("signal %zu: handler replaced\n", i + 1);
      ++changes;
    }
  }
  return changes == 0 ? 0 : 1;
}
