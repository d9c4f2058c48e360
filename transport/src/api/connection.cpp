// The public Connection: each call acts for the connection's context (its
// log level) and hands over to Connection::Impl.
#include <corvane/transport/transport.h>

#include "core/connection_impl.h"
#include "util/failpoint.h"
#include "util/log.h"
#include "os/socket_io.h"

namespace corvane {
namespace transport {

// Takes sole ownership of impl. The methods below use impl_ without checking it, so a Connection
// must not be built around null.
Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Connection::~Connection() {
  LogScope scope(impl_->context().settings());
  // Reset by hand so that teardown runs while scope is still in force. Left to member destruction,
  // it would run after the body, when scope has already ended, and its log lines would miss this
  // context's level.
  impl_.reset();
}

std::unique_ptr<Connection> Connection::listen(const std::string& host, std::uint16_t port, std::uint16_t backlog) {
  // Names the process's default context, which is built on its first use, so a first call here
  // also fixes the settings read from the environment. The other overload does the work.
  return listen(host, port, backlog, Context::process_default());
}

std::unique_ptr<Connection> Connection::listen(const std::string& host, std::uint16_t port, std::uint16_t backlog,
                                               Context& context) {
  // A static call has no impl_ yet, so the log level comes from the context passed in.
  LogScope scope(context.impl_->settings());
  // Tested before any socket is opened, so an injected failure leaves nothing to undo.
  if (inject_failure("listen", FailSide::kServer)) return nullptr;
  std::uint16_t bound = 0;
  std::vector<UniqueFd> listeners = open_listeners(host, port, backlog, context.impl_->settings().listen_any, &bound);
  if (listeners.empty()) return nullptr;
  // The sockets move into the new listener, which also takes a share of the context's state and so
  // may outlive the Context object.
  return Impl::make_listener(std::move(listeners), bound, context.impl_);
}

std::unique_ptr<Connection> Connection::accept() {
  // The scope needs a name: it then lasts until the return expression has been evaluated. An
  // unnamed temporary would end at its own semicolon, before Impl does any work.
  LogScope scope(impl_->context().settings());
  return impl_->accept();
}
std::uint16_t Connection::local_port() const {
  LogScope scope(impl_->context().settings());
  return impl_->local_port();
}

// Opens no LogScope, like counters(): a log line added beneath either would not be tied to this
// context's level.
std::string Connection::link_name() const { return impl_->link_name(); }

// The trace parameter is left unnamed and goes no further, here and in recv_all.
std::int32_t Connection::send_all(const void* buffer, std::uint64_t size, _cv_trace_rpc_t*) {
  LogScope scope(impl_->context().settings());
  return impl_->send_all(buffer, size);
}
std::int32_t Connection::recv_all(void* buffer, std::uint64_t size, _cv_trace_rpc_t*) {
  LogScope scope(impl_->context().settings());
  return impl_->recv_all(buffer, size);
}
MemoryRegion* Connection::register_region(void* address, std::uint64_t size) {
  LogScope scope(impl_->context().settings());
  return impl_->register_region(address, size);
}
std::int32_t Connection::describe_region(MemoryRegion* region, RegionDescription* out) {
  LogScope scope(impl_->context().settings());
  return impl_->describe_region(region, out);
}

std::uint32_t Connection::get_remote_key(MemoryRegion* region) {
  LogScope scope(impl_->context().settings());
  return impl_->get_remote_key(region);
}
void Connection::deregister_region(MemoryRegion* region) {
  LogScope scope(impl_->context().settings());
  impl_->deregister_region(region);
}

std::int32_t Connection::read(void* local, std::uint64_t size, MemoryRegion* local_region, std::uint64_t remote_addr,
                              std::uint32_t rkey) {
  LogScope scope(impl_->context().settings());
  // Blocking reads and writes share one Impl::transfer; true selects the read, in which local is
  // the destination.
  return impl_->transfer(true, local, size, local_region, remote_addr, rkey);
}

std::int32_t Connection::write(const void* local, std::uint64_t size, MemoryRegion* local_region,
                               std::uint64_t remote_addr, std::uint32_t rkey) {
  LogScope scope(impl_->context().settings());
  // The cast only fits the signature shared with read(). With false the local buffer is the
  // source, so transfer must not store into it: the caller may have passed memory that is truly
  // const.
  return impl_->transfer(false, const_cast<void*>(local), size, local_region, remote_addr, rkey);
}

std::int32_t Connection::post_read(void* local, std::uint64_t size, MemoryRegion* local_region,
                                   std::uint64_t remote_addr, std::uint32_t rkey, TransferHandle* handle) {
  LogScope scope(impl_->context().settings());
  // A single transfer is posted as a batch of one. The request lives on this stack frame, so
  // Impl::post may use the pointer only until it returns; the buffer it names must stay valid
  // until the handle is done.
  const TransferRequest request = TransferRequest::read(local, size, local_region, remote_addr, rkey);
  return impl_->post(&request, 1, handle);
}

std::int32_t Connection::post_write(const void* local, std::uint64_t size, MemoryRegion* local_region,
                                    std::uint64_t remote_addr, std::uint32_t rkey, TransferHandle* handle) {
  LogScope scope(impl_->context().settings());
  // Built by the write factory, which accepts a const source, so no cast is needed here. The
  // request's lifetime is as short as in post_read.
  const TransferRequest request = TransferRequest::write(local, size, local_region, remote_addr, rkey);
  return impl_->post(&request, 1, handle);
}

// The batch form that also carries notification bytes. The three-argument post() further down
// passes none.
std::int32_t Connection::post(const TransferRequest* requests, std::size_t count, TransferHandle* handle,
                              const void* notification, std::uint32_t notification_size) {
  LogScope scope(impl_->context().settings());
  return impl_->post(requests, count, handle, notification, notification_size);
}

// Block transfers go in stages: this call and prepare_peer_blocks each fill a BlockList,
// post_blocks takes one of each kind plus the pairs that join them, and release_blocks takes a
// single list, so a caller holding both releases twice.
std::int32_t Connection::prepare_local_blocks(const LocalBlock* blocks, std::size_t count, BlockList* list) {
  LogScope scope(impl_->context().settings());
  return impl_->prepare_local_blocks(blocks, count, list);
}

std::int32_t Connection::prepare_peer_blocks(const PeerBlock* blocks, std::size_t count, BlockList* list) {
  LogScope scope(impl_->context().settings());
  return impl_->prepare_peer_blocks(blocks, count, list);
}

std::int32_t Connection::post_blocks(TransferRequest::Kind kind, BlockList local, BlockList peer,
                                     const BlockPair* pairs, std::size_t count, TransferHandle* handle,
                                     const void* notification, std::uint32_t notification_size) {
  LogScope scope(impl_->context().settings());
  return impl_->post_blocks(kind, local, peer, pairs, count, handle, notification, notification_size);
}

std::int32_t Connection::release_blocks(BlockList list) {
  LogScope scope(impl_->context().settings());
  return impl_->release_blocks(list);
}

TransferCounters Connection::counters() const { return impl_->counters(); }

std::uint32_t Connection::notification_room() {
  LogScope scope(impl_->context().settings());
  return impl_->notification_room();
}

// Takes no requests and yields no handle, so the caller has nothing to wait for or release
// afterwards.
std::int32_t Connection::notify(const void* notification, std::uint32_t size) {
  LogScope scope(impl_->context().settings());
  return impl_->notify(notification, size);
}

// Pointers go to Impl as given. Context's calls of the same name check theirs first, in
// notification_arguments().
std::int32_t Connection::take_notification(void* buffer, std::uint32_t capacity, std::uint32_t* size) {
  LogScope scope(impl_->context().settings());
  return impl_->take_notification(buffer, capacity, size);
}

std::int32_t Connection::wait_notification(void* buffer, std::uint32_t capacity, std::uint32_t* size,
                                           std::uint32_t timeout_ms) {
  LogScope scope(impl_->context().settings());
  return impl_->wait_notification(buffer, capacity, size, timeout_ms);
}

std::int32_t Connection::post(const TransferRequest* requests, std::size_t count, TransferHandle* handle) {
  LogScope scope(impl_->context().settings());
  return impl_->post(requests, count, handle);
}

std::int32_t Connection::test(TransferHandle handle) {
  LogScope scope(impl_->context().settings());
  return impl_->test(handle);
}
std::int32_t Connection::wait(TransferHandle handle, std::uint32_t timeout_ms) {
  LogScope scope(impl_->context().settings());
  return impl_->wait(handle, timeout_ms);
}
// The handle comes by value, so the caller's copy keeps its id after a successful release; using
// it again is reported as -EINVAL.
std::int32_t Connection::release(TransferHandle handle) {
  LogScope scope(impl_->context().settings());
  return impl_->release(handle);
}
std::uint64_t Connection::post_room() {
  LogScope scope(impl_->context().settings());
  return impl_->post_room();
}
std::uint32_t Connection::progress() {
  LogScope scope(impl_->context().settings());
  return impl_->progress();
}

}  // namespace transport
}  // namespace corvane
