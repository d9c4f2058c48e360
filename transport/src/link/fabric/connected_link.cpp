// Setting up a connected endpoint (verbs, tcp): a server's set-up takes the
// request on its fabric's passive endpoint that presents the set-up's nonce,
// and the connection's events come through the fabric's shared event queue.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "util/log.h"
#include "link/fabric/rdma_endpoint.h"
#include "util/settings.h"

namespace corvane {
namespace transport {
namespace {

// What a fabric query for a peer at `address` is kept under: the peer's host,
// whatever its port, as a server's passive endpoints (one for each fabric of
// each of its contexts) have ports of their own. Empty for an address of
// another kind, which is queried afresh.
std::string peer_host_key(std::uint32_t address_format, const std::vector<std::uint8_t>& address) {
  std::vector<std::uint8_t> host = address;
  if (address_format == FI_SOCKADDR_IN && host.size() >= sizeof(sockaddr_in)) {
    reinterpret_cast<sockaddr_in*>(host.data())->sin_port = 0;
  } else if (address_format == FI_SOCKADDR_IN6 && host.size() >= sizeof(sockaddr_in6)) {
    reinterpret_cast<sockaddr_in6*>(host.data())->sin6_port = 0;
  } else {
    return {};
  }
  std::string key = "connect " + std::to_string(address_format) + ':';
  static const char kHex[] = "0123456789abcdef";
  for (std::uint8_t byte : host) {
    key += kHex[byte >> 4];
    key += kHex[byte & 15];
  }
  return key;
}

// A connected endpoint sleeps on the fabric's shared wait set (tcp), or on its
// completion queue's own wait descriptor (none where the provider offers
// none); the fabric's event queue tells it of the peer's end.
class ConnectedLink final : public EndpointLink {
 public:
  ConnectedLink(fid_fabric* fabric, fid_cq* cq, const SharedWait* shared_wait) : fabric_(fabric), cq_(cq) {
    if (shared_wait != nullptr) {
      wait_fd_ = shared_wait->fd();
      shared_ = true;
    } else if (fi_control(&cq_->fid, FI_GETWAIT, &wait_fd_) != 0) {
      wait_fd_ = -1;
    }
  }
  int wait_fd() const override { return wait_fd_; }
  bool wait_fd_shared() const override { return shared_; }
  bool ready_to_sleep() override {
    // Trying a shared set would read every queue on it; the end has just
    // read its own, which read the set.
    if (wait_fd_ < 0 || shared_) return true;
    fid_t fid = &cq_->fid;
    // The provider may have work to do before its descriptor tells the truth.
    return fi_trywait(fabric_, &fid, 1) == FI_SUCCESS;
  }

