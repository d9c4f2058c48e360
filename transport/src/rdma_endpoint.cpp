#include "rdma_endpoint.h"

#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstring>

#include "context_impl.h"
#include "host_local_fabric.h"
#include "log.h"
#include "settings.h"
#include "socket_io.h"
#include "status.h"
#include "transfers.h"

namespace corvane {
namespace transport {

namespace {

constexpr int kProgressWaitMs = 100;
// How long the progress thread keeps polling after the provider woke it:
// operations tend to come in bursts, and a thread that went back to sleep
// costs the next one a wake-up.
constexpr auto kProgressSpin = std::chrono::microseconds(200);
constexpr auto kCallerPollingNap = std::chrono::microseconds(50);
// While a caller polls, the stream is looked at every this many naps, so the
// peer's requests wait about a millisecond at most.
constexpr unsigned kNapsPerStreamPump = 16;
// Without a progress thread, how often progress_once() looks at the stream:
// a system call, too dear for every pass of a polling caller.
constexpr auto kStreamLookInterval = std::chrono::microseconds(50);
// A shared-memory initiator rings the peer's doorbell when its last ring is
// older than this: the peer's progress thread, woken by that ring, is still
// polling (kProgressSpin after the ring), so the operation cannot find it asleep.
constexpr auto kRingInterval = std::chrono::microseconds(100);
static_assert(kRingInterval < kProgressSpin, "a ring must keep the peer polling past the next interval");

// Which of an endpoint's descriptors woke the progress thread.
constexpr std::uint32_t kQueueTag = 1;
constexpr std::uint32_t kBellTag = 2;
constexpr std::uint32_t kStreamTag = 3;

std::int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Deadline::Clock::now().time_since_epoch()).count();
}

std::string bell_name(const std::string& endpoint_name) { return endpoint_name + ".bell"; }

// A peer's shared-memory address: a printable name without path separators,
// NUL-terminated as the provider's string addresses are.
bool valid_host_local_address(const std::vector<std::uint8_t>& address) {
  if (address.size() < 2 || address.back() != 0) return false;
  for (std::size_t i = 0; i + 1 < address.size(); ++i) {
    std::uint8_t c = address[i];
    if (c < 0x21 || c > 0x7e || c == '/') return false;
  }
  return true;
}

// Room for a connection-management entry and the nonce carried with it.
struct CmEvent {
  alignas(fi_eq_cm_entry) std::uint8_t bytes[sizeof(fi_eq_cm_entry) + 64];
  fi_eq_cm_entry* entry() { return reinterpret_cast<fi_eq_cm_entry*>(bytes); }
};

FidPtr<fid_eq> open_eq(fid_fabric* fabric) {
  fi_eq_attr attr{};
  attr.size = 16;
  attr.wait_obj = FI_WAIT_UNSPEC;
  fid_eq* eq = nullptr;
  int rc = fi_eq_open(fabric, &attr, &eq, nullptr);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open event queue: %s", fabric_error(rc));
    return nullptr;
  }
  return FidPtr<fid_eq>(eq);
}

// Reads the next connection-management event. Returns its type, or a negative
// code: -FI_ETIMEDOUT at the deadline, another code on an error event.
// The set-up stream is watched meanwhile: a peer that closed it will not connect.
long next_cm_event(fid_eq* eq, int stream_fd, CmEvent& event, const Deadline& deadline,
                   std::size_t* length = nullptr) {
  for (;;) {
    if (peer_closed(stream_fd)) {
      CVT_ERROR("fabric: the peer closed the set-up stream before the fabric connection was made");
      return -FI_ECONNABORTED;
    }
    std::uint32_t type = 0;
    int wait = std::min(deadline.poll_ms(), kProgressWaitMs);
    ssize_t rc = fi_eq_sread(eq, &type, event.bytes, sizeof event.bytes, wait, 0);
    if (rc >= 0) {
      if (length != nullptr) *length = static_cast<std::size_t>(rc);
      return static_cast<long>(type);
    }
    if (rc == -FI_EAVAIL) {
      fi_eq_err_entry error{};
      fi_eq_readerr(eq, &error, 0);
      CVT_ERROR("fabric: connection failed: %s", fabric_strerror(error.err));
      return error.err > 0 ? -error.err : -FI_ECONNREFUSED;
    }
    if (rc != -FI_EAGAIN && rc != -FI_ETIMEDOUT && rc != -FI_EINTR) {
      CVT_ERROR("fabric: reading connection events: %s", fabric_error(rc));
      return rc;
    }
    if (deadline.expired()) return -FI_ETIMEDOUT;
  }
}

