// A connection's one-sided transfers: each request is checked against this
// end's regions and those the peer announced, then handed to its Transfers.
#include <algorithm>
#include <optional>
#include <string>
#include <thread>

#include "core/connection_impl.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/status.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {

// Requests of a batch checked on the stack; larger batches use the heap.
constexpr std::size_t kInlineBatch = 16;

}  // namespace

std::int32_t Connection::Impl::check_connection(const char* what) {
  if (inject_failure(what, side_)) return kInjectedFailure;
  if (!upgraded()) {
    CVT_ERROR("%s: connection is not upgraded to RDMA", what);
    return kNotConnected;
  }
  // The peer's end, found between two calls (the stream it closed may
  // have been read to its end already) and told to nobody yet: this call
  // reports it as one cut short would, and later calls find the connection
  // ended.
  if (rdma_->link_down() && !ended_.load() && !peer_end_told_.load() && !transfers_->peer_end_reported()) {
    peer_end_told_.store(true);
    end((std::string(what) + ": the peer has gone").c_str(), kPeerClosed);
    return kPeerClosed;
  }
  if (channel_->broken() || rdma_->link_down()) {
    CVT_ERROR("%s: connection has ended", what);
    return kNotConnected;
  }
  return kOk;
}

void Connection::Impl::uncheck(const CheckedRequest& checked) {
  checked.local_region->end_use();
  finish_use(checked.key);
}

std::int32_t Connection::Impl::settle_failure(std::int32_t status, bool is_read) {
  if (status == kOk) return kOk;
  // Providers fail a transfer cut by the peer's death in their own ways (an
  // error completion, or the link going down first): where the peer has
  // gone, every provider reports it alike.
  if ((status == kIoError || status == kNotConnected) && peer_gone()) status = kPeerClosed;
  const char* why = nullptr;
  switch (status) {
    case kPeerClosed:
      why = is_read ? "read: the peer has gone" : "write: the peer has gone";
      break;
    case kTimedOut:
      why = is_read ? "read did not complete within CVT_OP_TIMEOUT_MS" : "write did not complete within CVT_OP_TIMEOUT_MS";
      break;
    case kIoError:
      why = is_read ? "read failed" : "write failed";
      break;
    default:
      return status;
  }
  // Ended, and told, once: end() logs only the first time, whoever ends it.
  if (status == kPeerClosed) peer_end_told_.store(true);
  end(why, status == kPeerClosed ? kPeerClosed : kNotConnected);
  return status;
}

std::int32_t Connection::Impl::transfer(bool is_read, void* local, std::uint64_t size, MemoryRegion* local_region,
                                        std::uint64_t remote_addr, std::uint32_t rkey) {
  const char* what = is_read ? "read" : "write";
  std::int32_t status = check_connection(what);
  if (status != kOk) return status;
  TransferRequest request;
  request.kind = is_read ? TransferRequest::kRead : TransferRequest::kWrite;
  request.local = local;
  request.size = size;
  request.local_region = local_region;
  request.remote_addr = remote_addr;
  request.rkey = rkey;
  CheckedRequest checked;
  status = checker_.check(request, what, *channel_, rdma_->virtual_addressing(), &checked);
  if (status != kOk) return status;
  TransferHandle handle;
  // The caller drives the link from its post on, as long as its wait spins:
  // a progress thread that polled along would only contend for its locks.
  std::optional<Link::PollerGuard> polling(std::in_place, *rdma_);
  status = transfers_->post(&checked, 1, &handle);
  if (status != kOk) return status == kNotConnected ? settle_failure(status, is_read) : status;
  // Over the intra-host link most end in their post.
  if (transfers_->release_if_ended(handle, &status)) return settle_failure(status, is_read);
  // The request's own time limit ends the wait: its handle then fails.
  status = wait_for_transfer(handle, Deadline(settings().op_timeout + std::chrono::milliseconds(1)), &polling);
  if (status == kInProgress) status = kTimedOut;
  if (transfers_->test(handle) != kInProgress) transfers_->release(handle);
  return settle_failure(status, is_read);
}

