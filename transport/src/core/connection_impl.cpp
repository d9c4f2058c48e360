#include <algorithm>
#include <cstring>

#include "os/cloexec_scope.h"
#include "core/connection_impl.h"
#include "os/resource_exhaustion.h"
#include "setup/handshake.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {

const char* side_name(FailSide side) {
  return side == FailSide::kServer ? "server" : side == FailSide::kClient ? "client" : "";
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
  impl->listener_ = std::make_unique<Listener>(std::move(listeners), port);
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
  regions_.close_all([&](MemoryRegion& region) {
    if (!rdma_) return;
    std::unique_ptr<LinkRegistration> registration = region.take_registration();
    if (registration && rdma_->withdraw_memory(*registration, withdrawals) == Link::Withdrawal::kTimedOut) {
      withdrawn = false;
    }
    rdma_->release_memory(std::move(registration));
  });
  if (!withdrawn) CVT_ERROR("connection: a copy of the peer's into a region did not end within CVT_OP_TIMEOUT_MS");
  regions_.clear();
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
    // and socket pairs. Once connected, tcp opens nothing that outlives a call.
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
        CVT_ERROR("upgrade: this process has run out of memory (RLIMIT_AS is %llu bytes)",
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
                               [this](const std::vector<std::uint8_t>& bytes) { return send_notification(bytes); }},
      settings(), changed_);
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
  UniqueFd fd = listener_->accept(Deadline(settings().accept_timeout));
  if (!fd) return nullptr;
  return make_stream(std::move(fd), FailSide::kServer, context_);
}

std::uint16_t Connection::Impl::local_port() const {
  if (is_listener()) return listener_->port();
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
    // the library's messages the bytes may wait behind. The waiter's looks
    // hand those to their handler and the application's bytes to the
    // inbox, from which recv_data takes them.
    ConnectionWaiter stream_waiter = waiter();
    stream_waiter.wait(
        [&](bool) {
          return stream_waiter.stream_state() != FrameChannel::PumpState::kIdle || channel_->has_buffered_data();
        },
        deadline, std::chrono::nanoseconds(0));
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
  std::unique_ptr<MemoryRegion> region = regions_.register_range(*rdma_, address, size, settings().max_region_bytes);
  if (!region) return nullptr;
  wire::RegionAdd announcement{region->key(), region->writable() ? wire::kRemoteRead | wire::kRemoteWrite : wire::kRemoteRead,
                               reinterpret_cast<std::uintptr_t>(address), size, region->blob()};
  // Registration is this end's own business, as on an adapter: it stands
  // even when the peer has already gone and cannot hear of it.
  if (!channel_->broken()) {
    IoResult sent =
        channel_->send_frame(wire::kRegionAdd, wire::encode(announcement), Deadline(settings().io_timeout));
    if (sent != IoResult::kOk) CVT_INFO("register_region: the peer was not told: %s", describe(sent));
  }
  return regions_.adopt(std::move(region));
}

std::uint32_t Connection::Impl::get_remote_key(MemoryRegion* region) {
  LocalRegions::Locked regions(regions_);
  const MemoryRegion* known = regions.find(region);
  if (known == nullptr) {
    CVT_ERROR("get_remote_key: region %p is not registered on this connection", static_cast<void*>(region));
    return 0;
  }
  return known->key();
}

std::int32_t Connection::Impl::describe_region(MemoryRegion* region, RegionDescription* out) {
  if (out == nullptr) {
    CVT_ERROR("describe_region: null description");
    return kInvalidArgument;
  }
  LocalRegions::Locked regions(regions_);
  const MemoryRegion* known = regions.find(region);
  if (known == nullptr) {
    CVT_ERROR("describe_region: region %p is not registered on this connection", static_cast<void*>(region));
    return kInvalidArgument;
  }
  out->address = reinterpret_cast<std::uintptr_t>(known->base());
  out->length = known->length();
  out->key = known->key();
  out->kind = known->gpu() ? RegionDescription::kGpuMemory : RegionDescription::kHostMemory;
  out->writable = known->writable();
  return kOk;
}

