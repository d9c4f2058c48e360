#include "link/local/intra_host_link.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include "link/link_context.h"
#include "link/local/cross_memory.h"
#include "control/frame_channel.h"
#include "link/local/gpu_ipc.h"
#include "os/cpu_relax.h"
#include "util/log.h"
#include "link/local/peer_file.h"
#include "link/local/shared_files.h"
#include "util/status.h"
#include "os/unique_fd.h"
#include "control/wire.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {

constexpr std::uint32_t kStreamTag = 1;

// What a region's announcement tells the peer's link: first its entry in
// this end's region table, then, where there is one, a way to reach the
// range without a system call: a range in a SharedBuffer names its file (our
// descriptor of it, which the peer takes with pidfd_getfd; the file's inode,
// which tells a reused descriptor apart; where the range starts in the
// file), and GPU memory its allocation's inter-process handle and where the
// range starts in it.
constexpr std::size_t kTableRefBytes = 4 + 8 + 4 + 8;
constexpr std::uint8_t kSharedFileBlob = 1;
constexpr std::size_t kSharedFileBlobBytes = 1 + 4 + 8 + 8;
constexpr std::uint8_t kGpuBlob = 2;
constexpr std::size_t kGpuBlobBytes = 1 + kGpuHandleBytes + 8;
static_assert(kTableRefBytes + std::max(kSharedFileBlobBytes, kGpuBlobBytes) <= wire::kMaxLinkBlob,
              "a blob fits an announcement");

std::vector<std::uint8_t> blob_of(const TableRef& ref, const void* address, std::uint64_t size) {
  std::vector<std::uint8_t> out(kTableRefBytes);
  wire::put_u32(out.data(), static_cast<std::uint32_t>(ref.fd));
  wire::put_u64(out.data() + 4, ref.inode);
  wire::put_u32(out.data() + 12, ref.slot);
  wire::put_u64(out.data() + 16, ref.live_state);
  if (std::optional<SharedFileRange> file = shared_file_of(address, size)) {
    out.resize(kTableRefBytes + kSharedFileBlobBytes);
    std::uint8_t* tail = out.data() + kTableRefBytes;
    tail[0] = kSharedFileBlob;
    wire::put_u32(tail + 1, static_cast<std::uint32_t>(file->fd));
    wire::put_u64(tail + 5, file->inode);
    wire::put_u64(tail + 13, file->offset);
    return out;
  }
  GpuHandle handle{};
  std::uint64_t offset = 0;
  if (export_gpu_range(address, size, &handle, &offset)) {
    out.resize(kTableRefBytes + kGpuBlobBytes);
    std::uint8_t* tail = out.data() + kTableRefBytes;
    tail[0] = kGpuBlob;
    std::memcpy(tail + 1, handle.data(), handle.size());
    wire::put_u64(tail + 1 + kGpuHandleBytes, offset);
  }
  return out;
}

TableRef table_ref_of(const std::uint8_t* blob) {
  return TableRef{static_cast<int>(wire::get_u32(blob)), wire::get_u64(blob + 4), wire::get_u32(blob + 12),
                  wire::get_u64(blob + 16)};
}

class IntraHostRegistration final : public LinkRegistration {
 public:
  IntraHostRegistration(std::uint32_t slot, std::uint32_t key, std::vector<std::uint8_t> blob)
      : slot_(slot), key_(key), blob_(std::move(blob)) {}
  std::vector<std::uint8_t> blob() const override { return blob_; }
  std::uint32_t slot() const { return slot_; }
  std::uint32_t ring_key() const { return key_; }

 private:
  std::uint32_t slot_;
  std::uint32_t key_;  // the key the peer's requests name it by
  std::vector<std::uint8_t> blob_;
};

// Where the peer's region is reached without a system call.
class PeerWindow {
 public:
  PeerWindow(std::uint8_t* first, std::uint64_t base, bool gpu) : first_(first), base_(base), gpu_(gpu) {}
  virtual ~PeerWindow() = default;
  PeerWindow(const PeerWindow&) = delete;
  PeerWindow& operator=(const PeerWindow&) = delete;
  // Where the peer's address `remote`, inside the region, is here.
  std::uint8_t* at(std::uint64_t remote) const { return first_ + (remote - base_); }
  // Copies go through the GPU runtime.
  bool gpu() const { return gpu_; }

