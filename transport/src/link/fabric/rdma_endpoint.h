// One libfabric endpoint with its own domain and queues, so regions
// registered on one connection are out of reach of every other connection's
// peer; the fabric and its event queue are shared with the context's other
// endpoints. A connected endpoint (verbs, tcp): what wakes it is its link
// (endpoint_link.h). The context's progress thread (unless the
// application drives progress itself) drives the provider while nobody else
// polls, since the target of a read or write moves bytes only while its queue
// is polled; it sleeps when the link is idle, on what the link names.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "link/fabric/connection_events.h"
#include "link/fabric/stand_by.h"
#include "util/deadline.h"
#include "link/fabric/endpoint_link.h"
#include "link/fabric/fabric.h"
#include "control/frame_channel.h"
#include "link/link.h"
#include "progress/progress_engine.h"
#include "link/fabric/shared_fabric.h"
#include "os/unique_fd.h"
#include "control/wire.h"

namespace corvane {
namespace transport {

class RdmaEndpoint;
struct CheckedRequest;

// A server's set-up on its fabric's passive endpoint: what the client is told
// to connect to, and the wait for the one request presenting the set-up's
// nonce (connected_link.cpp).
class FabricListener {
 public:
  // Awaits nonce at the passive endpoint on node (a numeric address of this
  // host), which listens at a free port.
  static std::unique_ptr<FabricListener> open(LinkContext& context, const std::string& node, const Nonce& nonce);
  // Rejects the request, if it came and was not taken.
  ~FabricListener();
  FabricListener(const FabricListener&) = delete;
  FabricListener& operator=(const FabricListener&) = delete;

  std::uint32_t address_format() const { return passive_->address_format(); }
  const std::vector<std::uint8_t>& address() const { return passive_->address(); }

  // Accepts the request that presents the nonce. Gives up when the peer
  // closes the set-up stream stream_fd.
  static std::unique_ptr<RdmaEndpoint> accept(std::unique_ptr<FabricListener> listener, int stream_fd,
                                              const Deadline& deadline);

 private:
  FabricListener() = default;
  LinkContext* context_ = nullptr;
  std::shared_ptr<SharedFabric> fabric_;
  PassiveEndpoint* passive_ = nullptr;  // the fabric's
};

// The endpoint core is here (rdma_endpoint.cpp); how it is set up is in
// connected_link.cpp.
class RdmaEndpoint : public Link, public ProgressEngine::Client, public ConnectionEventSink {
 public:
  // Connects to a peer's passive endpoint, presenting nonce. Gives up when
  // the peer closes the set-up stream stream_fd.
  static std::unique_ptr<RdmaEndpoint> connect(LinkContext& context, std::uint32_t address_format,
                                               const std::vector<std::uint8_t>& address, const Nonce& nonce,
                                               int stream_fd, const Deadline& deadline);

  ~RdmaEndpoint() override;
  RdmaEndpoint(const RdmaEndpoint&) = delete;
  RdmaEndpoint& operator=(const RdmaEndpoint&) = delete;

  // Link: see link.h.
  const char* name() const override;
  bool delivers_in_order() const override { return delivers_in_order_; }
  bool virtual_addressing() const override;
  bool supports_device_memory() const override;
  bool chooses_keys() const override;
  // The provider refuses a peer's write into a registration that is not
  // writable.
  std::unique_ptr<LinkRegistration> register_memory(void* address, std::uint64_t size, std::uint64_t requested_key,
                                                    bool device_memory, bool writable) override;
  void release_memory(std::unique_ptr<LinkRegistration> registration) override;
  void attach(TransferSink* sink) override { transfers_.store(sink, std::memory_order_release); }
  // In flight, kRetry while the provider's queue is full, or failed.
  PostResult post(const CheckedRequest& request, LinkSlot* slot) override;
  // A request posted while the progress thread sleeps, and no caller polls,
  // needs the thread over tcp's shared set, whose news lists only ends that
  // went to sleep awaiting completions (shared_wait.h), which this end, idle
  // until now, did not.
  void kick_progress() override {
    if (threaded_ && link_->wait_fd_shared() && pollers_.load(std::memory_order_acquire) == 0) {
      wake_own_progress();
    }
  }
  // An application that looks at a transfer without driving progress has
  // the progress thread woken if it sleeps and nothing else would wake it
  // for this end: over a shared wait set an end that went to sleep with
  // nothing in flight is not woken for its completions (one listed for them,
  // or napping while callers poll, is looked at soon anyway).
  void ensure_progress() override {
    if (threaded_ && link_->wait_fd_shared() && !awaiting_news_.load(std::memory_order_acquire) &&
        !napping_for_pollers_.load(std::memory_order_acquire)) {
      wake_own_progress();
    }
  }
  void wake_progress() override {
    if (threaded_) wake_own_progress();
  }
  // Also looks, when due, at the stream and connection events without a
  // progress thread, and at the wait set's walk with one.
  std::uint32_t progress_once(bool look_around = true) override;
  // Sleeps until the provider has news, or fd is readable.
  Arming arm() override;
  // Long where the link's descriptor tells of every access of the peer's and
  // every completion of this end's; short where the provider offers none.
  void quiesce() override;
  void stop_progress() override;

