// Prints the descriptors this program holds, which right after exec are the
// ones it inherited: one "FD TARGET" line each, TARGET being what
// /proc/self/fd/FD links to ("socket:[1234]", "pipe:[99]", ...), so that
// the parent can tell its own descriptors from ones that merely share a number.
#include <cstdio>

#include "support/open_fds.h"

int main() {
  const cvt_test::Descriptors held = cvt_test::open_descriptors();
  // Standard output at least is open, so an empty list means there was none.
  if (held.empty()) {
    std::fprintf(stderr, "cvt_inherited_fds: cannot list /proc/self/fd\n");
    return 1;
  }
  for (const auto& [fd, target] : held) std::printf("%d %s\n", fd, target.c_str());
  return 0;
}