 private:
  std::uint8_t* first_;
  std::uint64_t base_;
  bool gpu_;
};

// From the peer's SharedBuffer, mapped here.
class MappedWindow final : public PeerWindow {
 public:
  MappedWindow(void* mapping, std::size_t length, std::uint8_t* first, std::uint64_t base)
      : PeerWindow(first, base, false), mapping_(mapping), length_(length) {}
  ~MappedWindow() override { ::munmap(mapping_, length_); }

 private:
  void* mapping_;
  std::size_t length_;
};

// In the peer's GPU allocation, opened here.
class GpuWindow final : public PeerWindow {
 public:
  GpuWindow(std::shared_ptr<OpenedGpuAllocation> allocation, std::uint64_t offset, std::uint64_t base)
      : PeerWindow(allocation->base() + offset, base, true), allocation_(std::move(allocation)) {}

 private:
  std::shared_ptr<OpenedGpuAllocation> allocation_;
};

// The peer's region as this end reaches it: its entry in the peer's table,
// checked before every copy, and a window where there is one (cross-memory
// attach otherwise).
class IntraHostPeerRegion final : public LinkPeerRegion {
 public:
  IntraHostPeerRegion(PeerTableEntry entry, std::unique_ptr<PeerWindow> window)
      : entry_(std::move(entry)), window_(std::move(window)) {}
  const PeerTableEntry& entry() const { return entry_; }
  const PeerWindow* window() const { return window_.get(); }

 private:
  PeerTableEntry entry_;
  std::unique_ptr<PeerWindow> window_;
};

// Moved by cross-memory attach: neither end's bytes are mapped here as GPU
// memory or as a window of the peer's.
bool by_cross_memory(const CheckedRequest& request) {
  return static_cast<const IntraHostPeerRegion&>(*request.peer_region).window() == nullptr && !request.local_gpu;
}

// What the link keeps of a request past its post (in the copy queue, or in
// flight in a ring slot): the offered notification's bytes are the
// transfers', good only until the post returns.
CheckedRequest kept_past_post(const CheckedRequest& request) {
  CheckedRequest kept = request;
  kept.notification = nullptr;
  return kept;
}

// The bytes a write copied into the peer's mapping are visible to the peer
// before anything this thread stores afterwards (the next write's flag, say).
// ThreadSanitizer has no fences, and sees no other process anyway.
inline void publish_copied() {
#if defined(__SANITIZE_THREAD__)
  std::atomic_signal_fence(std::memory_order_release);
#else
  std::atomic_thread_fence(std::memory_order_release);
#endif
}

// A window onto the peer's region where `blob` names one; null otherwise.
std::unique_ptr<PeerWindow> open_window(pid_t peer, GpuImports& gpu_imports, const wire::RegionAdd& region,
                                        const std::vector<std::uint8_t>& blob) {
  if (blob.size() == kGpuBlobBytes && blob[0] == kGpuBlob) {
    GpuHandle handle{};
    std::memcpy(handle.data(), blob.data() + 1, handle.size());
    std::shared_ptr<OpenedGpuAllocation> allocation = gpu_imports.open(handle);
    // Cross-memory attach reaches what the runtime does not open here.
    if (!allocation) return nullptr;
    return std::make_unique<GpuWindow>(std::move(allocation), wire::get_u64(blob.data() + 1 + kGpuHandleBytes),
                                       region.base);
  }
  if (blob.size() != kSharedFileBlobBytes || blob[0] != kSharedFileBlob) return nullptr;
  const auto fd_number = static_cast<int>(wire::get_u32(blob.data() + 1));
  const std::uint64_t inode = wire::get_u64(blob.data() + 5);
  const std::uint64_t offset = wire::get_u64(blob.data() + 13);
  UniqueFd file = take_peer_file(peer, fd_number, inode);
  if (!file) {
    CVT_DEBUG("cma: region %#x: the peer's file is not to be had; copied by cross-memory attach", region.key);
    return nullptr;
  }
  // Only shared memory that can never shrink is mapped: a page past its end
  // would fault this process, and so would a huge page the system cannot
  // find when the copy first touches it.
  const char* why = nullptr;
  if (offset + region.length < offset || !mappable_without_faults(file.get(), offset + region.length, &why)) {
    CVT_DEBUG("cma: region %#x: the peer's file %s; copied by cross-memory attach", region.key,
              why != nullptr ? why : "is too short");
    return nullptr;
  }
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  const std::uint64_t start = offset - offset % page;
  const std::uint64_t length = offset - start + region.length;
  const int protection = (region.access & wire::kRemoteWrite) != 0 ? PROT_READ | PROT_WRITE : PROT_READ;
  void* mapping = ::mmap(nullptr, length, protection, MAP_SHARED, file.get(), static_cast<off_t>(start));
  if (mapping == MAP_FAILED) {
    CVT_DEBUG("cma: region %#x: cannot map the peer's file: %s", region.key, std::strerror(errno));
    return nullptr;
  }
  return std::make_unique<MappedWindow>(mapping, length, static_cast<std::uint8_t*>(mapping) + (offset - start),
                                        region.base);
}

