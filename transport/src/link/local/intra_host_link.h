// Our own link between two processes of one host: the initiator moves the
// bytes into and out of the ranges the peer announced: by plain copies where
// the peer's range lies in a SharedBuffer, which this end maps once; small
// requests through the target's request ring while the target drives
// progress (request_ring.h); by cross-memory attach otherwise, which needs
// nothing of the target's CPU (a target that never drives progress still
// serves its peer). Most posts complete before they return; a ring request
// the target took and is slow to finish completes later, from progress.
// Each end publishes its regions in a table the peer maps (region_table.h),
// which every copy checks first, so a region is withdrawn without the peer's
// help. The peer's process was proven at set-up (peer_rendezvous.h); the
// stream's close and a pidfd tell of its end, and a copy into a process that
// has gone fails.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "link/link_context.h"
#include "util/deadline.h"
#include "link/local/copy_queue.h"
#include "link/local/gpu_ipc.h"
#include "link/link.h"
#include "progress/progress_engine.h"
#include "link/local/region_table.h"

namespace corvane {
namespace transport {

class IntraHostLink final : public Link, public ProgressEngine::Client {
 public:
  // A link to process `peer`, the other end of the set-up stream stream_fd,
  // joined to the context's progress thread where it has one.
  static std::unique_ptr<IntraHostLink> open(LinkContext& context, pid_t peer, int stream_fd);
  ~IntraHostLink() override;
  IntraHostLink(const IntraHostLink&) = delete;
  IntraHostLink& operator=(const IntraHostLink&) = delete;

  const char* name() const override { return "cma"; }
  // Every request is complete when its post returns.
  bool delivers_in_order() const override { return false; }
  bool virtual_addressing() const override { return true; }
  bool supports_device_memory() const override;
  bool chooses_keys() const override { return false; }
  std::unique_ptr<LinkRegistration> register_memory(void* address, std::uint64_t size, std::uint64_t requested_key,
                                                    bool device_memory, bool writable) override;
  // Marks the region withdrawn in this end's table and waits for the peer's
  // copies under way on it: they end within a copy's time, or at once when
  // the peer's process has gone.
  Withdrawal withdraw_memory(LinkRegistration& registration, const Deadline& deadline) override;
  void release_memory(std::unique_ptr<LinkRegistration> registration) override;
  // A region the peer registered in a SharedBuffer is mapped here, and one
  // in its GPU memory opened through the runtime's inter-process handle;
  // their requests copy without a system call. Others go by cross-memory
  // attach.
  std::unique_ptr<LinkPeerRegion> import_region(const wire::RegionAdd& region) override;
  void attach(TransferSink* sink) override { transfers_.store(sink, std::memory_order_release); }
  void serve_stream(FrameChannel* channel) override;
  // Copies now: done, or failed with the cause logged.
  PostResult post(const CheckedRequest& request, LinkSlot* slot) override;
  // Through the peer's ring, where the connection's first notification
  // found one; on the stream otherwise, for good.
  bool send_notification(const std::vector<std::uint8_t>& bytes) override;
  std::uint32_t progress_once(bool look_around = true) override;
  // Busy while the peer's requests wait in the ring; the stream is all
  // there is to sleep on otherwise (the peer copies by cross-memory attach
  // while this end sleeps).
  Arming arm() override;
  void wake_progress() override;
  // The peer's initiator found the ring idle: this end's progress thread
  // drains it for a while.
  void on_peer_wake() override;
  // Also lets go of the ring requests in flight: their slots stay taken.
  void quiesce() override;
  void stop_progress() override;
  bool link_down() const override { return link_down_.load(std::memory_order_acquire); }

  // Enforces the transfers' time limits, then pass().
  Next engine_pass() override;
  void engine_event(std::uint32_t tag, std::uint32_t events) override;

 protected:
  // Callers that wait for the peer's traffic (its notifications) drain the
  // ring themselves meanwhile; the progress thread leaves it to them.
  void callers_polling(bool begin, Polled what) override;

