#include "perf_polling.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace cvt_perf {

bool caller_progress() {
  static const bool caller = [] {
    const char* mode = std::getenv("CVT_PROGRESS");
    return mode != nullptr && std::strcmp(mode, "caller") == 0;
  }();
  return caller;
}

bool wait_for(Connection& c, volatile std::uint8_t* byte, std::uint8_t value, std::chrono::milliseconds limit,
              const std::function<bool()>& alive) {
  const bool drive = caller_progress();
  const auto started = std::chrono::steady_clock::now();
  auto ask_at = started + std::chrono::seconds(1);
  for (unsigned polls = 1; *byte != value; ++polls) {
    if (drive) c.progress();
    if (polls % 64 != 0) {
      if (!drive) cpu_relax();
      continue;
    }
    std::this_thread::yield();
    // Reading the clock costs more than a poll; a late answer costs nothing.
    if (polls % 4096 != 0) continue;
    const auto now = std::chrono::steady_clock::now();
    if (now - started > limit) {
      std::fprintf(stderr, "cvt_perf: the peer's write did not land within %lld ms\n",
                   static_cast<long long>(limit.count()));
      return false;
    }
    if (alive && now > ask_at) {
      if (!alive()) {
        std::fprintf(stderr, "cvt_perf: the peer has gone\n");
        return false;
      }
      ask_at = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    }
  }
  return true;
}

ProgressPump::ProgressPump(Connection& c)
    : thread_([this, &c] {
        while (!stop_.load(std::memory_order_relaxed)) {
          if (c.progress() == 0) std::this_thread::yield();
        }
      }) {}

ProgressPump::~ProgressPump() {
  stop_.store(true, std::memory_order_relaxed);
  thread_.join();
}

bool wait_idly(const std::uint8_t* byte, std::uint8_t value, std::chrono::milliseconds limit) {
  const auto give_up = std::chrono::steady_clock::now() + limit;
  while (__atomic_load_n(byte, __ATOMIC_ACQUIRE) != value) {
    if (std::chrono::steady_clock::now() >= give_up) {
      std::fprintf(stderr, "cvt_perf: the peer's transfers did not end within %lld ms\n",
                   static_cast<long long>(limit.count()));
      return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return true;
}

}  // namespace cvt_perf
