#include "perf_block_pipeline.h"

#include <cerrno>
#include <cstdio>
#include <thread>

#include "perf_polling.h"

namespace cvt_perf {

BlockPipeline::BlockPipeline(Connection& c, const BlockOp& op, const BlockSchedule& schedule,
                             std::uint32_t in_flight, bool reap_by_wait, std::uint8_t phase,
                             const LandingProbes* probes)
    : c_(c),
      op_(op),
      schedule_(schedule),
      in_flight_(in_flight),
      by_wait_(reap_by_wait),
      phase_(phase),
      probes_(probes) {
  pending_.reserve(in_flight);
}

bool BlockPipeline::run(std::uint64_t at_least, std::uint64_t at_most, Clock::time_point until,
                        PipelineSamples* samples) {
  const bool drive = caller_progress();
  std::uint64_t posted = 0;
  const auto started = Clock::now();
  IdlePolls idle(started);
  // Since when the next request has been refused with nothing in flight.
  Clock::time_point refused_since{};
  auto may_post = [&] {
    return pending_.size() < in_flight_ && posted < at_most && (posted < at_least || Clock::now() < until);
  };
  for (;;) {
    // One post at a time, each followed by a look at what completed: a link
    // that completes a request before its post returns would otherwise have
    // its latency include the next request's post.
    bool full = false;
    if (may_post()) {
      const int sent = post(samples);
      if (sent < 0) return false;
      full = sent == 0;
      posted += static_cast<std::uint64_t>(sent);
    }
    if (pending_.empty()) {
      if (!full) break;
      if (refused_since == Clock::time_point{}) refused_since = Clock::now();
      if (!wait_for_room(refused_since)) return false;
      continue;
    }
    refused_since = Clock::time_point{};
    if (drive) c_.progress();
    const int reaped = reap(samples);
    if (reaped < 0) return false;
    if (reaped > 0) {
      idle.completed();
      continue;
    }
    // Room for another request: post it before waiting on those in flight.
    if (!full && may_post()) continue;
    if (by_wait_) {
      if (!block_on_oldest()) return false;
      continue;
    }
    if (!idle.pause(drive)) {
      std::fprintf(stderr, "cvt_perf: no request of %u blocks completed within %lld ms\n", schedule_.per_request(),
                   static_cast<long long>(kStallLimit.count()));
      return false;
    }
  }
  if (samples != nullptr) {
    samples->requests += posted;
    samples->seconds += seconds(idle.last_completion() - started);
  }
  return true;
}

int BlockPipeline::post(PipelineSamples* samples) {
  const std::uint32_t entries = schedule_.per_request();
  TransferHandle handle;
  const auto t0 = Clock::now();
  const RequestTag tag{phase_, next_, t0, samples != nullptr,
                       probes_ != nullptr ? &probes_->for_request(next_) : nullptr};
  const std::int32_t status = op_.post(c_, schedule_.request(next_), entries, &handle, tag);
  const auto t1 = Clock::now();
  if (status == -EAGAIN) return 0;
  if (status != 0) {
    std::fprintf(stderr, "cvt_perf: posting a request of %u %s blocks failed: %d\n", entries, op_.name, status);
    return -1;
  }
  if (samples != nullptr) samples->post_us.push_back(micros(t1 - t0) / entries);
  pending_.push_back(InFlight{handle, t0});
  ++next_;
  return 1;
}

int BlockPipeline::reap(PipelineSamples* samples) {
  // Completions come in any order: every request in flight is looked at,
  // so that a request's latency is not that of an older one still going.
  int done = 0;
  for (std::size_t i = 0; i < pending_.size();) {
    const std::int32_t status = c_.test(pending_[i].handle);
    if (status == -EINPROGRESS) {
      ++i;
      continue;
    }
    const auto now = Clock::now();
    if (status != 0) {
      std::fprintf(stderr, "cvt_perf: a request of %u %s blocks failed: %d\n", schedule_.per_request(), op_.name,
                   status);
      return -1;
    }
    if (c_.release(pending_[i].handle) != 0) return -1;
    if (samples != nullptr) samples->latency_us.push_back(micros(now - pending_[i].posted));
    pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(i));
    ++done;
  }
  return done;
}

bool BlockPipeline::wait_for_room(Clock::time_point refused_since) {
  if (!op_.notifies_target || c_.post_room() < schedule_.per_request()) {
    std::fprintf(stderr, "cvt_perf: a request of %u blocks does not fit the library's limit on transfers\n",
                 schedule_.per_request());
    return false;
  }
  // The server's takes come back over the stream, which only progress reads
  // in caller mode.
  if (caller_progress()) {
    c_.progress();
  } else {
    std::this_thread::yield();
  }
  if (Clock::now() - refused_since > kStallLimit) {
    std::fprintf(stderr, "cvt_perf: the server took none of its notifications within %lld ms\n",
                 static_cast<long long>(kStallLimit.count()));
    return false;
  }
  return true;
}

bool BlockPipeline::block_on_oldest() {
  const auto limit_ms = static_cast<std::uint32_t>(kStallLimit.count());
  if (c_.wait(pending_.front().handle, limit_ms) != -EINPROGRESS) return true;
  std::fprintf(stderr, "cvt_perf: no request of %u blocks completed within %u ms\n", schedule_.per_request(),
               limit_ms);
  return false;
}

}  // namespace cvt_perf