const char* op_name(const CheckedRequest& request) { return request.is_read ? "read" : "write"; }

// The target's word on a ring request it did not carry out.
const char* ring_failure_cause(std::int32_t status) {
  return status == kAccessDenied ? "the peer has deregistered the region" : "the copy failed in the peer's process";
}

}  // namespace

std::unique_ptr<IntraHostLink> IntraHostLink::open(LinkContext& context, pid_t peer, int stream_fd) {
  std::unique_ptr<IntraHostLink> link(new IntraHostLink(peer, stream_fd, context.settings()));
  link->start_progress(context);
  return link;
}

IntraHostLink::~IntraHostLink() { stop_progress(); }

void IntraHostLink::start_progress(LinkContext& context) {
  engine_ = context.engine();
  if (engine_ == nullptr) return;
  engine_id_ = engine_->attach(this);
  if (engine_id_ != 0) engine_->wake(engine_id_);
}

void IntraHostLink::stop_progress() {
  if (engine_id_ == 0) return;
  engine_->detach(engine_id_);
  engine_id_ = 0;
}

// Memory that registers as device memory is a real GPU's, which cross-memory
// attach does not reach (the stand-in's registers as host memory).
bool IntraHostLink::supports_device_memory() const { return false; }

std::unique_ptr<LinkRegistration> IntraHostLink::register_memory(void* address, std::uint64_t size,
                                                                 std::uint64_t requested_key, bool device_memory,
                                                                 bool writable) {
  std::optional<TableRef> ref = table_.publish();
  if (!ref) return nullptr;
  const auto key = static_cast<std::uint32_t>(requested_key);
  {
    // The table exists now, and with it the ring.
    if (ring_on_) table_.ring()->announce_serving(engine_id_ != 0);
    const std::unique_lock<std::mutex> drain = table_.ring()->hold();
    own_ranges_[key] = OwnRange{reinterpret_cast<std::uintptr_t>(address), size, writable, device_memory};
  }
  return std::make_unique<IntraHostRegistration>(ref->slot, key, blob_of(*ref, address, size));
}

Link::Withdrawal IntraHostLink::withdraw_memory(LinkRegistration& registration, const Deadline& deadline) {
  const auto& ours = static_cast<const IntraHostRegistration&>(registration);
  {
    // A drain under way ends before this returns; those after find nothing.
    const std::unique_lock<std::mutex> drain = table_.ring()->hold();
    own_ranges_.erase(ours.ring_key());
  }
  return table_.withdraw(ours.slot(), deadline) ? Withdrawal::kWithdrawn : Withdrawal::kTimedOut;
}

void IntraHostLink::release_memory(std::unique_ptr<LinkRegistration> /*registration*/) {}

std::unique_ptr<LinkPeerRegion> IntraHostLink::import_region(const wire::RegionAdd& region) {
  if (region.blob.size() < kTableRefBytes) {
    CVT_ERROR("cma: the peer announced region %#x without its table entry: it is out of reach", region.key);
    return nullptr;
  }
  std::optional<PeerTableEntry> entry = peer_table_.find(table_ref_of(region.blob.data()));
  if (!entry) return nullptr;
  const std::vector<std::uint8_t> tail(region.blob.begin() + kTableRefBytes, region.blob.end());
  return std::make_unique<IntraHostPeerRegion>(std::move(*entry), open_window(peer_, gpu_imports_, region, tail));
}