  // Driven by its context's progress thread: enforces the transfers' time
  // limits, then pass().
  Next engine_pass() override;
  void engine_event(std::uint32_t tag, std::uint32_t events) override;
  // The connection's end, from the fabric's shared event queue.
  void on_connection_event(long type) override;

  bool link_down() const override { return link_down_.load(std::memory_order_acquire); }

  // The progress thread handles the library's messages too, so the peer gets
  // its answers while this end's application is busy elsewhere.
  void serve_stream(FrameChannel* channel) override;

 protected:
  // A polling caller drives the provider itself (see engine_pass()), which
  // serves both directions at once: whatever it polls for.
  void callers_polling(bool begin, Polled what) override;

 private:
  friend class FabricListener;

  explicit RdmaEndpoint(LinkContext& context) : context_(context) {}
  // Domain, queue and endpoint on fabric_, the endpoint bound to the
  // fabric's event queue; stream_fd is the set-up stream, watched for the
  // peer's end.
  bool open_resources(fi_info* info, int stream_fd);
  // open_resources() for a connected endpoint, with its link.
  bool open_connected(fi_info* info, int stream_fd);
  // Gives up when the peer closes the set-up stream.
  bool wait_connected(const Deadline& deadline);
  void start_progress();
  // The progress thread's turn at the endpoint, or its stand-by while
  // callers poll.
  Next pass();
  // Reads completions without blocking and hands them to the transfers.
  std::uint32_t poll_completions();
  void mark_link_down(const char* why);
  // Closes ep_; over a shared wait set, once no read of another queue can
  // still be serving it (shared_wait.h).
  void close_endpoint();
  // Handles what waits on the stream; true when its next bytes should wake
  // the thread.
  bool pump_stream();
  // Before the progress thread lets this end sleep on the fabric's shared
  // wait set: has it woken when completions may have come, if it awaits any.
  // False when one came just now, and the end should not sleep.
  bool await_shared_news();
  // The stream descriptor the progress thread watches, and for what.
  void watch_stream(bool for_bytes);
  void wake_own_progress();

  // First, so that it goes last: what the fabric's objects live on.
  std::shared_ptr<SharedFabric> fabric_;
  SharedInfo info_;
  FidPtr<fid_domain> domain_;
  FidPtr<fid_cq> cq_;
  FidPtr<fid_ep> ep_;
  std::unique_ptr<EndpointLink> link_;
  int stream_fd_ = -1;  // the set-up stream, watched for the peer's end

  // Held while this end drives the provider, which is when a peer's access to
  // a region is served, and while a region closes: a released range is never
  // written after release_memory() returns.
  std::mutex progress_mutex_;

  std::atomic<int> pollers_{0};  // callers polling the queue right now
  // The progress thread is in a pass that drives the provider.
  std::atomic<bool> thread_in_provider_{false};
  // The progress thread has put this end off because callers poll it.
  std::atomic<bool> napping_for_pollers_{false};
  // When the last polling caller left (0 once a post has followed), and
  // whether the application stayed away from this end for long after that
  // the time before: the progress thread's nap is then cut short.
  std::atomic<std::int64_t> callers_left_ns_{0};
  std::atomic<bool> callers_stay_away_{false};
  std::atomic<bool> cut_nap_{false};  // the progress thread was woken for that
  // Asleep on the shared wait set, listed to be woken for completions.
  std::atomic<bool> awaiting_news_{false};
  std::atomic<bool> link_down_{false};
  std::atomic<bool> closing_{false};  // close_endpoint() has begun
  // tcp: the wait set the queue sleeps on, of which progress_mutex_ is a
  // readers mutex (shared_wait.h).
  SharedWait* shared_wait_ = nullptr;
  std::atomic<FrameChannel*> stream_{nullptr};

  // Whose progress and fabric this end shares; it outlives the end.
  LinkContext& context_;
  // The progress thread's own: this end's client id, and how it drives it.
  ProgressEngine* engine_ = nullptr;  // the context's, once attached
  std::uint64_t engine_id_ = 0;
  Deadline::Clock::time_point spin_until_{};
  StandBy stand_by_;
  // Until when the progress thread polls this end without being woken, as
  // seen from other threads.
  std::atomic<std::int64_t> polled_until_ns_{0};
  unsigned polls_ = 0;
  unsigned naps_ = 0;
  bool stream_wanted_ = false;     // the stream's next bytes should wake us
  bool stream_readable_ = false;   // its bytes are waiting to be handled
  bool stream_reader_busy_ = false;  // the last look found a caller reading it
  bool stream_hung_up_ = false;    // the peer's close was seen: not watched for again
  int watched_stream_fd_ = -1;

  std::atomic<TransferSink*> transfers_{nullptr};
  bool threaded_ = false;  // a progress thread serves this end
  bool delivers_in_order_ = false;
  // Without a progress thread: paces progress_once()'s looks at the stream.
  Pacer stream_looks_;
};

}  // namespace transport
}  // namespace corvane
