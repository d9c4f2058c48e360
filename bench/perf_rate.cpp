#include "perf_rate.h"

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <thread>
#include <vector>

#include "perf_clock.h"
#include "perf_polling.h"

namespace cvt_perf {
namespace {

using corvane::transport::TransferHandle;
using corvane::transport::TransferRequest;

// Transfers of one size and direction kept in flight up to a window of
// requests. Every request of a run has the same source and destination, as
// in the field's bandwidth tests: a message rate measures the transport, not
// the memory around it.
class Window {
 public:
  Window(Client& client, std::uint64_t size, std::uint32_t window, std::uint32_t batch)
      : c_(client.connection()),
        read_(client.options().op == Op::kRead),
        by_wait_(client.options().reap_by_wait),
        size_(size),
        window_(window),
        batch_(std::min(batch, window)),
        ring_(window) {
    TransferRequest request;
    request.kind = read_ ? TransferRequest::kRead : TransferRequest::kWrite;
    request.local = client.local_area();
    request.size = size;
    request.local_region = client.region();
    request.remote_addr = client.peer().addr;
    request.rkey = client.peer().rkey;
    requests_.assign(batch_, request);
  }

  // Moves `count` messages, posting more as the oldest handles complete and
  // releasing those; returns once every one has completed.
  bool run(std::uint32_t count) {
    const bool drive = caller_progress();
    std::uint32_t posted = 0;
    std::uint32_t done = 0;
    IdlePolls idle;
    while (done < count) {
      while (in_flight_ < window_ && posted < count) {
        const std::uint32_t n = std::min({batch_, window_ - in_flight_, count - posted});
        if (!post(n)) return false;
        posted += n;
      }
      if (drive) c_.progress();
      const std::uint32_t reaped = reap();
      if (reaped == kFailed) return false;
      if (reaped > 0) {
        done += reaped;
        idle.completed();
        continue;
      }
      if (by_wait_) {
        if (!block_on_oldest()) return false;
        continue;
      }
      if (!idle.pause(drive)) {
        std::fprintf(stderr, "cvt_perf: no transfer of %" PRIu64 " bytes completed within %lld ms\n", size_,
                     static_cast<long long>(kStallLimit.count()));
        return false;
      }
    }
    return true;
  }

 private:
  static constexpr std::uint32_t kFailed = ~0u;
  struct Posted {
    TransferHandle handle;
    std::uint32_t requests;
  };

  bool post(std::uint32_t n) {
    TransferHandle handle;
    const TransferRequest& r = requests_.front();
    std::int32_t status;
    if (n == 1) {
      status = read_ ? c_.post_read(r.local, r.size, r.local_region, r.remote_addr, r.rkey, &handle)
                     : c_.post_write(r.local, r.size, r.local_region, r.remote_addr, r.rkey, &handle);
    } else {
      status = c_.post(requests_.data(), n, &handle);
    }
    if (status != 0) {
      std::fprintf(stderr, "cvt_perf: posting %u %s of %" PRIu64 " bytes failed: %d\n", n,
                   read_ ? "reads" : "writes", size_, status);
      return false;
    }
    ring_[(head_ + handles_) % ring_.size()] = Posted{handle, n};
    ++handles_;
    in_flight_ += n;
    return true;
  }

  // Waits in wait() until the oldest handle is done (or has failed: reap()
  // then reports it); false once it has not within the stall limit.
  bool block_on_oldest() {
    if (handles_ == 0) return true;
    const auto limit_ms = static_cast<std::uint32_t>(kStallLimit.count());
    if (c_.wait(ring_[head_].handle, limit_ms) != -EINPROGRESS) return true;
    std::fprintf(stderr, "cvt_perf: no transfer of %" PRIu64 " bytes completed within %u ms\n", size_, limit_ms);
    return false;
  }

  // Releases the oldest handles that are done; how many requests they held,
  // or kFailed. Completions come in any order, but one that overtook the
  // oldest waits for it: a window a few requests short now and then costs
  // less than testing every handle on each pass.
  std::uint32_t reap() {
    std::uint32_t requests = 0;
    while (handles_ > 0) {
      const Posted& oldest = ring_[head_];
      const std::int32_t status = c_.test(oldest.handle);
      if (status == -EINPROGRESS) break;
      if (status != 0) {
        std::fprintf(stderr, "cvt_perf: %s of %" PRIu64 " bytes failed: %d\n", read_ ? "read" : "write", size_,
                     status);
        return kFailed;
      }
      if (c_.release(oldest.handle) != 0) return kFailed;
      requests += oldest.requests;
      in_flight_ -= oldest.requests;
      head_ = (head_ + 1) % ring_.size();
      --handles_;
    }
    return requests;
  }

  Connection& c_;
  const bool read_;
  const bool by_wait_;
  const std::uint64_t size_;
  const std::uint32_t window_;
  const std::uint32_t batch_;
  std::vector<TransferRequest> requests_;  // batch_ copies of the one request
  std::vector<Posted> ring_;               // handles in flight, oldest at head_
  std::size_t head_ = 0;
  std::size_t handles_ = 0;
  std::uint32_t in_flight_ = 0;  // requests
};

}  // namespace

bool measure_rate(Client& client, std::uint64_t size, std::uint32_t window, std::uint32_t run, RateRow* row) {
  const Options& options = client.options();
  row->size = size;
  row->window = window;
  row->batch = std::min(options.batch, window);
  row->messages = options.iterations;
  if (options.op == Op::kRead) {
    client.reset_landing(size);
  } else {
    client.stamp(run);
  }
  if (!client.begin_phase()) return false;
  Window transfers(client, size, window, options.batch);
  if (options.warmup > 0 && !transfers.run(options.warmup)) return false;
  const auto started = Clock::now();
  if (!transfers.run(options.iterations)) return false;
  row->seconds = seconds(Clock::now() - started);
  row->data_ok = client.verify(size, run);
  return client.end_phase();
}

}  // namespace cvt_perf
