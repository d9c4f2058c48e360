// The server's side of a cvt_perf -k blocks run, as the client sees it. The
// server is the one every transfer kind has (perf_server.h): it allocates
// and fills a buffer of two halves, registers it as one region and names
// its second half; a blocks run asks for halves of half its pool and takes
// the whole buffer as the remote pool. Between begin_phase and end_phase the
// server serves this end's transfers (driving progress in caller mode); in a
// notified phase it takes this end's notifications meanwhile, until the one
// end_notified_phase sends.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "perf_block_notice.h"
#include "perf_buffers.h"
#include "perf_connect.h"
#include "perf_options.h"
#include "perf_wire.h"

namespace cvt_perf {

class RemotePool {
 public:
  explicit RemotePool(Connection& c);

  // Has the server set up a pool of at least `bytes`; false when it cannot.
  bool open(const Options& options, std::uint64_t bytes);
  std::uint64_t base() const { return base_; }
  std::uint32_t rkey() const { return pool_.rkey; }
  std::uint64_t bytes() const { return 2 * half_; }
  // What [offset, offset + size) of the pool holds until this end writes it.
  std::vector<std::uint8_t> initial_bytes(std::uint64_t offset, std::uint64_t size) const;

  // `notified`: the phase's requests carry notifications (perf_block_notice.h).
  bool begin_phase(bool notified);
  bool end_phase();
  // Ends a notified phase that posted `posted` requests, and takes the
  // server's report on their notifications.
  bool end_notified_phase(std::uint64_t posted, NoticeReport* report);
  // The phase begin_phase started last.
  std::uint8_t phase() const { return phase_; }
  // Tells the server the run is over.
  bool finish();

 private:
  Connection& c_;
  // Host memory the server reads a byte of now and then to learn that this
  // end is still there, and the source of the byte that ends a phase.
  TestBuffer note_;
  std::unique_ptr<Registration> note_mr_;
  Descriptor pool_{};
  Descriptor mailbox_{};
  std::uint64_t half_ = 0;
  std::uint64_t base_ = 0;
  std::uint8_t phase_ = 0;
};

}  // namespace cvt_perf
