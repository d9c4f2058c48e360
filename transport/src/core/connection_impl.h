// State behind a Connection: a listener, or a framed stream that may carry an
// RDMA endpoint, the regions this end registered and those the peer announced.
#pragma once

#include <corvane/transport/transport.h>

#include <atomic>
#include <memory>
#include <optional>
#include <vector>

#include "core/context_impl.h"
#include "util/failpoint.h"
#include "control/frame_channel.h"
#include "core/arrival_spin.h"
#include "core/block_lists.h"
#include "core/connection_waiter.h"
#include "core/listener.h"
#include "core/local_regions.h"
#include "core/memory_region.h"
#include "core/notification_inbox.h"
#include "core/peer_regions.h"
#include "core/pending_releases.h"
#include "core/request_checker.h"
#include "link/link.h"
#include "core/transfers.h"
#include "core/wake_signal.h"
#include "os/unique_fd.h"
#include "util/pacing.h"
#include "control/wire.h"

namespace corvane {
namespace transport {

class Connection::Impl final : public ContextMember {
 public:
  static std::unique_ptr<Connection> make_listener(std::vector<UniqueFd> listeners, std::uint16_t port,
                                                   std::shared_ptr<Context::Impl> context);
  static std::unique_ptr<Connection> make_stream(UniqueFd fd, FailSide side, std::shared_ptr<Context::Impl> context);
  ~Impl();

  Context::Impl& context() const { return *context_; }
  const Settings& settings() const { return context_->settings(); }
  const std::shared_ptr<Context::Impl>& shared_context() const { return context_; }

  bool is_listener() const { return listener_ && listener_->listening(); }
  bool upgraded() const { return rdma_ != nullptr; }

  // The set-up exchange over the stream; on success the endpoint is installed.
  std::int32_t upgrade(ConnectionSide side);

  std::unique_ptr<Connection> accept();
  std::uint16_t local_port() const;
  std::string link_name() const { return rdma_ ? rdma_->name() : ""; }
  std::int32_t send_all(const void* buffer, std::uint64_t size);
  std::int32_t recv_all(void* buffer, std::uint64_t size);
  MemoryRegion* register_region(void* address, std::uint64_t size);
  std::uint32_t get_remote_key(MemoryRegion* region);
  std::int32_t describe_region(MemoryRegion* region, RegionDescription* out);
  void deregister_region(MemoryRegion* region);
  std::int32_t transfer(bool is_read, void* local, std::uint64_t size, MemoryRegion* local_region,
                        std::uint64_t remote_addr, std::uint32_t rkey);
  // With a notification (null for none) that goes to the peer after the
  // batch's data.
  std::int32_t post(const TransferRequest* requests, std::size_t count, TransferHandle* handle,
                    const void* notification = nullptr, std::uint32_t notification_size = 0);
  std::int32_t notify(const void* notification, std::uint32_t size);
  std::int32_t prepare_local_blocks(const LocalBlock* blocks, std::size_t count, BlockList* list);
  std::int32_t prepare_peer_blocks(const PeerBlock* blocks, std::size_t count, BlockList* list);
  std::int32_t post_blocks(TransferRequest::Kind kind, BlockList local, BlockList peer, const BlockPair* pairs,
                           std::size_t count, TransferHandle* handle, const void* notification,
                           std::uint32_t notification_size);
  std::int32_t release_blocks(BlockList list);
  std::int32_t take_notification(void* buffer, std::uint32_t capacity, std::uint32_t* size);
  std::int32_t take_arrived_notification(void* buffer, std::uint32_t capacity, std::uint32_t* size) override;
  std::int32_t wait_notification(void* buffer, std::uint32_t capacity, std::uint32_t* size, std::uint32_t timeout_ms);
  bool has_notification() const override { return !notifications_in_.empty(); }
  Sleep arm() override;
  TransferCounters counters() const override;
  // The public object that owns this one.
  Connection* owner() const override { return owner_; }
  std::int32_t test(TransferHandle handle);
  std::int32_t wait(TransferHandle handle, std::uint32_t timeout_ms);
  std::int32_t release(TransferHandle handle);
  std::uint64_t post_room() { return transfers_ ? transfers_->room() : 0; }
  std::uint32_t notification_room() { return transfers_ ? transfers_->notification_room() : 0; }
  // After a post was refused: true when the notification window was full
  // and a read of the stream found the peer's word that reopens it.
  bool window_reopened();
  std::uint32_t progress() override;