void IntraHostLink::serve_stream(FrameChannel* channel) {
  stream_.store(channel, std::memory_order_release);
  wake_progress();
}

PostResult IntraHostLink::post(const CheckedRequest& request, LinkSlot* slot) {
  if (closed_.load(std::memory_order_acquire)) return {PostResult::kFailed, kNotConnected};
  if (link_down()) return {PostResult::kFailed, kPeerClosed};
  if (request.peer_region == nullptr) {
    CVT_ERROR("cma: %s refused: the peer's region %#x is out of reach here", op_name(request), request.key);
    return {PostResult::kFailed, kAccessDenied};
  }
  const auto& region = static_cast<const IntraHostPeerRegion&>(*request.peer_region);
  // Left to progress, however the bytes move: a request of more than a
  // piece, one its batch continues after, and whatever comes while copies
  // wait.
  if (request.size > 0 && (request.size > kCopyPieceBytes || request.more || !copies_.empty())) {
    if (copies_.push(kept_past_post(request), slot) && engine_id_ != 0) engine_->wake(engine_id_);
    return {PostResult::kInFlight, kOk};
  }
  RingProducer* ring = peer_table_.ring();
  if (ring_on_ && ring != nullptr && by_cross_memory(request) && request.size <= kRingPayloadBytes) {
    const RingProducer::Target target{[this] { drain_ring(); },
                                      [&](const CheckedRequest& mine) { return copy_now(mine, region).status; }};
    const RingProducer::Carried carried =
        ring->carry(request, target, request.notification != nullptr && notifications_by_ring() ? request.notification : nullptr);
    // A target found idle, or too slow to take the request, is asked to
    // have its progress thread drain.
    if ((carried.kind == RingProducer::Carried::kNotCarried || carried.by_initiator) &&
        ring->should_wake_target(false)) {
      ask_peer_to_drain();
    }
    switch (carried.kind) {
      case RingProducer::Carried::kNotCarried:
        break;
      case RingProducer::Carried::kFinished:
        // copy_now() logged its own failure.
        if (carried.by_initiator) return {carried.status == kOk ? PostResult::kDone : PostResult::kFailed, carried.status};
        if (carried.status == kOk) return {PostResult::kDone, kOk, true, carried.notification_carried};
        CVT_ERROR("cma: %s of %llu bytes: %s", op_name(request), static_cast<unsigned long long>(request.size),
                  ring_failure_cause(carried.status));
        return {PostResult::kFailed, carried.status};
      case RingProducer::Carried::kInFlight: {
        const std::lock_guard<std::mutex> lock(ring_in_flight_mutex_);
        ring_in_flight_.push_back({carried.slot, kept_past_post(request), slot});
        ring_in_flight_count_.store(ring_in_flight_.size(), std::memory_order_release);
        wake_progress();
        return {PostResult::kInFlight, kOk, false, carried.notification_carried};
      }
    }
  }
  return copy_now(request, region);
}