std::int32_t Connection::Impl::check_notification(const void* notification, std::uint32_t size, const char* what,
                                                   std::optional<std::vector<std::uint8_t>>* out) {
  out->reset();
  if (size > kMaxNotificationBytes) {
    CVT_ERROR("%s: a notification of %u bytes passes kMaxNotificationBytes (%u)", what, size, kMaxNotificationBytes);
    return kInvalidArgument;
  }
  if (notification == nullptr && size > 0) {
    CVT_ERROR("%s: null notification", what);
    return kInvalidArgument;
  }
  if (notification == nullptr) return kOk;
  const auto* first = static_cast<const std::uint8_t*>(notification);
  out->emplace(first, first + size);
  return kOk;
}

std::int32_t Connection::Impl::notify(const void* notification, std::uint32_t size) {
  std::int32_t status = check_connection("notify");
  if (status != kOk) return status;
  std::optional<std::vector<std::uint8_t>> bytes;
  status = check_notification(notification, size, "notify", &bytes);
  if (status != kOk) return status;
  // Without bytes it is still a notification. notify() takes the bytes only
  // when it accepts them.
  std::vector<std::uint8_t> payload = bytes ? std::move(*bytes) : std::vector<std::uint8_t>{};
  status = transfers_->notify(std::move(payload));
  if (status == kWouldBlock && window_reopened()) status = transfers_->notify(std::move(payload));
  return status;
}

std::int32_t Connection::Impl::post(const TransferRequest* requests, std::size_t count, TransferHandle* handle,
                                    const void* notification, std::uint32_t notification_size) {
  if (handle == nullptr || (requests == nullptr && count > 0)) {
    CVT_ERROR("post: null %s", handle == nullptr ? "handle" : "requests");
    return kInvalidArgument;
  }
  if (count == 0) {
    CVT_ERROR("post: empty batch");
    return kInvalidArgument;
  }
  const char* what = count == 1 ? (requests[0].kind == TransferRequest::kRead ? "read" : "write") : "post";
  std::int32_t status = check_connection(what);
  if (status != kOk) return status;
  std::optional<std::vector<std::uint8_t>> note;
  status = check_notification(notification, notification_size, what, &note);
  if (status != kOk) return status;
  CheckedRequest inline_batch[kInlineBatch];
  std::vector<CheckedRequest> heap_batch;
  CheckedRequest* checked = inline_batch;
  if (count > kInlineBatch) {
    heap_batch.resize(count);
    checked = heap_batch.data();
  }
  const bool virtual_addresses = rdma_->virtual_addressing();
  // A refused post let go of what its checks counted in use.
  const auto check_and_post = [&]() -> std::int32_t {
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t checked_status = checker_.check(requests[i], what, *channel_, virtual_addresses, &checked[i]);
      if (checked_status != kOk) {
        for (std::size_t j = 0; j < i; ++j) uncheck(checked[j]);
        return checked_status;
      }
    }
    return transfers_->post(checked, count, handle, note ? &*note : nullptr);
  };
  status = check_and_post();
  if (status == kWouldBlock && note && window_reopened()) status = check_and_post();
  return status;
}

bool Connection::Impl::window_reopened() {
  // The peer's word that its application took some comes on the stream:
  // what a full window refused is tried once more after a read of it, so
  // that an application in caller mode whose transfers all end in their
  // posts (it never waits) need not call progress() to post again. Refused
  // for another reason (the outstanding limit), it is not.
  if (transfers_->notification_room() != 0) return false;
  channel_->pump();
  return transfers_->notification_room() != 0;
}

TransferCounters Connection::Impl::counters() const {
  TransferCounters counted = transfers_ ? transfers_->counters() : TransferCounters{};
  counted.notifications_received = notifications_in_.received();
  return counted;
}