bool nonce_matches(const CmEvent& event, std::size_t length, const Nonce& nonce) {
  if (length < sizeof(fi_eq_cm_entry) + nonce.size()) return false;
  const std::uint8_t* data = event.bytes + sizeof(fi_eq_cm_entry);
  // Constant-time compare: how much of a guess matched must not show.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < nonce.size(); ++i) diff = static_cast<std::uint8_t>(diff | (data[i] ^ nonce[i]));
  return diff == 0;
}

}  // namespace

// ---- FabricListener ----

std::unique_ptr<FabricListener> FabricListener::open(const std::string& node) {
  std::unique_ptr<FabricListener> listener(new FabricListener());
  listener->info_ = fabric_info(node, "0", true);
  if (!listener->info_) return nullptr;
  listener->fabric_ = open_fabric(listener->info_.get());
  if (!listener->fabric_) return nullptr;
  fid_fabric* fabric = listener->fabric_.get();
  listener->eq_ = open_eq(fabric);
  if (!listener->eq_) return nullptr;
  fid_pep* pep = nullptr;
  int rc = fi_passive_ep(fabric, listener->info_.get(), &pep, nullptr);
  if (rc == 0) {
    listener->pep_.reset(pep);
    rc = fi_pep_bind(pep, &listener->eq_->fid, 0);
  }
  if (rc == 0) rc = fi_listen(pep);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot listen on %s: %s", node.c_str(), fabric_error(rc));
    return nullptr;
  }
  std::uint8_t address[wire::kMaxFabricAddress];
  std::size_t length = sizeof address;
  rc = fi_getname(&pep->fid, address, &length);
  if (rc != 0 || length == 0 || length > sizeof address) {
    CVT_ERROR("fabric: cannot read the listening address: %s", fabric_error(rc));
    return nullptr;
  }
  listener->address_format_ = listener->info_->addr_format;
  listener->address_.assign(address, address + length);
  return listener;
}

FabricListener::~FabricListener() = default;

std::unique_ptr<RdmaEndpoint> FabricListener::accept(std::unique_ptr<FabricListener> listener, const Nonce& nonce,
                                                     int stream_fd, const Deadline& deadline) {
  for (;;) {
    CmEvent event;
    std::size_t length = 0;
    long type = next_cm_event(listener->eq_.get(), stream_fd, event, deadline, &length);
    if (type == -FI_ETIMEDOUT) {
      CVT_ERROR("fabric: peer did not connect within CVT_HANDSHAKE_TIMEOUT_MS");
      return nullptr;
    }
    if (type < 0) return nullptr;
    if (type != FI_CONNREQ) continue;
    InfoPtr request(event.entry()->info);
    if (!nonce_matches(event, length, nonce)) {
      CVT_WARN("fabric: rejected a connection request that did not present this set-up's nonce");
      fi_reject(listener->pep_.get(), request->handle, nullptr, 0);
      continue;
    }
    std::unique_ptr<RdmaEndpoint> endpoint(new RdmaEndpoint());
    endpoint->fabric_ = std::move(listener->fabric_);
    endpoint->eq_ = std::move(listener->eq_);
    if (!endpoint->open_resources(request.get(), endpoint->fabric_.get(), endpoint->eq_.get())) {
      fi_reject(listener->pep_.get(), request->handle, nullptr, 0);
      // The passive endpoint goes before the fabric it lives on.
      listener->pep_.reset();
      return nullptr;
    }
    endpoint->info_ = std::move(request);
    int rc = fi_accept(endpoint->ep_.get(), nullptr, 0);
    if (rc != 0) {
      CVT_ERROR("fabric: accept failed: %s", fabric_error(rc));
      listener->pep_.reset();
      return nullptr;
    }
    bool connected = endpoint->wait_connected(stream_fd, deadline, listener->pep_.get());
    listener->pep_.reset();
    if (!connected) return nullptr;
    endpoint->start_progress();
    return endpoint;
  }
}

