#include "link/fabric/rdma_endpoint.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>
#include <algorithm>
#include <cstring>

#include "link/fabric/fabric_library.h"
#include "link/fabric/provider_turn.h"
#include "os/cpu_relax.h"
#include "util/log.h"
#include "util/settings.h"
#include "os/socket_io.h"
#include "util/status.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {

namespace {

// Which of an endpoint's descriptors woke the progress thread.
constexpr std::uint32_t kWakeTag = 1;
constexpr std::uint32_t kStreamTag = 2;

}  // namespace

// ---- RdmaEndpoint ----

bool RdmaEndpoint::open_resources(fi_info* info, int stream_fd) {
  stream_fd_ = stream_fd;
  fid_domain* domain = nullptr;
  int rc = fi_domain(fabric_->fabric(), info, &domain, nullptr);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open domain: %s", fabric_error(rc));
    return false;
  }
  domain_.reset(domain);
  // Room for every request the provider may hold, so none is lost to an
  // overrun queue.
  // Every read of the queue is under progress_mutex_.
  shared_wait_ = fabric_->join_shared_wait(&progress_mutex_, info);
  cq_ = fabric_->open_cq(domain, std::max<std::size_t>(info->tx_attr->size, 64), shared_wait_);
  if (!cq_) return false;
  fid_ep* ep = nullptr;
  rc = fi_endpoint(domain, info, &ep, this);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open endpoint: %s", fabric_error(rc));
    return false;
  }
  ep_.reset(ep);
  ConnectionEvents& events = *fabric_->events();
  events.expect(this, &ep->fid);
  rc = fi_ep_bind(ep, &events.eq()->fid, 0);
  if (rc == 0) {
    rc = shared_wait_ != nullptr ? shared_wait_->bind(ep, cq_.get()) : fi_ep_bind(ep, &cq_->fid, FI_TRANSMIT | FI_RECV);
  }
  if (rc == 0) rc = fi_enable(ep);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot enable endpoint: %s", fabric_error(rc));
    return false;
  }
  // tcp's target takes a connection's requests off one stream and applies
  // each whole before it reads the next, so an acknowledgement vouches for
  // every write sent before it. verbs keeps an acknowledgement per write: it
  // is not at hand to check.
  delivers_in_order_ = std::strcmp(info->fabric_attr->prov_name, "tcp") == 0;
  return true;
}

void RdmaEndpoint::start_progress() {
  engine_ = context_.engine();
  if (engine_ == nullptr) return;
  ProgressEngine& engine = *engine_;
  engine_id_ = engine.attach(this);
  // Without the thread, the application's own calls drive this end.
  if (engine_id_ == 0) return;
  threaded_ = true;
  // A shared wait set is watched by the fabric.
  if (link_->wait_fd() >= 0 && !link_->wait_fd_shared()) engine.watch(engine_id_, link_->wait_fd(), kWakeTag, EPOLLIN);
  engine.wake(engine_id_);
}

void RdmaEndpoint::stop_progress() {
  if (engine_id_ == 0) return;
  engine_->detach(engine_id_);
  engine_id_ = 0;
}

RdmaEndpoint::~RdmaEndpoint() {
  stop_progress();
  if (fabric_) fabric_->events()->forget(this);
  // The endpoint goes before its queue, which it completes into.
  close_endpoint();
  cq_.reset();
  if (shared_wait_ != nullptr) fabric_->leave_shared_wait(shared_wait_, &progress_mutex_);
}

void RdmaEndpoint::quiesce() { close_endpoint(); }

void RdmaEndpoint::close_endpoint() {
  const fid* object = nullptr;
  {
    const std::lock_guard<std::mutex> lock(progress_mutex_);
    if (!ep_) return;
    object = &ep_->fid;
    if (shared_wait_ != nullptr) {
      closing_.store(true, std::memory_order_release);
      // Takes the socket out of the wait set; the endpoint stays whole for
      // a read of another queue that already holds its news.
      fi_shutdown(ep_.get(), 0);
    }
  }
  // Neither waits under progress_mutex_: a reader of the event queue hands
  // out events under its own lock, and what it hands out may close another
  // endpoint, which waits for this one's readers.
  if (shared_wait_ != nullptr) shared_wait_->wait_out_readers();
  // A reader of the event queue may hold an event of the endpoint (the end
  // its own fi_shutdown reports): it finds the endpoint unknown, and does not
  // look inside it.
  fabric_->events()->forget_object(object);
  const std::lock_guard<std::mutex> lock(progress_mutex_);
  ep_.reset();
}

