// A program that uses the library, then dies of a memory fault: how it dies
// is the host program's business, whatever the fabric loaded meanwhile.
//
//   cvt_crashing_program [--own-handler]
//
// Prints "fabric loaded" once a connected pair has made the library load the
// fabric, then writes to a page it may not write. With --own-handler it first
// puts a SIGSEGV handler of its own in place, which prints "own handler" and
// exits 42.
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "support/loopback_pair.h"

namespace {

constexpr int kOwnHandlerExit = 42;

void own_handler(int) {
  static const char kLine[] = "own handler\n";
  ssize_t ignored = ::write(STDOUT_FILENO, kLine, sizeof kLine - 1);
  (void)ignored;
  ::_exit(kOwnHandlerExit);
}

bool fabric_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find("libfabric") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  const bool own = argc > 1 && std::strcmp(argv[1], "--own-handler") == 0;
  if (own) {
    struct sigaction action {};
    action.sa_handler = own_handler;
    sigemptyset(&action.sa_mask);
    if (sigaction(SIGSEGV, &action, nullptr) != 0) return 2;
  }
  cvt_test::Pair pair = cvt_test::make_pair();
  if (!pair.server || !pair.client) {
    std::fprintf(stderr, "no connected pair\n");
    return 3;
  }
  std::printf("fabric %s\n", fabric_mapped() ? "loaded" : "not loaded");
  std::fflush(stdout);
  // A real fault rather than raise(): an access the kernel refuses.
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return 4;
  *static_cast<volatile int*>(page) = 1;
  return 5;
}