 private:
  Impl() = default;
  bool on_control(std::uint8_t type, const std::uint8_t* payload, std::uint32_t length);
  // A region the link put out of the peer's reach: the peer is told, and
  // the key stays taken until it has let go of the region.
  void tell_withdrawn(std::uint32_t key);
  // A region only the peer can put out of its reach: withdrawn over the
  // stream, and waited for until the peer releases it.
  void ask_release(std::uint32_t key);
  // Queues a control frame on the stream without waiting: these are sent
  // from the progress thread, which serves every connection of the context,
  // and under the transfers' lock, so they must not wait on this stream
  // (the application may be in a long send_all to a peer that reads
  // nothing).
  IoResult queue_control(std::uint8_t type, const std::vector<std::uint8_t>& payload);
  // Hands a notification to the stream without waiting (the transfers' lock
  // is held); false once the stream has ended.
  bool send_notification(const std::vector<std::uint8_t>& bytes);
  // Tells the peer how many notifications the application took, when it is
  // worth a frame.
  void report_taken_notifications();
  // Checks a notification as post and notify take it, and copies it into
  // *out; a null one with no size is none, and leaves *out empty.
  std::int32_t check_notification(const void* notification, std::uint32_t size, const char* what,
                                  std::optional<std::vector<std::uint8_t>>* out);
  // Tells the peer that nothing of this end uses its region any more.
  void send_released(std::uint32_t key);
  // Until the peer has released our region key (or has gone, or the deadline
  // passes, which ends the connection): its accesses in flight still land.
  void wait_released(std::uint32_t key, const Deadline& deadline);
  // Waits for the handle's end, or the deadline (then kInProgress).
  // `polling`: the caller polled the link for its post already (a blocking
  // transfer), and its wait goes on under that.
  std::int32_t wait_for_transfer(TransferHandle handle, const Deadline& deadline,
                                 std::optional<Link::PollerGuard>* polling = nullptr);
  // How a blocking call on the upgraded connection waits.
  ConnectionWaiter waiter() {
    return ConnectionWaiter(*rdma_, *channel_, *transfers_, changed_, waiter_looks_,
                            settings().progress == ProgressMode::kThread);
  }
  // Marks one operation on the peer's region key as done.
  void finish_use(std::uint32_t key);
  // Ends the whole connection after a failure whose outcome is unknown;
  // transfers still outstanding fail with `status`.
  void end(const char* why, std::int32_t status = -ENOTCONN);
  // The peer's end, found by the fabric or by the stream's close.
  bool peer_gone();
  // What every transfer needs of the connection; `what` names the call.
  std::int32_t check_connection(const char* what);
  // Gives up what the checks took for a request that is not posted.
  void uncheck(const CheckedRequest& checked);
  // The status a blocking transfer reports for a failed one, the connection
  // ended where its outcome is unknown.
  std::int32_t settle_failure(std::int32_t status, bool is_read);

  // First, so that it goes last: the engine driving this end is the context's.
  std::shared_ptr<Context::Impl> context_;
  Connection* owner_ = nullptr;
  FailSide side_ = FailSide::kAny;
  std::atomic<bool> ended_{false};  // end() has run
  // A call has returned -ECONNRESET: the application knows the peer has gone.
  std::atomic<bool> peer_end_told_{false};
  std::unique_ptr<Listener> listener_;
  // Raised by everything a blocking call may wait for (ConnectionWaiter);
  // before what raises it, so that it goes after.
  WakeSignal changed_;
  std::unique_ptr<FrameChannel> channel_;
  std::unique_ptr<Link> rdma_;
  // Set with rdma_ once upgraded.
  std::unique_ptr<Transfers> transfers_;

  LocalRegions regions_;
  PeerRegions peer_regions_;
  RequestChecker checker_{regions_, peer_regions_};

  // The stream's looks by this connection's waiters, whichever wait makes
  // them: a caller that waits briefly, over and over, still looks now and then.
  Pacer waiter_looks_;
  NotificationInbox notifications_in_;
  ArrivalSpin notification_spin_{kNotificationWaitSpin, kLongestNotificationSpin};
  BlockLists block_lists_;

  PendingReleases releases_;
};

}  // namespace transport
}  // namespace corvane