void RdmaEndpoint::serve_stream(FrameChannel* channel) {
  stream_.store(channel, std::memory_order_release);
  if (engine_id_ != 0) engine_->wake(engine_id_);
}

ProgressEngine::Client::Next RdmaEndpoint::engine_pass() {
  // Before the pass, which finds a connection this ends down.
  const Deadline::Clock::time_point limit = enforce_time_limits(transfers_);
  Next next = pass();
  next.limit = limit;
  return next;
}

ProgressEngine::Client::Next RdmaEndpoint::pass() {
  const auto now = Deadline::Clock::now();
  awaiting_news_.store(false, std::memory_order_relaxed);
  if (pollers_.load(std::memory_order_acquire) > 0) {
    // A caller polls and drives the provider itself: stay off it, but
    // within reach, as this end may be the target of the peer's next access
    // once the caller is done. The thread stands by for a while, then naps;
    // the last caller to stop polling cuts the nap short.
    spin_until_ = now + kProgressSpin;
    polled_until_ns_.store(0, std::memory_order_relaxed);
    if (stand_by_.update(true, now)) return {Next::kSpin, {}};
    napping_for_pollers_.store(true, std::memory_order_seq_cst);
    // A caller that left before the flag was up found nobody to wake.
    if (pollers_.load(std::memory_order_seq_cst) == 0) {
      napping_for_pollers_.store(false, std::memory_order_relaxed);
      return {Next::kSpin, {}};
    }
    if (++naps_ % kNapsPerStreamPump == 0) pump_stream();
    return {Next::kAt, now + kCallerPollingNap, true};
  }
  napping_for_pollers_.store(false, std::memory_order_relaxed);
  stand_by_.update(false, now);
  // The rest of the pass is the thread's turn at the provider: a caller that
  // begins to poll now waits it out rather than sleeping on the provider's
  // lock, and one that began since the look above has the pass end here.
  const ProviderTurn turn(thread_in_provider_);
  if (pollers_.load(std::memory_order_seq_cst) > 0) return {Next::kSpin, {}};
  // Woken by a caller that left, which has often just sent what the peer
  // answers soon: poll for a while, as a wake-up would cost more.
  if (cut_nap_.exchange(false, std::memory_order_relaxed)) spin_until_ = now + kProgressSpin;
  poll_completions();
  // Requests the provider had no room for go out as soon as it has.
  if (TransferSink* transfers = transfers_.load(std::memory_order_acquire);
      transfers != nullptr && transfers->has_waiting()) {
    transfers->post_waiting_now();
    spin_until_ = now + kProgressSpin;
  }
  const bool spinning = now < spin_until_;
  polled_until_ns_.store(spinning ? std::chrono::duration_cast<std::chrono::nanoseconds>(
                                        spin_until_.time_since_epoch()).count()
                                  : 0,
                         std::memory_order_relaxed);
  if (stream_readable_ && stream_reader_busy_) {
    // A caller reading the stream takes the bytes that woke us: give it the
    // time to, rather than waking again at once for the same bytes.
    stream_readable_ = false;
    watch_stream(false);
    return {Next::kAt, now + kCallerPollingNap};
  }
  // Looked at before every sleep, so a request never waits out one.
  if (stream_readable_ || !spinning || polls_ % 64 == 0) stream_wanted_ = pump_stream();
  // Messages the connection queued go out as the socket takes them.
  FrameChannel* stream = stream_.load(std::memory_order_acquire);
  const bool queued = stream != nullptr && stream->flush_queued();
  if (spinning) {
    ++polls_;
    return {Next::kSpin, {}};
  }
  if (!link_->ready_to_sleep()) return {Next::kSpin, {}};
  watch_stream(stream_wanted_);
  if (link_->wait_fd() < 0) return {Next::kAt, now + std::chrono::milliseconds(1)};
  if (link_->wait_fd_shared() && !await_shared_news()) return {Next::kSpin, {}};
  // A full inbox is looked at again soon, as the application empties it,
  // and a full socket as the peer reads.
  if (queued || (!stream_wanted_ && stream != nullptr)) return {Next::kAt, now + std::chrono::milliseconds(1)};
  return {Next::kSleep, {}};
}