PostResult IntraHostLink::copy_now(const CheckedRequest& request, const LinkPeerRegion& peer_region) {
  const auto& region = static_cast<const IntraHostPeerRegion&>(peer_region);
  // Counted in on the peer's entry for the whole copy: the peer's
  // deregistration waits for it, and refuses every copy after.
  const CopyPass pass(region.entry());
  if (!pass) {
    CVT_ERROR("cma: %s refused: the peer has deregistered region %#x", op_name(request), request.key);
    return {PostResult::kFailed, kAccessDenied};
  }
  if (const PeerWindow* window = region.window()) {
    std::uint8_t* there = window->at(request.remote);
    if (window->gpu() || request.local_gpu) {
      const bool copied = request.is_read ? gpu_copy(request.local, there, request.size)
                                          : gpu_copy(there, request.local, request.size);
      return copied ? PostResult{PostResult::kDone, kOk} : PostResult{PostResult::kFailed, kIoError};
    }
    if (request.is_read) {
      std::memcpy(request.local, there, request.size);
    } else {
      std::memcpy(there, request.local, request.size);
      publish_copied();
    }
    return {PostResult::kDone, kOk};
  }
  const int error = cross_memory_copy(peer_, request.is_read, request.local, request.remote, request.size);
  switch (error) {
    case 0:
      return {PostResult::kDone, kOk};
    case ESRCH:
      // The transfers' lock is held: the connection hears of it from the
      // request's status, and later calls from the link.
      mark_link_down("the peer's process has gone", true);
      return {PostResult::kFailed, kPeerClosed};
    case EFAULT:
      CVT_ERROR("cma: %s of %llu bytes failed: the local range or the peer's registered range at %#llx is not mapped "
                "(unmapped before it was deregistered)",
                request.is_read ? "read" : "write", static_cast<unsigned long long>(request.size),
                static_cast<unsigned long long>(request.remote));
      return {PostResult::kFailed, kBadAddress};
    default:
      CVT_ERROR("cma: %s of %llu bytes failed: %s", request.is_read ? "read" : "write",
                static_cast<unsigned long long>(request.size), std::strerror(error));
      return {PostResult::kFailed, kIoError};
  }
}

bool IntraHostLink::notifications_by_ring() {
  if (notification_path_ == NotificationPath::kUndecided) {
    const RingProducer* ring = peer_table_.ring();
    notification_path_ =
        ring_on_ && ring != nullptr && ring->target_serves() ? NotificationPath::kRing : NotificationPath::kStream;
  }
  return notification_path_ == NotificationPath::kRing;
}

bool IntraHostLink::send_notification(const std::vector<std::uint8_t>& bytes) {
  if (!notifications_by_ring()) return false;
  RingProducer* ring = peer_table_.ring();
  ring->post_notification(bytes);
  if (ring->should_wake_target(true)) ask_peer_to_drain();
  // What the ring has no room for now goes as the peer frees slots.
  if (ring->notifications_queued()) wake_progress();
  return true;
}

void IntraHostLink::ask_peer_to_drain() {
  static const std::vector<std::uint8_t> kNothing;
  FrameChannel* stream = stream_.load(std::memory_order_acquire);
  if (stream == nullptr) return;
  // Never waits: the post holds the transfers' lock. What the socket does
  // not take now, the progress thread sends.
  (void)stream->queue_frame(wire::kWake, kNothing);
  if (stream->has_queued()) wake_progress();
}

void IntraHostLink::drain_for_a_while() {
  spin_until_ns_.store(steady_now_ns() + kDrainSpinNs, std::memory_order_relaxed);
}

void IntraHostLink::callers_polling(bool begin, Polled what) {
  // A caller's own requests are its post's and its slot's: nothing the
  // thread would do along.
  if (what != Polled::kPeerTraffic) return;
  if (begin) {
    ring_callers_.fetch_add(1, std::memory_order_acq_rel);
    return;
  }
  // The thread, which kept its window open, drains from here on.
  if (ring_callers_.fetch_sub(1, std::memory_order_acq_rel) == 1) drain_for_a_while();
}

void IntraHostLink::on_peer_wake() {
  if (engine_id_ == 0) return;
  drain_for_a_while();
  wake_progress();
}

std::uint32_t IntraHostLink::drain_ring() {
  RingConsumer* ring = table_.ring();
  if (ring == nullptr || !ring_on_) return 0;
  const std::uint32_t served = ring->drain(
      [this](std::uint32_t key) -> const OwnRange* {
        auto found = own_ranges_.find(key);
        return found == own_ranges_.end() ? nullptr : &found->second;
      },
      [this](const std::uint8_t* bytes, std::uint32_t size) {
        // As if it had come on the stream, after what the stream brought.
        FrameChannel* stream = stream_.load(std::memory_order_acquire);
        return stream != nullptr && stream->deliver_control(wire::kNotification, bytes, size) == IoResult::kOk;
      });
  // Whoever served them (a caller waiting on its own request drains too),
  // the peer goes on posting while it sees passes: the progress thread
  // keeps draining after them.
  if (served > 0 && engine_id_ != 0) {
    drain_for_a_while();
  }
  return served;
}