std::int32_t Connection::Impl::prepare_local_blocks(const LocalBlock* blocks, std::size_t count, BlockList* list) {
  if (list == nullptr || (blocks == nullptr && count > 0)) {
    CVT_ERROR("prepare_local_blocks: null %s", list == nullptr ? "list" : "blocks");
    return kInvalidArgument;
  }
  return checker_.prepare_local(blocks, count, block_lists_, &list->id);
}

std::int32_t Connection::Impl::prepare_peer_blocks(const PeerBlock* blocks, std::size_t count, BlockList* list) {
  if (list == nullptr || (blocks == nullptr && count > 0)) {
    CVT_ERROR("prepare_peer_blocks: null %s", list == nullptr ? "list" : "blocks");
    return kInvalidArgument;
  }
  std::int32_t status = check_connection("prepare_peer_blocks");
  if (status != kOk) return status;
  // Announcements of the blocks' regions may still wait on the stream, or
  // be on their way: they are given a moment, as a request's are.
  const auto all_known = [&] {
    PeerRegions::Locked peers(peer_regions_);
    return std::all_of(blocks, blocks + count, [&](const PeerBlock& block) { return peers.known(block.rkey) != nullptr; });
  };
  const auto give_up_at = Deadline::Clock::now() + kAnnouncementWait;
  for (;;) {
    channel_->pump();
    if (all_known() || Deadline::Clock::now() >= give_up_at) break;
    std::this_thread::yield();
  }
  return checker_.prepare_peer(blocks, count, block_lists_, &list->id);
}

std::int32_t Connection::Impl::release_blocks(BlockList list) {
  if (!block_lists_.release(list.id)) {
    CVT_ERROR("release_blocks: list %llu is not one of this connection's", static_cast<unsigned long long>(list.id));
    return kInvalidArgument;
  }
  return kOk;
}

std::int32_t Connection::Impl::post_blocks(TransferRequest::Kind kind, BlockList local, BlockList peer,
                                           const BlockPair* pairs, std::size_t count, TransferHandle* handle,
                                           const void* notification, std::uint32_t notification_size) {
  const char* what = "post_blocks";
  if (handle == nullptr || pairs == nullptr || count == 0) {
    CVT_ERROR("%s: %s", what, handle == nullptr ? "null handle" : "no pairs");
    return kInvalidArgument;
  }
  if (kind != TransferRequest::kRead && kind != TransferRequest::kWrite) {
    CVT_ERROR("%s: unknown transfer kind %u", what, static_cast<unsigned>(kind));
    return kInvalidArgument;
  }
  std::int32_t status = check_connection(what);
  if (status != kOk) return status;
  const std::shared_ptr<const PreparedList> locals = block_lists_.find(local.id);
  const std::shared_ptr<const PreparedList> peers = block_lists_.find(peer.id);
  if (!locals || locals->peer || !peers || !peers->peer) {
    CVT_ERROR("%s: %s list is not one this connection prepared", what, !locals || locals->peer ? "the local" : "the peer's");
    return kInvalidArgument;
  }
  std::optional<std::vector<std::uint8_t>> note;
  if ((status = check_notification(notification, notification_size, what, &note)) != kOk) return status;
  std::vector<BlockTransfer> transfers;
  if ((status = merge_pairs(*locals, *peers, pairs, count, what, &transfers)) != kOk) return status;
  std::vector<CheckedRequest> checked;
  // A refused post let go of what its checks counted in use.
  const auto check_and_post = [&]() -> std::int32_t {
    const std::int32_t checked_status = checker_.check_blocks(kind == TransferRequest::kRead, *locals, *peers,
                                                              transfers, what, rdma_->virtual_addressing(), &checked);
    if (checked_status != kOk) return checked_status;
    return transfers_->post(checked.data(), checked.size(), handle, note ? &*note : nullptr);
  };
  status = check_and_post();
  if (status == kWouldBlock && note && window_reopened()) status = check_and_post();
  return status;
}