void RdmaEndpoint::engine_event(std::uint32_t tag, std::uint32_t events) {
  if (tag == kStreamTag) {
    // A closed stream stays readable: it is watched no more.
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) stream_hung_up_ = true;
    stream_readable_ = true;
    watch_stream(false);
    return;
  }
  spin_until_ = Deadline::Clock::now() + kProgressSpin;
}

bool RdmaEndpoint::await_shared_news() {
  TransferSink* transfers = transfers_.load(std::memory_order_acquire);
  // An end that awaits nothing is a target at most, whose peer's accesses
  // any read of the set serves.
  if (transfers == nullptr || !(transfers->has_in_flight() || transfers->has_waiting())) return true;
  fabric_->await_completions(shared_wait_, engine_id_);
  // Listed first, then looked: a completion that came in between has woken
  // the set for the list.
  if (poll_completions() != 0) return false;
  awaiting_news_.store(true, std::memory_order_release);
  return true;
}

void RdmaEndpoint::watch_stream(bool for_bytes) {
  FrameChannel* channel = stream_.load(std::memory_order_acquire);
  const int fd = stream_fd_;
  std::uint32_t events = 0;
  if (fd >= 0 && !stream_hung_up_) {
    // Unless the library's messages are awaited, only the close is asked
    // for, so the application's bytes do not wake us.
    if (!link_down()) events |= EPOLLRDHUP;
    if (for_bytes && channel != nullptr) events |= EPOLLIN;
  }
  ProgressEngine& engine = *engine_;
  if (watched_stream_fd_ >= 0 && watched_stream_fd_ != fd) engine.watch(engine_id_, watched_stream_fd_, kStreamTag, 0);
  engine.watch(engine_id_, fd, kStreamTag, events);
  watched_stream_fd_ = events != 0 ? fd : -1;
}

bool RdmaEndpoint::pump_stream() {
  stream_readable_ = false;
  FrameChannel* channel = stream_.load(std::memory_order_acquire);
  if (channel == nullptr) return false;
  const FrameChannel::PumpState state = channel->pump();
  stream_reader_busy_ = state == FrameChannel::PumpState::kBusy;
  switch (state) {
    case FrameChannel::PumpState::kIdle:
      return true;
    case FrameChannel::PumpState::kBusy:
      // That reader handles only what comes while it reads: what comes after
      // it is done must still wake us.
      return true;
    case FrameChannel::PumpState::kFull:
      return false;
    case FrameChannel::PumpState::kEnded:
      // The stream ends only with the peer's end of the connection.
      mark_link_down("the peer closed the connection");
      stream_.store(nullptr, std::memory_order_relaxed);
      return false;
  }
  return false;
}

void RdmaEndpoint::wake_own_progress() {
  // A wake costs the progress thread's lock and a system call: not while it
  // polls this end anyway.
  if (steady_now_ns() < polled_until_ns_.load(std::memory_order_relaxed)) return;
  engine_->wake(engine_id_);
}

void RdmaEndpoint::callers_polling(bool begin, Polled /*what*/) {
  if (begin) {
    if (pollers_.fetch_add(1, std::memory_order_seq_cst) == 0 && threaded_ && shared_wait_ != nullptr) {
      shared_wait_->member_polled(true);
    }
    // A pass the thread began before it could see this caller is short:
    // waiting it out costs less than the wake-up a sleep on its locks does.
    while (threaded_ && thread_in_provider_.load(std::memory_order_seq_cst)) cpu_relax();
    return;
  }
  if (pollers_.fetch_sub(1, std::memory_order_seq_cst) != 1 || !threaded_) return;
  if (shared_wait_ != nullptr) shared_wait_->member_polled(false);
  callers_left_ns_.store(steady_now_ns(), std::memory_order_relaxed);
  // The progress thread naps while callers poll, deaf to this end and, over
  // tcp, to its wait set; without a caller, the peer's next access to this
  // end would wait out the rest of the nap. A caller that is back at once
  // (the next blocking transfer) would find the thread woken for nothing, and
  // pay for it in CPU on a busy host: only callers that stayed away last time
  // have it woken (a ping-pong's, say), from either nap, for one wake-up.
  if (!callers_stay_away_.load(std::memory_order_relaxed)) return;
  std::uint64_t endpoint_id = 0;
  std::uint64_t set_id = 0;
  if (napping_for_pollers_.exchange(false, std::memory_order_seq_cst)) {
    cut_nap_.store(true, std::memory_order_relaxed);
    endpoint_id = engine_id_;
  }
  if (shared_wait_ != nullptr && shared_wait_->take_left_to_callers()) set_id = fabric_->engine_id();
  if (endpoint_id != 0 || set_id != 0) engine_->wake(endpoint_id, set_id);
}

