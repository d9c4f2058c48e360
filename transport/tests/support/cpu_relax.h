// For loops that spin on memory a peer writes.
#pragma once

namespace cvt_test {

// Tells the core this thread spins, so a sibling hyperthread gets on.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace cvt_test