std::uint32_t IntraHostLink::progress_once(bool look_around) {
  // This end's requests complete as they are posted; the peer's small ones
  // wait in the ring, and the stream has the library's messages.
  drain_ring();
  std::uint32_t completed = copies_.empty() ? 0 : copy_queued();
  if (ring_requests_in_flight()) finish_ring_requests();
  if (RingProducer* ring = peer_table_.ring()) ring->move_notifications();
  if (!look_around || engine_id_ != 0 || !stream_looks_.due(kStreamLookInterval)) return completed;
  if (FrameChannel* channel = stream_.load(std::memory_order_acquire)) {
    if (channel->pump() == FrameChannel::PumpState::kEnded) mark_link_down("the peer closed the connection");
    channel->flush_queued();
  }
  return completed;
}

Link::Arming IntraHostLink::arm() {
  if (!copies_.empty()) return {true};
  if (RingConsumer* ring = table_.ring()) {
    ring->announce_sleep();
    if (ring->has_posted()) return {true};
  }
  const RingProducer* peer_ring = peer_table_.ring();
  const bool polls_soon = ring_requests_in_flight() || (peer_ring != nullptr && peer_ring->notifications_queued());
  return {false, -1, polls_soon ? kQueuedNotificationsMs : kCallerSleepSliceMs};
}

void IntraHostLink::quiesce() {
  closed_.store(true, std::memory_order_release);
  forget_ring_requests();
  // No copy touches this end's buffers once this returns.
  copies_.clear();
  copies_.wait_idle();
}

void IntraHostLink::forget_ring_requests() {
  // The transfers fail them; their slots stay taken, so nothing reuses them
  // while the target may still copy.
  const std::lock_guard<std::mutex> lock(ring_in_flight_mutex_);
  ring_in_flight_.clear();
  ring_in_flight_count_.store(0, std::memory_order_release);
}

bool IntraHostLink::finish_ring_requests() {
  RingProducer* ring = peer_table_.ring();
  std::vector<void*> done;
  std::vector<std::pair<void*, std::int32_t>> failed;
  bool remain = false;
  {
    const std::lock_guard<std::mutex> lock(ring_in_flight_mutex_);
    if (closed_.load(std::memory_order_acquire)) return false;
    auto keep = ring_in_flight_.begin();
    for (RingRequestInFlight& entry : ring_in_flight_) {
      const std::optional<std::int32_t> status = ring->finish(entry.ring_slot, entry.request);
      if (!status) {
        *keep++ = entry;
      } else if (*status == kOk) {
        done.push_back(entry.owner);
      } else {
        if (*status != kIoError) {
          CVT_ERROR("cma: %s of %llu bytes: %s", op_name(entry.request),
                    static_cast<unsigned long long>(entry.request.size), ring_failure_cause(*status));
        }
        failed.emplace_back(entry.owner, *status);
      }
    }
    ring_in_flight_.erase(keep, ring_in_flight_.end());
    ring_in_flight_count_.store(ring_in_flight_.size(), std::memory_order_release);
    remain = !ring_in_flight_.empty();
  }
  TransferSink* transfers = transfers_.load(std::memory_order_acquire);
  if (transfers != nullptr) {
    if (!done.empty()) transfers->on_completions(done.data(), done.size());
    for (const auto& [owner, status] : failed) transfers->on_failure(owner, status, ring_failure_cause(status));
  }
  // A target that died mid-copy never finishes: its end fails them.
  if (remain && gone_looks_.due(kStreamLookInterval) && peer_watch_.wait_ended(0)) {
    mark_link_down("the peer's process has gone");
    return false;
  }
  return remain;
}