std::int32_t Connection::Impl::take_notification(void* buffer, std::uint32_t capacity, std::uint32_t* size) {
  if (size == nullptr || (buffer == nullptr && capacity > 0)) {
    CVT_ERROR("take_notification: null %s", size == nullptr ? "size" : "buffer");
    return kInvalidArgument;
  }
  const std::int32_t status = take_arrived_notification(buffer, capacity, size);
  if (status == kWouldBlock && upgraded() && peer_gone()) return kPeerClosed;
  return status;
}

std::int32_t Connection::Impl::take_arrived_notification(void* buffer, std::uint32_t capacity, std::uint32_t* size) {
  const std::int32_t status = notifications_in_.take(buffer, capacity, size);
  if (status == kOk) report_taken_notifications();
  return status;
}

std::int32_t Connection::Impl::wait_notification(void* buffer, std::uint32_t capacity, std::uint32_t* size,
                                                 std::uint32_t timeout_ms) {
  if (!upgraded()) {
    CVT_ERROR("wait_notification: connection is not upgraded to RDMA");
    return kNotConnected;
  }
  std::int32_t status = kWouldBlock;
  const auto began = Deadline::Clock::now();
  const bool arrived = waiter().wait(
      [&](bool look) {
        // Whether the peer has gone is the dearer look.
        status = look ? take_notification(buffer, capacity, size) : take_arrived_notification(buffer, capacity, size);
        return status != kWouldBlock;
      },
      Deadline(std::chrono::milliseconds(timeout_ms)), notification_spin_.budget(), Link::Polled::kPeerTraffic);
  notification_spin_.waited(Deadline::Clock::now() - began, arrived && status == kOk);
  return arrived ? status : kTimedOut;
}

std::int32_t Connection::Impl::test(TransferHandle handle) {
  if (!transfers_) {
    CVT_ERROR("test: connection is not upgraded to RDMA");
    return kInvalidArgument;
  }
  const std::int32_t status = transfers_->test(handle);
  if (status == kInProgress) rdma_->ensure_progress();
  return status;
}

std::int32_t Connection::Impl::wait(TransferHandle handle, std::uint32_t timeout_ms) {
  if (!transfers_) {
    CVT_ERROR("wait: connection is not upgraded to RDMA");
    return kInvalidArgument;
  }
  return wait_for_transfer(handle, Deadline(std::chrono::milliseconds(timeout_ms)));
}

std::int32_t Connection::Impl::wait_for_transfer(TransferHandle handle, const Deadline& deadline,
                                                  std::optional<Link::PollerGuard>* polling) {
  std::int32_t status = transfers_->status_now(handle, "wait");
  if (status != kInProgress) return status;
  const auto done = [&](bool look) {
    // The handle's own time limit is looked at with the clock.
    status = look ? transfers_->test(handle) : transfers_->status_now(handle, "wait");
    return status != kInProgress;
  };
  if (polling != nullptr) {
    waiter().wait_polled(*polling, done, deadline, kWaitSpin);
  } else {
    waiter().wait(done, deadline, kWaitSpin);
  }
  return status;
}

std::int32_t Connection::Impl::release(TransferHandle handle) {
  if (!transfers_) {
    CVT_ERROR("release: connection is not upgraded to RDMA");
    return kInvalidArgument;
  }
  return transfers_->release(handle);
}

std::uint32_t Connection::Impl::progress() { return transfers_ ? transfers_->progress() : 0; }

ContextMember::Sleep Connection::Impl::arm() {
  // Before the upgrade nothing on the stream is the library's.
  if (!transfers_ || !channel_ || rdma_->link_down()) return {};
  if (!notifications_in_.empty() || channel_->has_queued() || transfers_->has_waiting()) return {true, {}, -1};
  const Link::Arming arming = rdma_->arm();
  if (arming.busy) return {true, {}, -1};
  return {false, {channel_->fd(), arming.fd}, arming.poll_ms};
}

}  // namespace transport
}  // namespace corvane
