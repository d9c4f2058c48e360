// For loops that spin on memory another thread or a peer writes. Header-only
// and self-contained, so the tests and the benchmark use it too.
#pragma once

namespace corvane {
namespace transport {

// Tells the core this thread spins, so a sibling hyperthread gets on.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace transport
}  // namespace corvane