std::uint32_t IntraHostLink::copy_queued() {
  const std::vector<CopyQueue::Piece> pieces = copies_.take(kCopyPassBytes, kCopyPieceBytes, kCopiesPerCall);
  if (pieces.empty()) return 0;
  std::vector<std::int32_t> statuses(pieces.size(), kOk);
  // Those by cross-memory attach go in one system call; a piece of a
  // window, or of GPU memory, is copied where it is.
  std::vector<std::size_t> together;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const CheckedRequest& piece = pieces[i].request;
    if (by_cross_memory(piece)) {
      together.push_back(i);
    } else {
      statuses[i] = copy_now(piece, *piece.peer_region).status;
    }
  }
  if (!together.empty() && !copy_together(pieces, together)) {
    // One by one, each with its own status and cause.
    for (std::size_t i : together) statuses[i] = copy_now(pieces[i].request, *pieces[i].request.peer_region).status;
  }
  std::vector<void*> done;
  std::vector<CopyQueue::Ended> failed;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    CopyQueue::Ended ended{};
    if (!copies_.done(pieces[i], statuses[i], &ended)) continue;
    if (ended.status == kOk) {
      done.push_back(ended.owner);
    } else {
      failed.push_back(ended);
    }
  }
  TransferSink* transfers = transfers_.load(std::memory_order_acquire);
  if (transfers != nullptr) {
    if (!done.empty()) transfers->on_completions(done.data(), done.size());
    for (const CopyQueue::Ended& ended : failed) transfers->on_failure(ended.owner, ended.status, "cross-memory attach failed");
    // copy_now() found the peer gone, and left the queue to the transfers.
    if (std::find(statuses.begin(), statuses.end(), kPeerClosed) != statuses.end()) transfers->on_peer_gone();
  }
  return static_cast<std::uint32_t>(done.size() + failed.size());
}

bool IntraHostLink::copy_together(const std::vector<CopyQueue::Piece>& pieces, const std::vector<std::size_t>& which) {
  // Each counted in on its region's entry for the copy, as copy_now() does.
  std::deque<CopyPass> passes;
  std::vector<CopyRange> ranges;
  ranges.reserve(which.size());
  for (std::size_t i : which) {
    const CheckedRequest& piece = pieces[i].request;
    if (!passes.emplace_back(static_cast<const IntraHostPeerRegion&>(*piece.peer_region).entry())) return false;
    ranges.push_back({piece.local, piece.remote, piece.size});
  }
  return cross_memory_copy_all(peer_, pieces[which.front()].request.is_read, ranges.data(), ranges.size());
}

void IntraHostLink::wake_progress() {
  if (engine_id_ == 0) return;
  stream_due_.store(true, std::memory_order_release);
  engine_->wake(engine_id_);
}

void IntraHostLink::mark_link_down(const char* why, bool quietly) {
  if (link_down_.exchange(true, std::memory_order_acq_rel)) return;
  CVT_INFO("cma: link down: %s", why);
  forget_ring_requests();
  copies_.clear();
  if (quietly) return;
  if (TransferSink* transfers = transfers_.load(std::memory_order_acquire)) transfers->on_peer_gone();
}

ProgressEngine::Client::Next IntraHostLink::engine_pass() {
  // Before the pass, which finds a connection this ends closed.
  const Deadline::Clock::time_point limit = enforce_time_limits(transfers_);
  Next next = pass();
  next.limit = limit;
  return next;
}