// ---- RdmaEndpoint ----

std::unique_ptr<RdmaEndpoint> RdmaEndpoint::connect(std::uint32_t address_format,
                                                    const std::vector<std::uint8_t>& address, const Nonce& nonce,
                                                    int stream_fd, const Deadline& deadline) {
  InfoPtr info = query_fabric(nullptr, nullptr, 0, [&](fi_info* hints) {
    // fi_freeinfo releases the address with free().
    hints->dest_addr = std::malloc(address.size());
    if (hints->dest_addr == nullptr) return false;
    std::memcpy(hints->dest_addr, address.data(), address.size());
    hints->dest_addrlen = address.size();
    hints->addr_format = address_format;
    return true;
  });
  if (!info) return nullptr;
  std::unique_ptr<RdmaEndpoint> endpoint(new RdmaEndpoint());
  fi_info* found = info.get();
  endpoint->info_ = std::move(info);
  endpoint->fabric_ = open_fabric(found);
  if (!endpoint->fabric_) return nullptr;
  fid_fabric* fabric = endpoint->fabric_.get();
  endpoint->eq_ = open_eq(fabric);
  if (!endpoint->eq_ || !endpoint->open_resources(found, fabric, endpoint->eq_.get())) return nullptr;
  int rc = fi_connect(endpoint->ep_.get(), found->dest_addr, nonce.data(), nonce.size());
  if (rc != 0) {
    CVT_ERROR("fabric: connect failed: %s", fabric_error(rc));
    return nullptr;
  }
  if (!endpoint->wait_connected(stream_fd, deadline, nullptr)) return nullptr;
  endpoint->start_progress();
  return endpoint;
}

std::unique_ptr<RdmaEndpoint> RdmaEndpoint::open_host_local(int stream_fd) {
  sweep_stale_host_local_segments();
  const std::string name = next_host_local_name();
  InfoPtr info = host_local_info(name);
  if (!info) return nullptr;
  std::unique_ptr<RdmaEndpoint> endpoint(new RdmaEndpoint());
  endpoint->host_local_ = true;
  endpoint->stream_fd_ = stream_fd;
  fi_info* found = info.get();
  endpoint->info_ = std::move(info);
  endpoint->bell_ = Doorbell::open(bell_name(name));
  if (!endpoint->bell_.valid()) return nullptr;
  endpoint->fabric_ = open_fabric(found);
  if (!endpoint->fabric_ || !endpoint->open_resources(found, endpoint->fabric_.get(), nullptr)) return nullptr;
  char address[wire::kMaxFabricAddress];
  std::size_t length = sizeof address;
  int rc = fi_getname(&endpoint->ep_->fid, address, &length);
  if (rc != 0 || length == 0 || length > sizeof address) {
    CVT_ERROR("fabric: cannot read the shared-memory address: %s", fabric_error(rc));
    return nullptr;
  }
  endpoint->local_address_.assign(address, address + length);
  if (endpoint->local_address_.back() != 0) endpoint->local_address_.push_back(0);
  if (endpoint->local_address_.size() > wire::kMaxFabricAddress ||
      std::string(address, strnlen(address, length)) != name) {
    CVT_ERROR("fabric: the shared-memory endpoint did not take the name %s", name.c_str());
    return nullptr;
  }
  return endpoint;
}

