#include <sys/random.h>

#include <algorithm>
#include <cstring>

#include "os/cloexec_scope.h"
#include "core/connection_impl.h"
#include "os/resource_exhaustion.h"
#include "setup/handshake.h"
#include "util/log.h"
#include "os/memory_probe.h"
#include "util/settings.h"
#include "util/status.h"

namespace corvane {
namespace transport {
namespace {

const char* side_name(FailSide side) {
  return side == FailSide::kServer ? "server" : side == FailSide::kClient ? "client" : "";
}

// What a registration may expose: the whole range must be there, as an
// adapter's pinning demands, and GPU memory must lie in one live allocation.
struct RangeCheck {
  bool ok = false;
  bool writable = false;  // false: the peer may read the region only
  bool gpu = false;       // in a GPU allocation
};

// A real GPU's memory registers as device memory; the stand-in's is
// host-coherent and registers like host memory, as device memory does on a
// GPUDirect-capable adapter.
#ifdef CVT_REAL_CUDA
constexpr bool kGpuMemoryRegistersAsDevice = true;
#else
constexpr bool kGpuMemoryRegistersAsDevice = false;
#endif

RangeCheck check_range(void* address, std::uint64_t size) {
  DeviceAllocation allocation;
  if (device_allocation_of(address, &allocation)) {
    const auto start = reinterpret_cast<std::uintptr_t>(address);
    if (size > allocation.size || start - allocation.base > allocation.size - size) {
      CVT_ERROR("register_region: %llu bytes at %p run past the end of their GPU allocation (%llu bytes at %#llx)",
                static_cast<unsigned long long>(size), address, static_cast<unsigned long long>(allocation.size),
                static_cast<unsigned long long>(allocation.base));
      return {};
    }
    return {true, true, true};
  }
  if (touches_device_address_space(address, size)) {
    CVT_ERROR("register_region: %llu bytes at %p reach GPU memory outside every live allocation",
              static_cast<unsigned long long>(size), address);
    return {};
  }
  HostRangeProbe probe = probe_host_range(address, size);
  if (probe.access == RangeAccess::kNone) {
    CVT_ERROR("register_region: %llu bytes at %p: %s", static_cast<unsigned long long>(size), address, probe.why);
    return {};
  }
  return {true, probe.access == RangeAccess::kReadWrite, false};
}

std::uint32_t random_key() {
  std::uint32_t key = 0;
  while (key == 0) {
    if (getrandom(&key, sizeof key, 0) != static_cast<ssize_t>(sizeof key)) key = 0;
  }
  return key;
}

// Descriptors one end's upgrade may need at once: the fabric's queues and
// their wait objects, the endpoint's sockets, the passive endpoint.
constexpr std::uint64_t kDescriptorsPerUpgrade = 16;

}  // namespace

// ---- Impl ----

std::unique_ptr<Connection> Connection::Impl::make_listener(std::vector<UniqueFd> listeners, std::uint16_t port,
                                                         std::shared_ptr<Context::Impl> context) {
  std::unique_ptr<Impl> impl(new Impl());
  impl->context_ = std::move(context);
  impl->side_ = FailSide::kServer;
  impl->listeners_ = std::move(listeners);
  impl->listen_port_ = port;
  return std::unique_ptr<Connection>(new Connection(std::move(impl)));
}

std::unique_ptr<Connection> Connection::Impl::make_stream(UniqueFd fd, FailSide side,
                                                       std::shared_ptr<Context::Impl> context) {
  std::unique_ptr<Impl> impl(new Impl());
  impl->context_ = std::move(context);
  impl->side_ = side;
  impl->channel_ = std::make_unique<FrameChannel>(std::move(fd));
  impl->context_->add(impl.get());
  Impl* state = impl.get();
  std::unique_ptr<Connection> connection(new Connection(std::move(impl)));
  state->owner_ = connection.get();
  return connection;
}

Connection::Impl::~Impl() {
  // No pass of the context's progress() reaches this end from here on.
  if (context_) context_->remove(this);
  // Nothing drives the endpoint once its thread has stopped; closing it then
  // cuts what is still in flight and frees every buffer from the provider.
  // Regions belong to the endpoint's domain and go next; the socket closes
  // last.
  if (rdma_) rdma_->stop_progress();
  if (transfers_) transfers_->fail_all(kCanceled, true);
  // Where the link can, the peer is put out of reach of every region before
  // its registration goes, so nothing of the peer's lands in memory the
  // application may now reuse.
  const Deadline withdrawals(settings().op_timeout);
  bool withdrawn = true;
  for (auto& entry : regions_) {
    if (!rdma_) continue;
    std::unique_ptr<LinkRegistration> registration = entry.second->take_registration();
    if (registration && rdma_->withdraw_memory(*registration, withdrawals) == Link::Withdrawal::kTimedOut) {
      withdrawn = false;
    }
    rdma_->release_memory(std::move(registration));
  }
  if (!withdrawn) CVT_ERROR("connection: a copy of the peer's into a region did not end within CVT_OP_TIMEOUT_MS");
  regions_.clear();
  live_keys_.clear();
  rdma_.reset();
  transfers_.reset();
}

void Connection::Impl::end(const char* why, std::int32_t status) {
  // A failure seen by several paths at once (an error completion, the
  // link's end) is one line.
  if (!ended_.exchange(true)) CVT_ERROR("%s connection ended: %s", side_name(side_), why);
  // The requests fail first, with this end's reason: a progress thread that
  // found the stream shut would take it for the peer's end.
  if (transfers_) transfers_->fail_all(status, true);
  if (channel_) channel_->shut_down();
}

bool Connection::Impl::peer_gone() {
  return (rdma_ && rdma_->link_down()) ||
         (channel_ && !channel_->broken() && channel_->pump() == FrameChannel::PumpState::kEnded);
}

std::int32_t Connection::Impl::upgrade(ConnectionSide side) {
  if (!channel_ || channel_->broken()) {
    CVT_ERROR("upgrade: not a connected stream");
    return kNotConnected;
  }
  if (upgraded()) {
    CVT_ERROR("upgrade: connection is already upgraded");
    return kInvalidArgument;
  }
  side_ = side == SERVER ? FailSide::kServer : FailSide::kClient;
  Deadline deadline(settings().handshake_timeout);
  std::int32_t status = kOk;
  forget_noted_failures();  // what an earlier call on this thread left noted
  {
    // Everything libfabric keeps open for this connection is opened in here:
    // listener, accepted and connecting sockets, queues and their epoll sets
    // and socket pairs, the shared-memory endpoint. Once connected, tcp and
    // shm open nothing that outlives a call (shm maps peers through
    // shm_open, which glibc already makes close-on-exec).
    CloexecScope cloexec;
    Negotiation negotiated =
        side == SERVER ? negotiate_as_server(context_->links(), *channel_, deadline)
                       : negotiate_as_client(context_->links(), *channel_, deadline);
    status = negotiated.status;
    rdma_ = std::move(negotiated.endpoint);
  }
  if (status != kOk) {
    std::uint64_t limit = 0;
    if (status == kIoError && ran_out_of_descriptors(kDescriptorsPerUpgrade, &limit)) {
      CVT_ERROR("upgrade: this process has run out of file descriptors (RLIMIT_NOFILE is %llu; raise it with "
                "ulimit -n)",
                static_cast<unsigned long long>(limit));
      status = kTooManyFiles;
    } else if (status == kIoError && ran_out_of_memory(&limit)) {
      if (limit != 0) {
        CVT_ERROR("upgrade: this process has run out of memory (RLIMIT_AS is %llu bytes; a shared-memory connection "
                  "end maps about 32 MiB)",
                  static_cast<unsigned long long>(limit));
      } else {
        CVT_ERROR("upgrade: this process has run out of memory");
      }
      status = kNoMemory;
    }
    rdma_.reset();
    channel_->shut_down();
    return status;
  }
  CVT_INFO("upgrade: %s end connected over %s", side == SERVER ? "server" : "client", rdma_->name());
  channel_->set_control_handler(
      [this](std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
        return on_control(type, payload, length);
      });
  transfers_ = std::make_unique<Transfers>(
      *rdma_, Transfers::Hooks{[this](std::uint32_t key) { finish_use(key); },
                               [this](const char* why, std::int32_t others) { end(why, others); },
                               [this] { return peer_gone(); },
                               [this](const std::vector<std::uint8_t>& bytes) { return send_notification(bytes); },
                               [this] { notifications_in_.close(); }},
      settings());
  rdma_->attach(transfers_.get());
  rdma_->serve_stream(channel_.get());
  return kOk;
}

std::unique_ptr<Connection> Connection::Impl::accept() {
  if (!is_listener()) {
    CVT_ERROR("accept: not a listening connection");
    return nullptr;
  }
  if (inject_failure("accept", FailSide::kServer)) return nullptr;
  UniqueFd fd = accept_one(listeners_, Deadline(settings().accept_timeout));
  if (!fd) return nullptr;
  return make_stream(std::move(fd), FailSide::kServer, context_);
}

std::uint16_t Connection::Impl::local_port() const {
  if (is_listener()) return listen_port_;
  return channel_ ? local_port_of(channel_->fd()) : 0;
}

std::int32_t Connection::Impl::send_all(const void* buffer, std::uint64_t size) {
  if (inject_failure("send_all", side_)) return kInjectedFailure;
  if (!channel_) {
    CVT_ERROR("send_all: not a connected stream");
    return kNotConnected;
  }
  if (size == 0) return kOk;
  if (buffer == nullptr) {
    CVT_ERROR("send_all: null buffer");
    return kInvalidArgument;
  }
  IoResult result = channel_->send_data(buffer, size, Deadline(settings().io_timeout));
  if (result != IoResult::kOk && result != IoResult::kProtocol) {
    CVT_ERROR("%s send_all of %llu bytes failed: %s", side_name(side_), static_cast<unsigned long long>(size),
              describe(result));
  }
  if (status_of(result) == kPeerClosed) peer_end_told_.store(true);
  return status_of(result);
}

std::int32_t Connection::Impl::recv_all(void* buffer, std::uint64_t size) {
  FailAction action = failpoint("recv_all", side_);
  if (action == FailAction::kFail) {
    CVT_ERROR("recv_all: failed by CVT_FAILPOINTS");
    return kInjectedFailure;
  }
  if (!channel_) {
    CVT_ERROR("recv_all: not a connected stream");
    return kNotConnected;
  }
  if (size == 0) return kOk;
  if (buffer == nullptr) {
    CVT_ERROR("recv_all: null buffer");
    return kInvalidArgument;
  }
  const Deadline deadline(settings().io_timeout);
  if (transfers_ && settings().progress == ProgressMode::kCaller) {
    // Nobody else serves the peer's transfers to this end meanwhile, nor
    // the library's messages the bytes may wait behind.
    while (!deadline.expired()) {
      // The library's messages go to their handler, application bytes to the
      // inbox, from which recv_data takes them.
      const FrameChannel::PumpState stream = channel_->pump();
      if (stream != FrameChannel::PumpState::kIdle || channel_->has_buffered_data()) break;
      transfers_->progress();
      rdma_->wait_for_traffic(channel_->fd(), std::min(deadline.poll_ms(), rdma_->caller_wait_slice_ms()));
    }
  }
  IoResult result = channel_->recv_data(buffer, size, deadline);
  if (result != IoResult::kOk) {
    if (result != IoResult::kProtocol) {
      CVT_ERROR("%s recv_all of %llu bytes failed: %s", side_name(side_), static_cast<unsigned long long>(size),
                describe(result));
    }
    if (status_of(result) == kPeerClosed) peer_end_told_.store(true);
    return status_of(result);
  }
  if (action == FailAction::kCorrupt) {
    auto* bytes = static_cast<std::uint8_t*>(buffer);
    for (std::uint64_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(bytes[i] + 1);
  }
  return kOk;
}

MemoryRegion* Connection::Impl::register_region(void* address, std::uint64_t size) {
  if (inject_failure("register_region", side_)) return nullptr;
  if (!upgraded()) {
    CVT_ERROR("register_region: connection is not upgraded to RDMA");
    return nullptr;
  }
  if (address == nullptr || size == 0) {
    CVT_ERROR("register_region: empty range (address %p, %llu bytes)", address, static_cast<unsigned long long>(size));
    return nullptr;
  }
  if (size > settings().max_region_bytes) {
    CVT_ERROR("register_region: %llu bytes exceed CVT_MAX_REGION_BYTES (%llu)",
              static_cast<unsigned long long>(size), static_cast<unsigned long long>(settings().max_region_bytes));
    return nullptr;
  }
  if (reinterpret_cast<std::uintptr_t>(address) + size < reinterpret_cast<std::uintptr_t>(address)) {
    CVT_ERROR("register_region: range wraps the address space");
    return nullptr;
  }
  const RangeCheck range = check_range(address, size);
  if (!range.ok) return nullptr;
  const bool as_device = range.gpu && kGpuMemoryRegistersAsDevice;
  if (as_device && !rdma_->supports_device_memory()) {
    CVT_ERROR("register_region: link '%s' cannot register GPU memory", rdma_->name());
    return nullptr;
  }

  std::unique_ptr<MemoryRegion> region;
  {
    std::lock_guard<std::mutex> lock(regions_mutex_);
    // Keys we choose are random and distinct among live regions; a provider
    // that keeps its own keys may also refuse one we ask for, so try again.
    for (int attempt = 0; attempt < 8 && !region; ++attempt) {
      std::uint32_t key = rdma_->chooses_keys() ? 0 : random_key();
      if (key != 0 && live_keys_.count(key) != 0) continue;
      std::unique_ptr<LinkRegistration> registration =
          rdma_->register_memory(address, size, key, as_device, range.writable);
      if (!registration) continue;
      if (rdma_->chooses_keys()) {
        std::uint64_t provider_key = registration->key();
        if (provider_key > UINT32_MAX) {
          CVT_ERROR("register_region: provider key %llx does not fit 32 bits",
                    static_cast<unsigned long long>(provider_key));
          return nullptr;
        }
        key = static_cast<std::uint32_t>(provider_key);
      }
      region = std::make_unique<MemoryRegion>(address, size, key, range.writable, range.gpu, std::move(registration));
    }
    if (region) live_keys_.insert(region->key());
  }
  if (!region) {
    CVT_ERROR("register_region: link '%s' refused %llu bytes at %p", rdma_->name(),
              static_cast<unsigned long long>(size), address);
    return nullptr;
  }
  wire::RegionAdd announcement{region->key(), range.writable ? wire::kRemoteRead | wire::kRemoteWrite : wire::kRemoteRead,
                               reinterpret_cast<std::uintptr_t>(address), size, region->blob()};
  // Registration is this end's own business, as on an adapter: it stands
  // even when the peer has already gone and cannot hear of it.
  if (!channel_->broken()) {
    IoResult sent =
        channel_->send_frame(wire::kRegionAdd, wire::encode(announcement), Deadline(settings().io_timeout));
    if (sent != IoResult::kOk) CVT_INFO("register_region: the peer was not told: %s", describe(sent));
  }
  MemoryRegion* handle = region.get();
  std::lock_guard<std::mutex> lock(regions_mutex_);
  regions_.emplace(handle, std::move(region));
  return handle;
}

std::uint32_t Connection::Impl::get_remote_key(MemoryRegion* region) {
  std::lock_guard<std::mutex> lock(regions_mutex_);
  auto found = regions_.find(region);
  if (found == regions_.end()) {
    CVT_ERROR("get_remote_key: region %p is not registered on this connection", static_cast<void*>(region));
    return 0;
  }
  return found->second->key();
}

std::int32_t Connection::Impl::describe_region(MemoryRegion* region, RegionDescription* out) {
  if (out == nullptr) {
    CVT_ERROR("describe_region: null description");
    return kInvalidArgument;
  }
  std::lock_guard<std::mutex> lock(regions_mutex_);
  auto found = regions_.find(region);
  if (found == regions_.end()) {
    CVT_ERROR("describe_region: region %p is not registered on this connection", static_cast<void*>(region));
    return kInvalidArgument;
  }
  const MemoryRegion& known = *found->second;
  out->address = reinterpret_cast<std::uintptr_t>(known.base());
  out->length = known.length();
  out->key = known.key();
  out->kind = known.gpu() ? RegionDescription::kGpuMemory : RegionDescription::kHostMemory;
  out->writable = known.writable();
  return kOk;
}

void Connection::Impl::deregister_region(MemoryRegion* region) {
  std::unique_ptr<MemoryRegion> owned;
  {
    std::lock_guard<std::mutex> lock(regions_mutex_);
    auto found = regions_.find(region);
    if (found == regions_.end()) {
      CVT_ERROR("deregister_region: region %p is not registered on this connection (ignored)",
                static_cast<void*>(region));
      return;
    }
    owned = std::move(found->second);
    regions_.erase(found);
  }
  const std::uint32_t key = owned->key();
  // This end's own transfers from or into the region end first: the
  // provider holds its buffers until then.
  if (owned->in_use() > 0 && !transfers_->wait_unused(owned.get(), Deadline(settings().op_timeout))) {
    end("deregister_region: transfers on the region did not end within CVT_OP_TIMEOUT_MS");
  }
  // An access of the peer's may be on its way: it must land before the region
  // closes, never after.
  std::unique_ptr<LinkRegistration> registration = owned->take_registration();
  const Link::Withdrawal withdrawal = registration
                                          ? rdma_->withdraw_memory(*registration, Deadline(settings().op_timeout))
                                          : Link::Withdrawal::kWithdrawn;
  if (withdrawal == Link::Withdrawal::kTimedOut) {
    end("deregister_region: the peer's access to the region did not end within CVT_OP_TIMEOUT_MS");
  } else if (withdrawal == Link::Withdrawal::kAskPeer) {
    ask_release(key);
  }
  rdma_->release_memory(std::move(registration));
  if (withdrawal == Link::Withdrawal::kWithdrawn) {
    tell_withdrawn(key);
  } else {
    forget_key(key);
  }
}

void Connection::Impl::forget_key(std::uint32_t key) {
  std::lock_guard<std::mutex> lock(regions_mutex_);
  live_keys_.erase(key);
}

void Connection::Impl::tell_withdrawn(std::uint32_t key) {
  // The link already refuses the peer's accesses: the peer hears of it only
  // to let go of what it made of the region, and the key is not handed out
  // again until it has.
  if (!channel_->broken()) {
    {
      std::lock_guard<std::mutex> lock(release_mutex_);
      withdrawn_keys_.insert(key);
    }
    const IoResult sent =
        channel_->send_frame(wire::kRegionRemove, wire::encode_u32(key), Deadline(settings().io_timeout));
    if (sent == IoResult::kOk) return;
    CVT_INFO("deregister_region: the peer was not told: %s", describe(sent));
    std::lock_guard<std::mutex> lock(release_mutex_);
    withdrawn_keys_.erase(key);
  }
  forget_key(key);
}

void Connection::Impl::ask_release(std::uint32_t key) {
  // The peer refuses new accesses once it hears of the withdrawal and
  // releases the region when its last one has ended; closing the
  // registration earlier would meet such an access with an unknown key,
  // which a provider answers by dropping the access or the whole connection.
  if (channel_->broken()) return;
  {
    std::lock_guard<std::mutex> lock(release_mutex_);
    awaiting_release_.insert(key);
  }
  Deadline deadline(settings().io_timeout);
  if (channel_->send_frame(wire::kRegionRemove, wire::encode_u32(key), deadline) == IoResult::kOk) {
    wait_released(key, deadline);
  }
  std::lock_guard<std::mutex> lock(release_mutex_);
  awaiting_release_.erase(key);
}

void Connection::Impl::wait_released(std::uint32_t key, const Deadline& deadline) {
  // The answer comes on the stream, which the progress thread watches: it
  // hands the answer over. Reading the stream here as well would race that
  // thread for the same bytes, and the loser sleeps on a socket already read.
  constexpr auto kRecheck = std::chrono::milliseconds(1);
  for (;;) {
    const FrameChannel::PumpState stream = channel_->pump();
    if (settings().progress == ProgressMode::kCaller) {
      // Nobody else reads the stream: sleep on it, not for a fixed while.
      std::unique_lock<std::mutex> lock(release_mutex_);
      if (awaiting_release_.count(key) != 0 && stream == FrameChannel::PumpState::kIdle) {
        lock.unlock();
        transfers_->progress();
        rdma_->wait_for_traffic(channel_->fd(), std::min(deadline.poll_ms(), rdma_->caller_wait_slice_ms()));
      }
    }
    std::unique_lock<std::mutex> lock(release_mutex_);
    released_.wait_for(lock, settings().progress == ProgressMode::kCaller ? std::chrono::milliseconds(0) : kRecheck,
                       [&] { return awaiting_release_.count(key) == 0; });
    if (awaiting_release_.count(key) == 0) return;
    // A peer that has gone reaches nothing any more.
    if (stream == FrameChannel::PumpState::kEnded || rdma_->link_down()) return;
    if (deadline.expired()) {
      lock.unlock();
      end("deregister_region: the peer did not release the region within CVT_IO_TIMEOUT_MS");
      return;
    }
  }
}

IoResult Connection::Impl::queue_control(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  const IoResult queued = channel_->queue_frame(type, payload);
  // What the socket did not take now goes out with the progress thread's
  // next pass over this end.
  if (queued == IoResult::kOk && channel_->has_queued() && rdma_) rdma_->wake_progress();
  return queued;
}

bool Connection::Impl::send_notification(const std::vector<std::uint8_t>& bytes) {
  return queue_control(wire::kNotification, bytes) == IoResult::kOk;
}

void Connection::Impl::report_taken_notifications() {
  const std::uint32_t taken = notifications_in_.taken_to_report();
  if (taken != 0) queue_control(wire::kNotificationTaken, wire::encode_u32(taken));
}

void Connection::Impl::send_released(std::uint32_t key) {
  const IoResult sent = queue_control(wire::kRegionReleased, wire::encode_u32(key));
  if (sent != IoResult::kOk) CVT_INFO("connection: the peer was not told of a released region: %s", describe(sent));
}

void Connection::Impl::finish_use(std::uint32_t key) {
  {
    std::lock_guard<std::mutex> lock(peer_mutex_);
    auto found = peer_regions_.find(key);
    if (found == peer_regions_.end() || --found->second.in_use > 0 || !found->second.withdrawn) return;
    peer_regions_.erase(found);
  }
  send_released(key);
}

bool Connection::Impl::on_control(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
  if (type == wire::kRegionAdd) {
    auto region = wire::decode_region_add(payload, length);
    if (!region) return false;
    std::unique_ptr<LinkPeerRegion> view = rdma_->import_region(*region);
    std::lock_guard<std::mutex> lock(peer_mutex_);
    auto found = peer_regions_.find(region->key);
    if (found != peer_regions_.end() && found->second.in_use > 0) {
      // Its requests still use what the link made of the first one.
      CVT_ERROR("the peer announced region key %#x again while it is in use", region->key);
      return false;
    }
    peer_regions_.insert_or_assign(region->key, PeerRegion{std::move(*region), std::move(view)});
    return true;
  }
  if (type == wire::kRegionRemove) {
    auto key = wire::decode_u32(payload, length);
    if (!key) return false;
    {
      std::lock_guard<std::mutex> lock(peer_mutex_);
      auto found = peer_regions_.find(*key);
      if (found != peer_regions_.end()) {
        if (found->second.in_use > 0) {
          // Released by the last operation that uses it.
          found->second.withdrawn = true;
          return true;
        }
        peer_regions_.erase(found);
      }
    }
    send_released(*key);
    return true;
  }
  if (type == wire::kNotification) {
    if (!notifications_in_.push(payload, length)) {
      CVT_ERROR("the peer sent more notifications than this end may hold (%u)", kNotificationWindow);
      return false;
    }
    context_->notification_arrived(this);
    return true;
  }
  if (type == wire::kNotificationTaken) {
    auto count = wire::decode_u32(payload, length);
    if (!count || !transfers_ || !transfers_->notifications_taken(*count)) {
      CVT_ERROR("the peer reported taking notifications this end did not send");
      return false;
    }
    return true;
  }
  if (type == wire::kRegionReleased) {
    auto key = wire::decode_u32(payload, length);
    if (!key) return false;
    bool withdrawn_here = false;
    {
      std::lock_guard<std::mutex> lock(release_mutex_);
      awaiting_release_.erase(*key);
      withdrawn_here = withdrawn_keys_.erase(*key) != 0;
    }
    released_.notify_all();
    if (withdrawn_here) forget_key(*key);
    return true;
  }
  return false;
}

}  // namespace transport
}  // namespace corvane