ProgressEngine::Client::Next IntraHostLink::pass() {
  // A caller waiting for what the peer sends drains the ring itself: the
  // thread keeps off it, as two drainers on two cores would pass its lines
  // and its lock between them, and naps rather than spins, its draining
  // window kept open for the moment the caller goes (the peer asks no one
  // meanwhile).
  const bool callers_drain = ring_callers_.load(std::memory_order_acquire) > 0;
  const Next spin = callers_drain ? Next{Next::kAt, ProgressEngine::Clock::now() + kCallerPollingNap} : Next{Next::kSpin, {}};
  if (callers_drain) {
    drain_for_a_while();
  } else if (drain_ring() == 0) {
    // While the peer posts, the ring is looked at in a tight loop for a
    // short while, rather than once a round of the engine, whose other
    // looks cost several times a drain's.
    const std::int64_t began = steady_now_ns();
    if (began < spin_until_ns_.load(std::memory_order_relaxed)) {
      while (drain_ring() == 0 && steady_now_ns() < began + kDrainBurstNs) cpu_relax();
    }
  }
  // The rest of a long batch, which its post left to progress.
  if (TransferSink* transfers = transfers_.load(std::memory_order_acquire);
      transfers != nullptr && transfers->has_waiting()) {
    transfers->post_waiting_now();
  }
  if (!copies_.empty()) {
    copy_queued();
    // What remains is copied on the next pass; the stream waits meanwhile.
    if (!copies_.empty()) return {Next::kSpin, {}};
  }
  const bool waiting_on_target = ring_requests_in_flight() && finish_ring_requests();
  // Notifications that wait for a slot of the peer's ring keep it polling.
  RingProducer* peer_ring = peer_table_.ring();
  if (peer_ring != nullptr && peer_ring->move_notifications()) {
    drain_for_a_while();
  }
  const std::int64_t now = steady_now_ns();
  const auto draining = [&] { return now < spin_until_ns_.load(std::memory_order_relaxed); };
  // While it drains, the stream (a system call a look) is looked at when it
  // fired, was asked for, has bytes queued to go, or now and then: the
  // stream may not be watched for bytes while a reader had it.
  if (draining() && !readable_ && !hung_up_ && now - stream_passed_ns_ < std::chrono::nanoseconds(kStreamLookInterval).count() &&
      !stream_due_.exchange(false, std::memory_order_acq_rel)) {
    FrameChannel* stream = stream_.load(std::memory_order_acquire);
    if (stream == nullptr || !stream->has_queued()) return spin;
  }
  stream_passed_ns_ = now;
  const Next next = serve_stream_pass();
  // The stream may have brought the peer's ask to drain.
  const bool keep_draining = draining() && !link_down();
  if (RingConsumer* ring = table_.ring(); ring != nullptr && ring_on_ && !ring->thread_draining(keep_draining)) {
    drain_for_a_while();
    return spin;
  }
  if (keep_draining) return spin;
  if (waiting_on_target) {
    const ProgressEngine::Clock::time_point look_again = ProgressEngine::Clock::now() + kRingInFlightPoll;
    if (next.kind == Next::kSleep || (next.kind == Next::kAt && next.at > look_again)) return {Next::kAt, look_again};
  }
  return next;
}

ProgressEngine::Client::Next IntraHostLink::serve_stream_pass() {
  FrameChannel* stream = stream_.load(std::memory_order_acquire);
  if (hung_up_ && stream == nullptr) mark_link_down("the peer closed the connection");
  if (stream == nullptr) {
    watch_stream(false);
    return {Next::kSleep, {}};
  }
  const FrameChannel::PumpState state = stream->pump();
  if (state == FrameChannel::PumpState::kEnded) {
    // The stream ends only with the peer's end of the connection.
    mark_link_down("the peer closed the connection");
    stream_.store(nullptr, std::memory_order_relaxed);
    watch_stream(false);
    return {Next::kSleep, {}};
  }
  // Messages the connection queued go out as the socket takes them.
  const bool queued = stream->flush_queued();
  const bool woken_by_bytes = readable_;
  readable_ = false;
  // A caller reading the stream handles what comes while it reads, and a
  // full inbox waits for the application: bytes that woke us are left to
  // them for a while, rather than waking us again at once. Otherwise the
  // stream's next bytes wake us.
  const bool leave_to_reader = state != FrameChannel::PumpState::kIdle && woken_by_bytes;
  watch_stream(!leave_to_reader);
  if (leave_to_reader || queued) return {Next::kAt, ProgressEngine::Clock::now() + kReaderBusyPause};
  return {Next::kSleep, {}};
}

void IntraHostLink::engine_event(std::uint32_t /*tag*/, std::uint32_t events) {
  // A closed stream stays readable: the pass that follows reads it to its
  // end and stops watching it.
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) hung_up_ = true;
  if ((events & EPOLLIN) != 0) readable_ = true;
}

void IntraHostLink::watch_stream(bool for_bytes) {
  std::uint32_t events = 0;
  if (stream_fd_ >= 0 && !link_down()) {
    // Only the close, unless the library's messages are awaited, so the
    // application's bytes do not wake us while its inbox is full.
    events = EPOLLRDHUP;
    if (for_bytes) events |= EPOLLIN;
  }
  if (events == watched_events_) return;
  engine_->watch(engine_id_, stream_fd_, kStreamTag, events);
  watched_events_ = events;
}

}  // namespace transport
}  // namespace corvane