bool RdmaEndpoint::connect_host_local(const std::vector<std::uint8_t>& peer_address) {
  if (!valid_host_local_address(peer_address)) {
    CVT_ERROR("fabric: the peer sent a malformed shared-memory address (%zu bytes)", peer_address.size());
    return false;
  }
  // The provider maps a peer's segment only when it first sends, so a name
  // nobody holds would pass here; the peer's doorbell answers only while its
  // endpoint is open.
  const std::string bell = bell_name(reinterpret_cast<const char*>(peer_address.data()));
  if (!bell_.ring(bell)) {
    CVT_ERROR("fabric: no shared-memory endpoint answers at %s", reinterpret_cast<const char*>(peer_address.data()));
    return false;
  }
  fi_addr_t peer = FI_ADDR_UNSPEC;
  int inserted = fi_av_insert(av_.get(), peer_address.data(), 1, &peer, 0, nullptr);
  if (inserted != 1) {
    CVT_ERROR("fabric: cannot address the peer's shared memory %s: %s",
              reinterpret_cast<const char*>(peer_address.data()), fabric_error(inserted));
    return false;
  }
  peer_ = peer;
  peer_bell_ = bell;
  start_progress();
  return true;
}

bool RdmaEndpoint::open_resources(fi_info* info, fid_fabric* fabric, fid_eq* eq) {
  fid_domain* domain = nullptr;
  int rc = fi_domain(fabric, info, &domain, nullptr);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open domain: %s", fabric_error(rc));
    return false;
  }
  domain_.reset(domain);
  fi_cq_attr cq_attr{};
  // Room for every request the provider may hold, so none is lost to an
  // overrun queue.
  cq_attr.size = std::max<std::size_t>(info->tx_attr->size, 1024);
  cq_attr.format = FI_CQ_FORMAT_CONTEXT;
  // Shared memory offers no wait object; its doorbell stands in.
  cq_attr.wait_obj = eq != nullptr ? FI_WAIT_FD : FI_WAIT_NONE;
  fid_cq* cq = nullptr;
  rc = fi_cq_open(domain, &cq_attr, &cq, nullptr);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open completion queue: %s", fabric_error(rc));
    return false;
  }
  cq_.reset(cq);
  fid_ep* ep = nullptr;
  rc = fi_endpoint(domain, info, &ep, nullptr);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open endpoint: %s", fabric_error(rc));
    return false;
  }
  ep_.reset(ep);
  if (eq != nullptr) {
    rc = fi_ep_bind(ep, &eq->fid, 0);
  } else {
    fi_av_attr av_attr{};
    av_attr.type = FI_AV_TABLE;
    av_attr.count = 1;
    fid_av* av = nullptr;
    rc = fi_av_open(domain, &av_attr, &av, nullptr);
    if (rc == 0) {
      av_.reset(av);
      rc = fi_ep_bind(ep, &av->fid, 0);
    }
  }
  if (rc == 0) rc = fi_ep_bind(ep, &cq->fid, FI_TRANSMIT | FI_RECV);
  if (rc == 0) rc = fi_enable(ep);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot enable endpoint: %s", fabric_error(rc));
    return false;
  }
  return true;
}

bool RdmaEndpoint::wait_connected(int stream_fd, const Deadline& deadline, fid_pep* rejecting) {
  for (;;) {
    CmEvent event;
    long type = next_cm_event(eq_.get(), stream_fd, event, deadline);
    if (type == FI_CONNECTED) return true;
    if (type == FI_CONNREQ) {
      // A second request while this set-up completes: not ours to take.
      InfoPtr request(event.entry()->info);
      if (rejecting != nullptr) fi_reject(rejecting, request->handle, nullptr, 0);
      continue;
    }
    if (type == -FI_ETIMEDOUT) {
      CVT_ERROR("fabric: connection not established within CVT_HANDSHAKE_TIMEOUT_MS");
      return false;
    }
    if (type < 0 || type == FI_SHUTDOWN) {
      if (type == FI_SHUTDOWN) CVT_ERROR("fabric: peer closed the connection during set-up");
      return false;
    }
  }
}

