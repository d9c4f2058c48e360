// Public interface of libCVTransport: TCP base connections that upgrade to
// one-sided RDMA over libfabric (verbs on RDMA adapters, tcp in software).
//
// Every call reports failure by its result (a non-zero status, a null owner or
// a null region) and one line on stderr naming the cause. A non-zero status is
// a negative errno value: -EINVAL a caller's mistake (nothing was sent),
// -EACCES a remote key or range the peer has not registered (or not for that
// access: a read-only region is not written), -ENOTCONN a
// connection that has ended or was never upgraded, -ECONNRESET the peer gone,
// -ETIMEDOUT a time limit reached, -EPROTO a peer not speaking our protocol,
// -EIO a fabric failure, -ECANCELED a failure injected by CVT_FAILPOINTS (or a
// transfer cut short by destroying its connection), -EAGAIN too many transfers
// outstanding, -EBUSY a handle still in flight, -EMFILE the process out of
// file descriptors.
// No call aborts the process and none prints on success. Every blocking call is bounded by a
// time limit of its connection's context (see Context below). Where these
// comments name a CVT_* variable they mean the context's setting it gives:
// the environment's value for the default context, the Settings field for
// a context made with its own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#define CVT_API __attribute__((visibility("default")))

// Opaque per-call trace record; the library accepts null and never reads it.
struct _cv_trace_rpc_t;

namespace corvane {
namespace transport {

// Which end of a connection a call acts as.
enum ConnectionSide : std::uint32_t {
  SERVER = 0,  // the accepting side
  CLIENT = 1,  // the connecting side
};

// ---- contexts ----

// Who drives a context's connections: one library thread for all of them, or
// the application through progress() and its blocking calls.
enum class ProgressMode : std::uint32_t { kThread = 0, kCaller = 1 };

// How much the library says on stderr.
enum class LogLevel : std::uint32_t { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4 };

// A context's settings; each field has its CVT_* variable (the README's
// table), which settings_from_environment() reads.
struct Settings {
  LogLevel log_level = LogLevel::kError;                 // CVT_LOG_LEVEL
  std::chrono::milliseconds accept_timeout{30000};       // CVT_ACCEPT_TIMEOUT_MS
  std::chrono::milliseconds connect_timeout{10000};      // CVT_CONNECT_TIMEOUT_MS
  std::chrono::milliseconds handshake_timeout{5000};     // CVT_HANDSHAKE_TIMEOUT_MS
  std::chrono::milliseconds io_timeout{30000};           // CVT_IO_TIMEOUT_MS
  std::chrono::milliseconds op_timeout{10000};           // CVT_OP_TIMEOUT_MS
  // Empty: the best provider for where the peer is.
  std::string fabric_provider;                           // CVT_FABRIC_PROVIDER
  bool disable_rdma = false;                             // CVT_DISABLE_RDMA
  bool listen_any = false;                               // CVT_LISTEN_ANY
  std::uint64_t max_region_bytes = std::uint64_t{1} << 36;  // CVT_MAX_REGION_BYTES
  ProgressMode progress = ProgressMode::kThread;         // CVT_PROGRESS
  std::uint64_t max_outstanding = 16384;                 // CVT_MAX_OUTSTANDING
};

// The defaults with every CVT_* variable that is set applied; a value that
// does not parse is reported on stderr and its default kept.
CVT_API Settings settings_from_environment();

// Settings and one progress engine shared by the connections made through it
// (listeners, what they accept, managers and what they create). A context
// with ProgressMode::kThread runs at most one library thread, started with
// its first connection, whatever the number of connections; with kCaller it
// runs none. Calls without a context use the process's default one, whose
// settings come from the environment when it is first used.
//
// A connection keeps its context's state alive: a Context may be destroyed
// before the connections made through it.
class CVT_API Context {
 public:
  // Null, with a line naming the field, when the settings cannot work (a
  // zero time limit or transfer limit).
  static std::unique_ptr<Context> create(const Settings& settings);
  // The context of the calls that name none.
  static Context& process_default();

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  const Settings& settings() const;

  // Drives every upgraded connection of the context once without blocking,
  // as Connection::progress() drives one; returns how many transfers
  // completed.
  std::uint32_t progress();

  class Impl;

