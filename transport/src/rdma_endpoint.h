// One libfabric endpoint with its own fabric, domain and queues, so regions
// registered on one connection are out of reach of every other connection's
// peer: a connected endpoint (verbs, tcp), or for a peer on this host a
// shared-memory endpoint that talks to that peer only. A progress thread
// drives the provider while nobody else polls: the target of a read or write
// moves bytes only while its queue is polled. It sleeps when the link is idle,
// in the queue's wait object or, for shared memory, on a doorbell the peer
// rings.
#pragma once

#include <sys/eventfd.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "deadline.h"
#include "doorbell.h"
#include "fabric.h"
#include "frame_channel.h"
#include "unique_fd.h"
#include "wire.h"

namespace corvane {
namespace transport {

using Nonce = std::array<std::uint8_t, wire::kNonceBytes>;

class RdmaEndpoint;

// A passive endpoint waiting for the one peer that presents the set-up nonce.
class FabricListener {
 public:
  // Listens on node (a numeric address of this host) at a free port.
  static std::unique_ptr<FabricListener> open(const std::string& node);
  ~FabricListener();

  std::uint32_t address_format() const { return address_format_; }
  const std::vector<std::uint8_t>& address() const { return address_; }

  // Accepts the first connection request carrying nonce; rejects others.
  // Gives up when the peer closes the set-up stream stream_fd.
  static std::unique_ptr<RdmaEndpoint> accept(std::unique_ptr<FabricListener> listener, const Nonce& nonce,
                                              int stream_fd, const Deadline& deadline);

 private:
  FabricListener() = default;
  InfoPtr info_;
  FidPtr<fid_fabric> fabric_;
  FidPtr<fid_eq> eq_;
  FidPtr<fid_pep> pep_;
  std::uint32_t address_format_ = 0;
  std::vector<std::uint8_t> address_;
};

// kLinkDown: the peer went away, before or during the operation.
enum class OpStatus { kOk, kFailed, kTimedOut, kLinkDown };

class RdmaEndpoint {
 public:
  // Connects to a peer's passive endpoint, presenting nonce. Gives up when
  // the peer closes the set-up stream stream_fd.
  static std::unique_ptr<RdmaEndpoint> connect(std::uint32_t address_format, const std::vector<std::uint8_t>& address,
                                               const Nonce& nonce, int stream_fd, const Deadline& deadline);
  // Opens a shared-memory endpoint for a peer on this host; it serves nobody
  // until connect_host_local() names the peer. stream_fd is the set-up stream,
  // watched for the peer's departure: shared memory does not report it.
  static std::unique_ptr<RdmaEndpoint> open_host_local(int stream_fd);
  // This end's shared-memory address, to hand to the peer.
  const std::vector<std::uint8_t>& host_local_address() const { return local_address_; }
  // Adds the peer's shared-memory address and starts serving.
  bool connect_host_local(const std::vector<std::uint8_t>& peer_address);

  ~RdmaEndpoint();
  RdmaEndpoint(const RdmaEndpoint&) = delete;
  RdmaEndpoint& operator=(const RdmaEndpoint&) = delete;

  // Registers [address, address+size) for local and remote read, and for
  // writes where the memory is writable: the provider then refuses a peer's
  // write into read-only memory. requested_key is used where the provider
  // lets us choose keys.
  FidPtr<fid_mr> register_memory(void* address, std::uint64_t size, std::uint64_t requested_key, bool device_memory,
                                 bool writable);
  // Closes a registration; never while this end serves an access to it.
  void release_memory(FidPtr<fid_mr> mr);
  bool provider_chooses_keys() const;
  // True when remote addresses are virtual addresses, false when offsets.
  bool virtual_addressing() const;
  bool supports_device_memory() const;
  const char* provider_name() const;

  // One read or write, waited for until completion (delivery at the target
  // for a write) or the deadline.
  OpStatus transfer(bool is_read, void* local, std::uint64_t size, void* local_desc, std::uint64_t remote,
                    std::uint64_t key, const Deadline& deadline);

  bool link_down() const { return link_down_.load(std::memory_order_acquire); }

  // From now on the progress thread also handles the library's messages on
  // the connection's stream, so the peer gets its answers while this end's
  // application is busy elsewhere. The channel must outlive the endpoint.
  void serve_stream(FrameChannel* channel);

 private:
  friend class FabricListener;
  struct Op;

  RdmaEndpoint() = default;
  bool open_resources(fi_info* info, fid_fabric* fabric, fid_eq* eq);
  bool wait_connected(int stream_fd, const Deadline& deadline, fid_pep* rejecting);
  void start_progress();
  void progress_loop();
  // Reads completions without blocking; hands each to its operation.
  void poll_completions();
  void complete(void* context, bool ok, int error);
  void poll_events();
  void mark_link_down(const char* why);
  // Handles what waits on the stream; true when its next bytes should wake
  // the thread.
  bool pump_stream();
  // The wake descriptor: rung to stop the thread or to have it look again.
  void wake_progress();
  void drain_wake();
  // Sleeps until the provider, the peer's doorbell, the stream (when
  // watch_stream) or the destructor wakes this thread, or the idle interval
  // passes. True when woken for traffic.
  bool sleep_connected(int wait_fd, bool watch_stream, int idle_ms);
  bool sleep_host_local(bool watch_stream, int idle_ms);
  void ring_peer();
  // Marks a caller that polls the queue itself for as long as it lives.
  class PollerGuard {
   public:
    explicit PollerGuard(RdmaEndpoint& endpoint);
    ~PollerGuard();
    PollerGuard(const PollerGuard&) = delete;
    PollerGuard& operator=(const PollerGuard&) = delete;

   private:
    RdmaEndpoint& endpoint_;
  };

  InfoPtr info_;
  FidPtr<fid_fabric> fabric_;
  FidPtr<fid_eq> eq_;
  FidPtr<fid_domain> domain_;
  FidPtr<fid_cq> cq_;
  FidPtr<fid_av> av_;
  FidPtr<fid_ep> ep_;
  fi_addr_t peer_ = FI_ADDR_UNSPEC;  // the shared-memory peer; unused when connected

  // Shared memory only.
  bool host_local_ = false;
  std::vector<std::uint8_t> local_address_;
  Doorbell bell_;
  std::string peer_bell_;
  int stream_fd_ = -1;
  std::atomic<std::int64_t> last_ring_ns_{0};

  // Held while this end drives the provider, which is when a peer's access to
  // a region is served, and while a region closes: a released range is never
  // written after release_memory() returns.
  std::mutex progress_mutex_;

  std::thread progress_;
  std::atomic<int> pollers_{0};  // callers polling the queue right now
  UniqueFd wake_fd_{::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)};
  std::atomic<bool> stop_{false};
  std::atomic<bool> link_down_{false};
  std::atomic<FrameChannel*> stream_{nullptr};
  // Progress thread only: the stream's bytes are waiting to be handled.
  bool stream_readable_ = false;
  bool stream_reader_busy_ = false;  // the last look found a caller reading it

  std::mutex ops_mutex_;
  std::condition_variable ops_done_;
  // Operations the provider may still complete; kept alive until it does or
  // until the endpoint is closed, even when their caller gave up waiting.
  std::unordered_map<void*, std::shared_ptr<Op>> in_flight_;
};

}  // namespace transport
}  // namespace corvane