 private:
  fid_fabric* fabric_;
  fid_cq* cq_;
  int wait_fd_ = -1;
  bool shared_ = false;
};

}  // namespace

bool RdmaEndpoint::open_connected(fi_info* info, int stream_fd) {
  if (!open_resources(info, stream_fd)) return false;
  link_ = std::make_unique<ConnectedLink>(fabric_->fabric(), cq_.get(), shared_wait_);
  return true;
}

// ---- FabricListener ----

std::unique_ptr<FabricListener> FabricListener::open(LinkContext& context, const std::string& node,
                                                     const Nonce& nonce) {
  const std::string* chosen = setup_provider(context.settings());
  if (chosen == nullptr) return nullptr;
  const std::string& provider = *chosen;
  const std::string key = "listen " + node;
  SharedInfo info = reusable_info(provider, key, [&] { return fabric_info(provider, node, "0", true); });
  if (!info) return nullptr;
  std::unique_ptr<FabricListener> listener(new FabricListener());
  listener->context_ = &context;
  listener->fabric_ = SharedFabric::of(context, info.get());
  if (!listener->fabric_) return nullptr;
  listener->passive_ = listener->fabric_->listen(node, info.get());
  if (listener->passive_ == nullptr) {
    forget_reusable_info(provider, key);
    return nullptr;
  }
  listener->fabric_->events()->expect_request(listener.get(), listener->passive_->pep(), nonce);
  return listener;
}

FabricListener::~FabricListener() {
  if (passive_ == nullptr) return;
  for (InfoPtr& request : fabric_->events()->forget(this)) fi_reject(passive_->pep(), request->handle, nullptr, 0);
}

std::unique_ptr<RdmaEndpoint> FabricListener::accept(std::unique_ptr<FabricListener> listener, int stream_fd,
                                                     const Deadline& deadline) {
  ConnectionEvents& events = *listener->fabric_->events();
  fid_pep* pep = listener->passive_->pep();
  // Only the request that presents the nonce comes here; the queue rejects
  // every other.
  ConnectionEvent event = events.next(listener.get(), stream_fd, deadline);
  if (event.type == -FI_ETIMEDOUT) {
    CVT_ERROR("fabric: peer did not connect within CVT_HANDSHAKE_TIMEOUT_MS");
    return nullptr;
  }
  if (event.type != FI_CONNREQ || !event.info) return nullptr;
  std::unique_ptr<RdmaEndpoint> endpoint(new RdmaEndpoint(*listener->context_));
  endpoint->fabric_ = listener->fabric_;
  // Until it is accepted the request is the set-up's to reject, endpoint
  // or not.
  if (!endpoint->open_connected(event.info.get(), stream_fd)) {
    fi_reject(pep, event.info->handle, nullptr, 0);
    return nullptr;
  }
  int rc = fi_accept(endpoint->ep_.get(), nullptr, 0);
  if (rc != 0) {
    CVT_ERROR("fabric: accept failed: %s", fabric_error(rc));
    fi_reject(pep, event.info->handle, nullptr, 0);
    return nullptr;
  }
  endpoint->info_ = shared(std::move(event.info));
  listener.reset();
  if (!endpoint->wait_connected(deadline)) return nullptr;
  endpoint->start_progress();
  return endpoint;
}

// ---- connecting ----

std::unique_ptr<RdmaEndpoint> RdmaEndpoint::connect(LinkContext& context, std::uint32_t address_format,
                                                    const std::vector<std::uint8_t>& address, const Nonce& nonce,
                                                    int stream_fd, const Deadline& deadline) {
  const std::string* chosen = setup_provider(context.settings());
  if (chosen == nullptr) return nullptr;
  const std::string& provider = *chosen;
  const auto query = [&] {
    return query_fabric(provider, nullptr, nullptr, 0, [&](fi_info* hints) {
      // fi_freeinfo releases the address with free().
      hints->dest_addr = std::malloc(address.size());
      if (hints->dest_addr == nullptr) return false;
      std::memcpy(hints->dest_addr, address.data(), address.size());
      hints->dest_addrlen = address.size();
      hints->addr_format = address_format;
      return true;
    });
  };
  const std::string key = peer_host_key(address_format, address);
  SharedInfo info = key.empty() ? shared(query()) : reusable_info(provider, key, query);
  if (!info) return nullptr;
  std::unique_ptr<RdmaEndpoint> endpoint(new RdmaEndpoint(context));
  endpoint->info_ = info;
  endpoint->fabric_ = SharedFabric::of(context, info.get());
  if (!endpoint->fabric_ || !endpoint->open_connected(info.get(), stream_fd)) {
    if (!key.empty()) forget_reusable_info(provider, key);
    return nullptr;
  }
  // The address given here, not the info's, which may be of an earlier
  // set-up with the same host.
  int rc = fi_connect(endpoint->ep_.get(), address.data(), nonce.data(), nonce.size());
  if (rc != 0) {
    CVT_ERROR("fabric: connect failed: %s", fabric_error(rc));
    if (!key.empty()) forget_reusable_info(provider, key);
    return nullptr;
  }
  if (!endpoint->wait_connected(deadline)) return nullptr;
  endpoint->start_progress();
  return endpoint;
}

bool RdmaEndpoint::wait_connected(const Deadline& deadline) {
  ConnectionEvents& events = *fabric_->events();
  for (;;) {
    ConnectionEvent event = events.next(this, stream_fd_, deadline);
    if (event.type == FI_CONNECTED) {
      // From now on the connection's end reaches this endpoint however it
      // is noticed.
      events.deliver_to(this, this);
      return true;
    }
    if (event.type == -FI_ETIMEDOUT) {
      CVT_ERROR("fabric: connection not established within CVT_HANDSHAKE_TIMEOUT_MS");
      return false;
    }
    if (event.type == FI_SHUTDOWN) {
      CVT_ERROR("fabric: peer closed the connection during set-up");
      return false;
    }
    if (event.type < 0) {
      if (event.type != -FI_ECONNABORTED) CVT_ERROR("fabric: connection failed: %s", fabric_error(event.type));
      return false;
    }
  }
}

void RdmaEndpoint::on_connection_event(long type) {
  // The end this endpoint's own closing reports.
  if (closing_.load(std::memory_order_acquire)) return;
  if (type == FI_SHUTDOWN) {
    mark_link_down(nullptr);
  } else if (type < 0) {
    mark_link_down(fabric_error(type));
  }
}

}  // namespace transport
}  // namespace corvane
