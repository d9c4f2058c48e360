#include "perf_notice_taker.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "perf_clock.h"

namespace cvt_perf {
namespace {

using corvane::transport::kMaxNotificationBytes;

// How long one wait lasts before the phase's limit is looked at again.
constexpr std::uint32_t kWaitSliceMs = 1000;

// What the phase's notifications said so far.
class PhaseNotices {
 public:
  PhaseNotices(std::uint8_t phase, const ProbedPool& pool) : phase_(phase), pool_(pool) {}

  // Counts one notification that arrived at `arrived`; true when it ends
  // the phase.
  bool take(const std::uint8_t* bytes, std::uint32_t size, Clock::time_point arrived) {
    BlockNotice notice{};
    if (size != sizeof notice) {
      ++report_.malformed;
      return false;
    }
    std::memcpy(&notice, bytes, sizeof notice);
    if (notice.phase != phase_ || (notice.what != kRequestNotice && notice.what != kPhaseEndNotice)) {
      ++report_.malformed;
      return false;
    }
    if (notice.what == kPhaseEndNotice) {
      end(notice.sequence);
      return true;
    }
    ++report_.taken;
    if (notice.sequence < next_) {
      ++report_.out_of_order;
    } else {
      // The ones skipped over count as missing, whether or not they come
      // later: either way the order is broken.
      report_.missing += notice.sequence - next_;
      next_ = notice.sequence + 1;
    }
    if (notice.timed != 0) {
      latency_us_.push_back(static_cast<double>(steady_ns(arrived) - notice.posted_ns) / 1000);
    }
    probe(notice);
    return false;
  }

  NoticeReport report(std::int32_t failed) const {
    NoticeReport out = report_;
    out.timed = latency_us_.size();
    out.latency_p50_us = percentile(latency_us_, 0.5);
    out.latency_p99_us = percentile(latency_us_, 0.99);
    out.failed = failed;
    return out;
  }

 private:
  void probe(const BlockNotice& notice) {
    if (pool_.base == nullptr || notice.probe_size == 0) return;
    if (notice.probe_size > sizeof notice.probe_bytes || notice.probe_offset > pool_.bytes ||
        pool_.bytes - notice.probe_offset < notice.probe_size) {
      ++report_.malformed;
      return;
    }
    std::uint8_t expected[sizeof notice.probe_bytes];
    std::memcpy(expected, &notice.probe_bytes, sizeof expected);
    for (std::uint32_t i = 0; i < notice.probe_size; ++i) {
      if (pool_.base[notice.probe_offset + i] != expected[i]) {
        ++report_.early;
        return;
      }
    }
  }

  void end(std::uint64_t posted) {
    if (next_ < posted) report_.missing += posted - next_;
    // Notifications of requests the client says it never posted.
    if (next_ > posted) report_.malformed += next_ - posted;
  }

  const std::uint8_t phase_;
  const ProbedPool pool_;
  std::uint64_t next_ = 0;  // the sequence number due next
  NoticeReport report_{};
  std::vector<double> latency_us_;
};

}  // namespace

NoticeReport take_phase_notices(Connection& c, std::uint8_t phase, const ProbedPool& pool,
                                std::chrono::milliseconds limit) {
  PhaseNotices notices(phase, pool);
  std::vector<std::uint8_t> buffer(kMaxNotificationBytes);
  const auto give_up = Clock::now() + limit;
  for (;;) {
    std::uint32_t size = 0;
    const std::int32_t status = c.wait_notification(buffer.data(), kMaxNotificationBytes, &size, kWaitSliceMs);
    // Read first: anything done before it would count in the latency.
    const auto arrived = Clock::now();
    if (status == 0) {
      if (notices.take(buffer.data(), size, arrived)) return notices.report(0);
      continue;
    }
    if (status != -ETIMEDOUT) {
      std::fprintf(stderr, "cvt_perf: waiting for the client's notifications failed: %d\n", status);
      return notices.report(status);
    }
    if (arrived >= give_up) {
      std::fprintf(stderr, "cvt_perf: the client's phase did not end within %lld ms\n",
                   static_cast<long long>(limit.count()));
      return notices.report(-ETIMEDOUT);
    }
  }
}

}  // namespace cvt_perf