 private:
  IntraHostLink(pid_t peer, int stream_fd, const Settings& settings)
      : peer_(peer),
        stream_fd_(stream_fd),
        ring_on_(settings.intra_host_ring),
        table_(peer),
        peer_table_(peer),
        peer_watch_(peer) {}
  // Moves the bytes now, from this process: a mapped window's copy, or
  // cross-memory attach.
  PostResult copy_now(const CheckedRequest& request, const LinkPeerRegion& peer_region);
  // Serves what the peer posted in this end's ring; returns how many.
  std::uint32_t drain_ring();
  // Under the transfers' lock: the connection's notifications go through
  // the peer's ring (decided by the first), not the stream.
  bool notifications_by_ring();
  // The progress thread drains the ring on every pass for kDrainSpinNs
  // from now.
  void drain_for_a_while();
  // Asks the peer's progress thread, over the stream, to drain its ring.
  void ask_peer_to_drain();
  // Engine thread: a pass over the ring, the copies and the stream.
  Next pass();
  // Engine thread: the stream's part of a pass.
  Next serve_stream_pass();
  void start_progress(LinkContext& context);
  // The peer's end: what is outstanding fails, unless `quietly` (a caller
  // that holds the transfers' lock, which reports it itself).
  void mark_link_down(const char* why, bool quietly = false);
  // Engine thread: what of the stream wakes us.
  void watch_stream(bool for_bytes);
  // Reports the ring requests in flight that the target finished; true
  // while some remain.
  bool finish_ring_requests();
  void forget_ring_requests();
  // Copies what the queue hands out now and reports the requests that
  // ended; returns how many.
  std::uint32_t copy_queued();
  // Those of the pieces named by `which` with one system call; false when
  // some did not move.
  bool copy_together(const std::vector<CopyQueue::Piece>& pieces, const std::vector<std::size_t>& which);
  bool ring_requests_in_flight() const { return ring_in_flight_count_.load(std::memory_order_acquire) != 0; }

  const pid_t peer_;
  const int stream_fd_;
  const bool ring_on_;  // CVT_INTRA_HOST_RING
  RegionTable table_;
  // This end's regions as the ring's drain checks the peer's requests, by
  // key; changed under the drain's lock (RingConsumer::hold()).
  std::unordered_map<std::uint32_t, OwnRange> own_ranges_;
  PeerRegionTable peer_table_;
  // Whether a peer that holds a slot of its ring has ended.
  PeerWatch peer_watch_;
  GpuImports gpu_imports_;
  std::atomic<TransferSink*> transfers_{nullptr};
  std::atomic<FrameChannel*> stream_{nullptr};
  std::atomic<bool> link_down_{false};
  std::atomic<bool> closed_{false};

  ProgressEngine* engine_ = nullptr;
  std::uint64_t engine_id_ = 0;
  // The engine thread's own.
  std::uint32_t watched_events_ = 0;
  bool hung_up_ = false;
  bool readable_ = false;  // the stream's bytes woke us
  std::int64_t stream_passed_ns_ = 0;  // steady_now_ns() of the last look at the stream
  // Set by wake_progress(): the next pass looks at the stream.
  std::atomic<bool> stream_due_{false};
  // Until then (steady_now_ns()) the progress thread drains the ring.
  std::atomic<std::int64_t> spin_until_ns_{0};
  // Callers that drain the ring while they wait for the peer's traffic.
  std::atomic<std::uint32_t> ring_callers_{0};
  // How the connection's notifications go: decided by the first, under the
  // transfers' lock (notifications_by_ring()).
  enum class NotificationPath { kUndecided, kRing, kStream } notification_path_ = NotificationPath::kUndecided;
  // Without a progress thread: paces the looks at the stream.
  Pacer stream_looks_;
  // Ring requests the target took and had not finished when their post
  // returned (RingProducer::Carried::kInFlight), each with the slot it
  // names to the transfers.
  struct RingRequestInFlight {
    std::uint32_t ring_slot;
    CheckedRequest request;
    LinkSlot* owner;
  };
  std::mutex ring_in_flight_mutex_;  // taken after the transfers' lock, never before
  std::vector<RingRequestInFlight> ring_in_flight_;
  std::atomic<std::size_t> ring_in_flight_count_{0};
  // Paces the looks at the peer's end while a request waits on it.
  Pacer gone_looks_;
  // Copies left to progress.
  CopyQueue copies_;
};

}  // namespace transport
}  // namespace corvane