 private:
  friend class Connection;
  friend class ConnectionManager;
  explicit Context(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Bits returned by supported_transport_types().
enum TransportType : std::uint32_t {
  kTransportTcp = 1,         // plain socket connections, always offered
  kTransportInfiniBand = 2,  // one-sided RDMA through an RMA-capable fabric
};

// The set of transports this host offers, as TransportType bits. The RDMA bit
// is set when a fabric provider with one-sided RMA can be opened here (and
// CVT_DISABLE_RDMA does not hide it). The probe runs once per process.
CVT_API std::uint32_t supported_transport_types();

// A host interface a connection may use.
//   type     a TransportType value; kTransportInfiniBand asks for RDMA.
//   name     interface or host name (informational; may be empty).
//   address  address to bind on (informational; may be empty).
//   device   fabric device and port as "DEVICE:PORT" ("0:1": first adapter,
//            port 1); the software fabric has a single device and ignores it.
struct Interface {
  std::uint32_t type = 0;
  std::string name;
  std::string address;
  std::string device;
};

// Registered memory, owned by the connection that registered it.
class MemoryRegion;

// One entry of a batch of one-sided transfers: [local, local+size) inside
// local_region and the peer's region with key rkey at remote_addr.
struct TransferRequest {
  enum Kind : std::uint32_t { kRead = 0, kWrite = 1 };
  Kind kind = kWrite;
  void* local = nullptr;
  std::uint64_t size = 0;
  MemoryRegion* local_region = nullptr;
  std::uint64_t remote_addr = 0;
  std::uint32_t rkey = 0;
};

// Names a posted transfer (one request or a whole batch) on the connection
// that posted it. Handles are checked: a released or foreign handle is
// reported (-EINVAL), never followed. The zero handle names nothing.
struct TransferHandle {
  std::uint64_t id = 0;
};

class Connection;

// Set-up parameters for one connection: the peer's host and port (the client
// connects there; the server keeps them for reference) and the interface pairs
// that may carry it. A connection can be upgraded to RDMA only when at least
// one pair is of type kTransportInfiniBand. The manager is needed only during
// set-up: connections it made stay usable after it is destroyed.
class CVT_API ConnectionManager {
 public:
  ConnectionManager(const std::string& host, std::uint16_t port);
  // Connections it creates or upgrades belong to context (an upgraded
  // connection stays in the context it was accepted in).
  ConnectionManager(const std::string& host, std::uint16_t port, Context& context);
  ~ConnectionManager();
  ConnectionManager(const ConnectionManager&) = delete;
  ConnectionManager& operator=(const ConnectionManager&) = delete;

  // Records a (local, remote) pair of interfaces. The 16-bit values are the
  // pair's lane numbers on each end; they order pairs of the same type (lower
  // first) and are otherwise informational.
  void add_interface_pair(const Interface& local, std::uint16_t local_lane,
                          const Interface& remote, std::uint16_t remote_lane);

  // Server: upgrades an accepted connection in place. The caller keeps
  // ownership. 0 on success; on failure the connection is left closed.
  std::int32_t upgrade_connection(Connection& connection, ConnectionSide side,
                                  _cv_trace_rpc_t* trace = nullptr);

  // Client: connects to host:port (retrying while nobody listens yet, within
  // CVT_CONNECT_TIMEOUT_MS) and upgrades. Null on failure.
  std::unique_ptr<Connection> create_connection(ConnectionSide side,
                                                _cv_trace_rpc_t* trace = nullptr);

  struct InterfacePair {
    Interface local;
    std::uint16_t local_lane;
    Interface remote;
    std::uint16_t remote_lane;
  };
  const std::vector<InterfacePair>& interface_pairs() const { return pairs_; }
  const std::string& host() const { return host_; }
  std::uint16_t port() const { return port_; }

 private:
  bool has_rdma_pair() const;

  std::string host_;
  std::uint16_t port_;
  std::vector<InterfacePair> pairs_;
  std::shared_ptr<Context::Impl> context_;
};

class CVT_API Connection {
 public:
  // Opens a listener. The empty host listens on loopback (127.0.0.1 and ::1)
  // unless CVT_LISTEN_ANY widens it to every interface. Port 0 picks a free
  // port (see local_port()). Null on failure, for example a port in use.
  static std::unique_ptr<Connection> listen(const std::string& host, std::uint16_t port,
                                            std::uint16_t backlog);
  // The same in context: the listener and what it accepts belong to it.
  static std::unique_ptr<Connection> listen(const std::string& host, std::uint16_t port,
                                            std::uint16_t backlog, Context& context);

  // Waits at most CVT_ACCEPT_TIMEOUT_MS for one peer. Null on failure.
  std::unique_ptr<Connection> accept();

  // Port this connection is bound to locally (0 when unknown).
  std::uint16_t local_port() const;

  // Moves every byte, or fails: 0 on success. Application bytes travel apart
  // from the library's own messages. A pending recv_all fails promptly once the
  // peer's end is destroyed; each call waits at most CVT_IO_TIMEOUT_MS.
  std::int32_t send_all(const void* buffer, std::uint64_t size, _cv_trace_rpc_t* trace = nullptr);
  std::int32_t recv_all(void* buffer, std::uint64_t size, _cv_trace_rpc_t* trace = nullptr);

  // Registers host or GPU memory for one-sided access by this connection's
  // peer (and by this end as the local side of read/write). The region belongs
  // to this connection; null on failure. As an adapter's registration pins
  // pages, the whole range must be there: every page of host memory mapped
  // and readable (they are faulted in now), GPU memory inside one live
  // allocation; anything else is refused with a line naming why. Memory
  // mapped read-only registers as a read-only region: the peer may read it,
  // and a write into it (or a read landing in it at this end) fails with
  // -EACCES before anything is sent.
  //
  // Unmapping or freeing registered memory before deregister_region returns
  // is the caller's error, as with any RDMA library: the peer may still reach
  // the range until then.
  MemoryRegion* register_region(void* address, std::uint64_t size);
  // Key the peer presents to reach the region (0 for a null or foreign region).
  std::uint32_t get_remote_key(MemoryRegion* region);
  // Releases a region; a null, foreign or released region is logged and ignored.
  // The peer's accesses already on their way land before this returns, and
  // none lands after; the peer's later accesses fail with -EACCES and leave
  // the connection up. This takes one round trip to the peer (bounded by
  // CVT_IO_TIMEOUT_MS; a peer that does not answer in time ends the
  // connection).
  void deregister_region(MemoryRegion* region);

  // One-sided transfers between [local, local+size) inside local_region and
  // the peer's region with key rkey at the peer's virtual address remote_addr.
  // 0 means completed: a written range is visible at the peer on return. Each
  // waits at most CVT_OP_TIMEOUT_MS.
  std::int32_t read(void* local, std::uint64_t size, MemoryRegion* local_region,
                    std::uint64_t remote_addr, std::uint32_t rkey);
  std::int32_t write(const void* local, std::uint64_t size, MemoryRegion* local_region,
                     std::uint64_t remote_addr, std::uint32_t rkey);

  // Asynchronous transfers. post_read/post_write/post hand the transfers to
  // the provider and return at once; *handle then names them until
  // release(). A batch gets one handle, done when every entry is; its status
  // is the first failure among them. Entries are checked as read and write
  // check them before anything is posted: a refused entry refuses the batch.
  //
  // Up to CVT_MAX_OUTSTANDING requests may be posted and not yet released on
  // a connection; past that a post returns -EAGAIN and posts nothing. Requests the provider's
  // queue cannot take yet wait in the library, in order, and go out as
  // progress is made. Completions come in any order; a write is done once it
  // is visible at the peer. Every request must end within CVT_OP_TIMEOUT_MS
  // of its post: one that does not fails with -ETIMEDOUT and ends the
  // connection, as its outcome is unknown. When the connection ends (the
  // peer's death included) every outstanding handle fails at once.
  //
  // The local and remote ranges belong to the transfer until its handle is
  // done: deregistering a local region in use waits for its transfers (within
  // CVT_OP_TIMEOUT_MS); destroying the connection fails the outstanding ones
  // with -ECANCELED after the provider has let go of their buffers.
  std::int32_t post_read(void* local, std::uint64_t size, MemoryRegion* local_region, std::uint64_t remote_addr,
                         std::uint32_t rkey, TransferHandle* handle);
  std::int32_t post_write(const void* local, std::uint64_t size, MemoryRegion* local_region,
                          std::uint64_t remote_addr, std::uint32_t rkey, TransferHandle* handle);
  std::int32_t post(const TransferRequest* requests, std::size_t count, TransferHandle* handle);
  // 0 when done, -EINPROGRESS while in flight, or the transfer's failure.
  // test() only looks; wait() drives progress for at most timeout_ms.
  std::int32_t test(TransferHandle handle);
  std::int32_t wait(TransferHandle handle, std::uint32_t timeout_ms);
  // Forgets a handle that is done (0). One still in flight stays (-EBUSY):
  // its buffers are still in use.
  std::int32_t release(TransferHandle handle);

  // Drives this connection once without blocking: collects completions,
  // posts what waits in the library, serves the peer's one-sided accesses to
  // this end's regions and the library's messages. Returns how many
  // transfers completed. With CVT_PROGRESS=caller there is no progress
  // thread: a target whose application never calls progress() (nor any
  // blocking call, which all drive progress while they wait) leaves its
  // peer's transfers to end at their time limit.
  std::uint32_t progress();

  // Closes the connection and releases every region still registered on it.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  class Impl;

 private:
  friend class ConnectionManager;
  explicit Connection(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace transport
}  // namespace corvane