void RdmaEndpoint::start_progress() {
  if (settings().progress == ProgressMode::kCaller) return;
  engine_ = &current_context().engine();
  ProgressEngine& engine = *engine_;
  if (!host_local_ && fi_control(&cq_->fid, FI_GETWAIT, &wait_fd_) != 0) wait_fd_ = -1;
  engine_id_ = engine.attach(this);
  // Without the thread, the application's own calls drive this end.
  if (engine_id_ == 0) return;
  threaded_ = true;
  if (host_local_) {
    engine.watch(engine_id_, bell_.fd(), kBellTag, EPOLLIN);
  } else if (wait_fd_ >= 0) {
    engine.watch(engine_id_, wait_fd_, kQueueTag, EPOLLIN);
  }
  engine.wake(engine_id_);
}

void RdmaEndpoint::stop_progress() {
  if (engine_id_ == 0) return;
  engine_->detach(engine_id_);
  engine_id_ = 0;
}

RdmaEndpoint::~RdmaEndpoint() {
  stop_progress();
  // The endpoint goes before its queue, which it completes into.
  ep_.reset();
  cq_.reset();
}

void RdmaEndpoint::quiesce() {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  ep_.reset();
}

void RdmaEndpoint::serve_stream(FrameChannel* channel) {
  stream_.store(channel, std::memory_order_release);
  if (engine_id_ != 0) engine_->wake(engine_id_);
}

ProgressEngine::Client::Next RdmaEndpoint::engine_pass() {
  const auto now = Deadline::Clock::now();
  if (pollers_.load(std::memory_order_acquire) > 0) {
    // A caller polls and drives the provider itself: stay off its CPU, but
    // not for long, as this end may be the target of the peer's next access.
    spin_until_ = now + kProgressSpin;
    if (++naps_ % kNapsPerStreamPump == 0) pump_stream();
    return {Next::kAt, now + kCallerPollingNap};
  }
  // Reading the bell costs a system call: while spinning, now and then is
  // enough, since a late read only extends the spin.
  if (host_local_ && polls_ % 64 == 0 && bell_.drain()) spin_until_ = now + kProgressSpin;
  poll_completions();
  if (!host_local_) poll_events();
  // Requests the provider had no room for go out as soon as it has.
  if (Transfers* transfers = transfers_.load(std::memory_order_acquire);
      transfers != nullptr && transfers->has_waiting()) {
    transfers->post_waiting_now();
    spin_until_ = now + kProgressSpin;
  }
  // Shared memory completes a request only as both ends poll, and no
  // descriptor wakes either for that: while requests are in flight this end
  // polls, and keeps the peer polling.
  if (host_local_) {
    if (Transfers* transfers = transfers_.load(std::memory_order_acquire);
        transfers != nullptr && transfers->has_in_flight()) {
      spin_until_ = now + kProgressSpin;
      ring_peer();
    }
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
  if (!host_local_ && wait_fd_ >= 0) {
    fid_t fid = &cq_->fid;
    // The provider may have work to do before its descriptor tells the truth.
    if (fi_trywait(fabric_.get(), &fid, 1) != FI_SUCCESS) return {Next::kSpin, {}};
  }
  watch_stream(stream_wanted_);
  if (!host_local_ && wait_fd_ < 0) return {Next::kAt, now + std::chrono::milliseconds(1)};
  // A full inbox is looked at again soon, as the application empties it,
  // and a full socket as the peer reads.
  if (queued || (!stream_wanted_ && stream != nullptr)) return {Next::kAt, now + std::chrono::milliseconds(1)};
  return {Next::kSleep, {}};
}

void RdmaEndpoint::engine_event(std::uint32_t tag, std::uint32_t events) {
  if (tag == kStreamTag) {
    if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
      // A closed stream stays readable: it is watched no more.
      stream_hung_up_ = true;
      // The set-up stream closes when the peer goes, even when it was
      // killed; shared memory reports the peer's end no other way.
      if (host_local_) mark_link_down("the peer closed the connection");
    }
    stream_readable_ = true;
    watch_stream(false);
    return;
  }
  if (tag == kBellTag) bell_.drain();
  spin_until_ = Deadline::Clock::now() + kProgressSpin;
}