std::uint32_t RdmaEndpoint::poll_completions() {
  constexpr std::size_t kBatch = 32;
  fi_cq_entry entries[kBatch];
  fi_cq_err_entry error{};
  ssize_t rc = 0;
  {
    const std::lock_guard<std::mutex> lock(progress_mutex_);
    rc = fi_cq_read(cq_.get(), entries, kBatch);
    if (rc == -FI_EAVAIL && fi_cq_readerr(cq_.get(), &error, 0) <= 0) rc = 0;
    // Only a progress thread walks the set for what this read left unasked.
    if (threaded_ && shared_wait_ != nullptr) shared_wait_->note_read();
  }
  TransferSink* transfers = transfers_.load(std::memory_order_acquire);
  if (rc > 0) {
    void* contexts[kBatch];
    const auto count = static_cast<std::size_t>(rc);
    for (std::size_t i = 0; i < count; ++i) contexts[i] = entries[i].op_context;
    if (transfers != nullptr) transfers->on_completions(contexts, count);
    return static_cast<std::uint32_t>(count);
  }
  if (rc == -FI_EAVAIL) {
    // An endpoint torn down under the request: the peer left.
    const bool peer_left = error.err == FI_ENOTCONN || error.err == FI_ECONNRESET || error.err == FI_ECONNABORTED ||
                           error.err == FI_ECANCELED || error.err == EPIPE || error.err == FI_ESHUTDOWN;
    if (transfers != nullptr) {
      transfers->on_failure(error.op_context, peer_left ? kPeerClosed : kIoError, fabric_strerror(error.err));
    }
    return 1;
  }
  return 0;
}

std::uint32_t RdmaEndpoint::progress_once(bool look_around) {
  const std::uint32_t completed = poll_completions();
  if (!look_around) return completed;
  if (threaded_) {
    if (shared_wait_ != nullptr) shared_wait_->serve_all_when_due();
    return completed;
  }
  fabric_->poll_events_now();
  if (stream_looks_.due(kStreamLookInterval)) {
    FrameChannel* channel = stream_.load(std::memory_order_acquire);
    if (channel != nullptr && channel->pump() == FrameChannel::PumpState::kEnded) {
      mark_link_down("the peer closed the connection");
    }
    if (channel != nullptr) channel->flush_queued();
  }
  return completed;
}

Link::Arming RdmaEndpoint::arm() {
  // Long, not endless: the context's connection events (the peer's end)
  // are looked at between sleeps. A provider without a descriptor is polled.
  if (!link_->ready_to_sleep()) return {true};
  const int fd = link_->wait_fd();
  return {false, fd, fd >= 0 ? kCallerSleepSliceMs : kPolledSliceMs};
}

PostResult RdmaEndpoint::post(const CheckedRequest& request, LinkSlot* slot) {
  static_assert(sizeof(LinkSlot) >= sizeof(fi_context2), "a request's slot holds the provider's context");
  if (!ep_) return {PostResult::kFailed, kNotConnected};
  if (threaded_) {
    // The first post since the last polling caller left tells how long
    // callers stay away.
    const std::int64_t left_at = callers_left_ns_.exchange(0, std::memory_order_relaxed);
    if (left_at != 0) callers_stay_away_.store(steady_now_ns() - left_at > kCallersAwayNs, std::memory_order_relaxed);
  }
  iovec iov{request.local, request.size};
  fi_rma_iov rma{request.remote, request.size, request.key};
  void* descriptor = request.descriptor;
  fi_msg_rma message{};
  message.msg_iov = &iov;
  message.desc = &descriptor;
  message.iov_count = 1;
  message.rma_iov = &rma;
  message.rma_iov_count = 1;
  message.context = slot;
  message.addr = FI_ADDR_UNSPEC;
  const ssize_t rc = request.is_read ? fi_readmsg(ep_.get(), &message, FI_COMPLETION)
                                     : fi_writemsg(ep_.get(), &message,
                                                   request.covered_by_later ? FI_COMPLETION
                                                                            : FI_COMPLETION | FI_DELIVERY_COMPLETE);
  if (rc == 0) return {PostResult::kInFlight, 0};
  if (rc == -FI_EAGAIN) return {PostResult::kRetry, 0};
  CVT_ERROR("post: the provider refused %s: %s",
            request.size == 0 ? "an acknowledged empty write" : request.is_read ? "a read" : "a write",
            fabric_error(static_cast<int>(rc)));
  return {PostResult::kFailed, kIoError};
}

