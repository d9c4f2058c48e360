// cvt_perf's client: sets up both ends' buffers with its server, times its
// own one-sided transfers and checks what they moved.
#pragma once

#include <cstdint>
#include <memory>

#include <corvane/transport/transport.h>

#include "perf_buffers.h"
#include "perf_connect.h"
#include "perf_options.h"
#include "perf_report.h"
#include "perf_wire.h"

namespace cvt_perf {

class Client {
 public:
  Client(const Options& options, Connection& c) : options_(options), c_(c) {}

  // Allocates and registers this end's buffers (for the largest size) and
  // trades descriptors with the server, which does the same.
  bool start();
  // Tells the server the run is over and releases this end's regions.
  bool finish();
  // The server's CPU seconds so far; negative when it does not answer.
  double server_cpu();

  // A latency or bandwidth run of one size: blocking transfers one after the
  // other, then, for host-to-host write latency, the write ping-pong.
  bool measure(std::uint64_t size, Row* row);

  // Around every run of this end's transfers: the server, when it drives
  // its end itself, serves them from begin_phase until end_phase.
  bool begin_phase();
  bool end_phase();

  // Marks the head of the transfers' source with `value`, so that a stale
  // transfer cannot pass verify().
  void stamp(std::uint32_t value);
  // Gives the landing area of reads of `size` bytes contents that no read
  // leaves there.
  void reset_landing(std::uint64_t size);
  // Whether the last transfers of `size` moved the right bytes: for a read,
  // the server's known pattern in this end's landing area; for a write, the
  // source (stamped with `stamped`) as read back from the server.
  bool verify(std::uint64_t size, std::uint32_t stamped);

  Connection& connection() const { return c_; }
  const Options& options() const { return options_; }
  // Where this end's transfers start from (a write's source or a read's
  // landing area), in region().
  std::uint8_t* local_area() const;
  MemoryRegion* region() const { return mr_->get(); }
  const Descriptor& peer() const { return peer_; }

 private:
  // Half the round trip of a write answered by a write; negative on failure.
  double ping_pong(std::uint64_t size);

  const Options& options_;
  Connection& c_;
  std::uint64_t max_size_ = 0;
  std::unique_ptr<Halves> buffer_;
  std::unique_ptr<TestBuffer> check_;  // host memory: also the mailbox byte's source
  // After the buffers, so that they go first.
  std::unique_ptr<Registration> mr_;
  std::unique_ptr<Registration> check_mr_;
  Descriptor peer_{};
  Descriptor mailbox_{};
  std::uint8_t phase_ = 0;
};

}  // namespace cvt_perf