void RdmaEndpoint::watch_stream(bool for_bytes) {
  FrameChannel* channel = stream_.load(std::memory_order_acquire);
  const int fd = host_local_ ? stream_fd_ : (channel != nullptr ? channel->fd() : -1);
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
  if (now_ns() < polled_until_ns_.load(std::memory_order_relaxed)) return;
  engine_->wake(engine_id_);
}

void RdmaEndpoint::ring_peer() {
  const std::int64_t now = now_ns();
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kRingInterval).count();
  std::int64_t last = last_ring_ns_.load(std::memory_order_relaxed);
  if (now - last < interval) return;
  if (!last_ring_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) return;  // another caller rang
  if (!bell_.ring(peer_bell_)) CVT_DEBUG("fabric: the peer's doorbell %s does not answer", peer_bell_.c_str());
}

RdmaEndpoint::PollerGuard::PollerGuard(RdmaEndpoint& endpoint) : endpoint_(endpoint) {
  endpoint_.pollers_.fetch_add(1, std::memory_order_seq_cst);
}

RdmaEndpoint::PollerGuard::~PollerGuard() { endpoint_.pollers_.fetch_sub(1, std::memory_order_seq_cst); }

std::uint32_t RdmaEndpoint::poll_completions() {
  constexpr std::size_t kBatch = 32;
  fi_cq_entry entries[kBatch];
  fi_cq_err_entry error{};
  ssize_t rc = 0;
  {
    std::lock_guard<std::mutex> lock(progress_mutex_);
    rc = fi_cq_read(cq_.get(), entries, kBatch);
    if (rc == -FI_EAVAIL && fi_cq_readerr(cq_.get(), &error, 0) <= 0) rc = 0;
  }
  Transfers* transfers = transfers_.load(std::memory_order_acquire);
  if (rc > 0) {
    void* contexts[kBatch];
    const auto count = static_cast<std::size_t>(rc);
    for (std::size_t i = 0; i < count; ++i) contexts[i] = entries[i].op_context;
    if (transfers != nullptr) transfers->on_completions(contexts, count);
    return static_cast<std::uint32_t>(count);
  }
  if (rc == -FI_EAVAIL) {
    if (transfers != nullptr) transfers->on_failure(error.op_context, error.err);
    return 1;
  }
  return 0;
}

std::uint32_t RdmaEndpoint::progress_once() {
  const std::uint32_t completed = poll_completions();
  if (threaded_) return completed;
  if (!host_local_) poll_events();
  const std::int64_t now = now_ns();
  const std::int64_t interval = std::chrono::duration_cast<std::chrono::nanoseconds>(kStreamLookInterval).count();
  std::int64_t last = last_stream_look_ns_.load(std::memory_order_relaxed);
  if (now - last >= interval && last_stream_look_ns_.compare_exchange_strong(last, now, std::memory_order_relaxed)) {
    FrameChannel* channel = stream_.load(std::memory_order_acquire);
    if (channel != nullptr && channel->pump() == FrameChannel::PumpState::kEnded) {
      mark_link_down("the peer closed the connection");
    }
    if (channel != nullptr) channel->flush_queued();
  }
  return completed;
}