void RdmaEndpoint::mark_link_down(const char* why) {
  if (link_down_.exchange(true, std::memory_order_acq_rel)) return;
  if (why != nullptr) CVT_INFO("fabric: link down: %s", why);
  // Requests in flight end now, not at their time limit.
  if (TransferSink* transfers = transfers_.load(std::memory_order_acquire)) transfers->on_peer_gone();
}

namespace {

// A libfabric registration; the provider's key where it chooses them.
class FabricRegistration final : public LinkRegistration {
 public:
  explicit FabricRegistration(FidPtr<fid_mr> mr) : mr_(std::move(mr)) {}
  void* descriptor() const override { return fi_mr_desc(mr_.get()); }
  std::uint64_t key() const override { return fi_mr_key(mr_.get()); }
  // Closes the registration.
  void close() { mr_.reset(); }

 private:
  FidPtr<fid_mr> mr_;
};

}  // namespace

std::unique_ptr<LinkRegistration> RdmaEndpoint::register_memory(void* address, std::uint64_t size,
                                                                 std::uint64_t requested_key, bool device_memory,
                                                                 bool writable) {
  iovec iov{address, size};
  fi_mr_attr attr{};
  attr.mr_iov = &iov;
  attr.iov_count = 1;
  // FI_READ: the region is the source of our writes; FI_WRITE: the
  // destination of our reads.
  attr.access = writable ? FI_READ | FI_WRITE | FI_REMOTE_READ | FI_REMOTE_WRITE : FI_READ | FI_REMOTE_READ;
  attr.requested_key = requested_key;
  attr.iface = device_memory ? FI_HMEM_CUDA : FI_HMEM_SYSTEM;
  fid_mr* mr = nullptr;
  int rc = fi_mr_regattr(domain_.get(), &attr, 0, &mr);
  if (rc != 0) {
    CVT_DEBUG("fabric: registration of %llu bytes refused: %s", static_cast<unsigned long long>(size),
              fabric_error(rc));
    return nullptr;
  }
  FidPtr<fid_mr> owned(mr);
  if (info_->domain_attr->mr_mode & FI_MR_ENDPOINT) {
    const std::lock_guard<std::mutex> lock(progress_mutex_);
    rc = ep_ ? fi_mr_bind(mr, &ep_->fid, 0) : -FI_ENOTCONN;
    if (rc == 0) rc = fi_mr_enable(mr);
    if (rc != 0) {
      CVT_ERROR("fabric: cannot enable region: %s", fabric_error(rc));
      return nullptr;
    }
  }
  return std::make_unique<FabricRegistration>(std::move(owned));
}

void RdmaEndpoint::release_memory(std::unique_ptr<LinkRegistration> registration) {
  if (!registration) return;
  bool served = false;
  {
    const std::lock_guard<std::mutex> lock(progress_mutex_);
    served = ep_ != nullptr;
    static_cast<FabricRegistration&>(*registration).close();
  }
  // Over a shared wait set, the read of another queue of the fabric may be
  // serving an access to the region.
  if (served && shared_wait_ != nullptr) shared_wait_->wait_out_readers();
}

bool RdmaEndpoint::chooses_keys() const { return (info_->domain_attr->mr_mode & FI_MR_PROV_KEY) != 0; }
bool RdmaEndpoint::virtual_addressing() const { return (info_->domain_attr->mr_mode & FI_MR_VIRT_ADDR) != 0; }
bool RdmaEndpoint::supports_device_memory() const { return (info_->caps & FI_HMEM) != 0; }
const char* RdmaEndpoint::name() const { return info_->fabric_attr->prov_name; }

}  // namespace transport
}  // namespace corvane