void Connection::Impl::deregister_region(MemoryRegion* region) {
  std::unique_ptr<MemoryRegion> owned = regions_.take(region);
  if (!owned) {
    CVT_ERROR("deregister_region: region %p is not registered on this connection (ignored)",
              static_cast<void*>(region));
    return;
  }
  const std::uint32_t key = owned->key();
  // This end's own transfers from or into the region end first: the
  // provider holds its buffers until then.
  const auto unused = [&](bool) { return owned->in_use() == 0; };
  if (owned->in_use() > 0 && !waiter().wait(unused, Deadline(settings().op_timeout), std::chrono::nanoseconds(0))) {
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
    regions_.forget_key(key);
  }
}

void Connection::Impl::tell_withdrawn(std::uint32_t key) {
  // The link already refuses the peer's accesses: the peer hears of it only
  // to let go of what it made of the region, and the key is not handed out
  // again until it has.
  if (!channel_->broken()) {
    releases_.note_withdrawn(key);
    const IoResult sent =
        channel_->send_frame(wire::kRegionRemove, wire::encode_u32(key), Deadline(settings().io_timeout));
    if (sent == IoResult::kOk) return;
    CVT_INFO("deregister_region: the peer was not told: %s", describe(sent));
    releases_.unnote_withdrawn(key);
  }
  regions_.forget_key(key);
}

void Connection::Impl::ask_release(std::uint32_t key) {
  // The peer refuses new accesses once it hears of the withdrawal and
  // releases the region when its last one has ended; closing the
  // registration earlier would meet such an access with an unknown key,
  // which a provider answers by dropping the access or the whole connection.
  if (channel_->broken()) return;
  releases_.await(key);
  Deadline deadline(settings().io_timeout);
  if (channel_->send_frame(wire::kRegionRemove, wire::encode_u32(key), deadline) == IoResult::kOk) {
    wait_released(key, deadline);
  }
  releases_.stop_awaiting(key);
}

void Connection::Impl::wait_released(std::uint32_t key, const Deadline& deadline) {
  // The answer comes on the stream; a peer that has gone reaches nothing
  // any more.
  ConnectionWaiter release_waiter = waiter();
  const bool settled = release_waiter.wait(
      [&](bool) {
        return !releases_.awaited(key) || release_waiter.stream_state() == FrameChannel::PumpState::kEnded ||
               rdma_->link_down();
      },
      deadline, std::chrono::nanoseconds(0));
  if (!settled) end("deregister_region: the peer did not release the region within CVT_IO_TIMEOUT_MS");
}

IoResult Connection::Impl::queue_control(std::uint8_t type, const std::vector<std::uint8_t>& payload) {
  const IoResult queued = channel_->queue_frame(type, payload);
  // What the socket did not take now goes out with the progress thread's
  // next pass over this end.
  if (queued == IoResult::kOk && channel_->has_queued() && rdma_) rdma_->wake_progress();
  return queued;
}

bool Connection::Impl::send_notification(const std::vector<std::uint8_t>& bytes) {
  if (rdma_->send_notification(bytes)) return true;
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
  if (peer_regions_.finish_use(key)) send_released(key);
}

bool Connection::Impl::on_control(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length) {
  if (type == wire::kRegionAdd) {
    auto region = wire::decode_region_add(payload, length);
    if (!region) return false;
    std::unique_ptr<LinkPeerRegion> view = rdma_->import_region(*region);
    return peer_regions_.add(std::move(*region), std::move(view));
  }
  if (type == wire::kRegionRemove) {
    auto key = wire::decode_u32(payload, length);
    if (!key) return false;
    // Otherwise released by the last operation that uses it.
    if (peer_regions_.withdraw(*key)) send_released(*key);
    return true;
  }
  if (type == wire::kNotification) {
    if (!notifications_in_.push(payload, length)) {
      CVT_ERROR("the peer sent more notifications than this end may hold (%u)", kNotificationWindow);
      return false;
    }
    changed_.raise();
    context_->notification_arrived(this);
    return true;
  }
  if (type == wire::kWake) {
    if (length != 0) return false;
    rdma_->on_peer_wake();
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
    if (releases_.released(*key)) regions_.forget_key(*key);
    changed_.raise();
    return true;
  }
  return false;
}

}  // namespace transport
}  // namespace corvane