void RdmaEndpoint::wait_for_traffic(int fd, int timeout_ms) {
  pollfd polls[2] = {{fd, POLLIN, 0}, {-1, POLLIN, 0}};
  if (host_local_) {
    polls[1].fd = bell_.fd();
  } else {
    int wait_fd = -1;
    fid_t fid = &cq_->fid;
    // The provider may have work to do before its descriptor tells the truth.
    if (fi_control(&cq_->fid, FI_GETWAIT, &wait_fd) != 0 || fi_trywait(fabric_.get(), &fid, 1) != FI_SUCCESS) return;
    polls[1].fd = wait_fd;
  }
  if (::poll(polls, 2, timeout_ms) > 0 && host_local_ && polls[1].revents != 0) bell_.drain();
}

ssize_t RdmaEndpoint::post(const CheckedRequest& request, void* context) {
  if (!ep_) return -FI_ENOTCONN;
  iovec iov{request.local, request.size};
  fi_rma_iov rma{request.remote, request.size, request.key};
  void* descriptor = request.descriptor;
  fi_msg_rma message{};
  message.msg_iov = &iov;
  message.desc = &descriptor;
  message.iov_count = 1;
  message.rma_iov = &rma;
  message.rma_iov_count = 1;
  message.context = context;
  message.addr = peer_;
  return request.is_read ? fi_readmsg(ep_.get(), &message, FI_COMPLETION)
                         : fi_writemsg(ep_.get(), &message, FI_COMPLETION | FI_DELIVERY_COMPLETE);
}

void RdmaEndpoint::poll_events() {
  std::uint32_t type = 0;
  CmEvent event;
  ssize_t rc = fi_eq_read(eq_.get(), &type, event.bytes, sizeof event.bytes, 0);
  if (rc >= 0 && type == FI_SHUTDOWN) {
    mark_link_down(nullptr);
  } else if (rc == -FI_EAVAIL) {
    fi_eq_err_entry error{};
    fi_eq_readerr(eq_.get(), &error, 0);
    mark_link_down(fabric_strerror(error.err));
  }
}

void RdmaEndpoint::mark_link_down(const char* why) {
  if (link_down_.exchange(true, std::memory_order_acq_rel)) return;
  if (why != nullptr) CVT_INFO("fabric: link down: %s", why);
  // Requests in flight end now, not at their time limit.
  if (Transfers* transfers = transfers_.load(std::memory_order_acquire)) transfers->on_peer_gone();
}

FidPtr<fid_mr> RdmaEndpoint::register_memory(void* address, std::uint64_t size, std::uint64_t requested_key,
                                             bool device_memory, bool writable) {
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
    std::lock_guard<std::mutex> lock(progress_mutex_);
    rc = ep_ ? fi_mr_bind(mr, &ep_->fid, 0) : -FI_ENOTCONN;
    if (rc == 0) rc = fi_mr_enable(mr);
    if (rc != 0) {
      CVT_ERROR("fabric: cannot enable region: %s", fabric_error(rc));
      return nullptr;
    }
  }
  return owned;
}

void RdmaEndpoint::release_memory(FidPtr<fid_mr> mr) {
  std::lock_guard<std::mutex> lock(progress_mutex_);
  mr.reset();
}

bool RdmaEndpoint::provider_chooses_keys() const { return (info_->domain_attr->mr_mode & FI_MR_PROV_KEY) != 0; }
bool RdmaEndpoint::virtual_addressing() const { return (info_->domain_attr->mr_mode & FI_MR_VIRT_ADDR) != 0; }
bool RdmaEndpoint::supports_device_memory() const { return (info_->caps & FI_HMEM) != 0; }
const char* RdmaEndpoint::provider_name() const { return info_->fabric_attr->prov_name; }

}  // namespace transport
}  // namespace corvane
