// Setting up a connected endpoint (verbs, tcp): the server's passive endpoint
// takes only the request that presents this set-up's nonce, and the
// connection's events come through the fabric's shared event queue.
#include <netinet/in.h>

#include <cstdlib>
#include <cstring>

#include "util/log.h"
#include "link/fabric/rdma_endpoint.h"
#include "util/settings.h"

namespace corvane {
namespace transport {
namespace {

bool nonce_matches(const ConnectionEvent& event, const Nonce& nonce) {
  if (event.data.size() < nonce.size()) return false;
  // Constant-time compare: how much of a guess matched must not show.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < nonce.size(); ++i) diff = static_cast<std::uint8_t>(diff | (event.data[i] ^ nonce[i]));
  return diff == 0;
}

// What a fabric query for a peer at `address` is kept under: the peer's host,
// whatever its port, since each set-up's passive endpoint has a port of its
// own. Empty for an address of another kind, which is queried afresh.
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

std::unique_ptr<FabricListener> FabricListener::open(LinkContext& context, const std::string& node) {
  const std::string* chosen = setup_provider(context.settings());
  if (chosen == nullptr) return nullptr;
  std::unique_ptr<FabricListener> listener(new FabricListener());
  listener->context_ = &context;
  listener->provider_ = *chosen;
  const std::string& provider = listener->provider_;
  const std::string key = "listen " + node;
  listener->info_ = reusable_info(provider, key, [&] { return fabric_info(provider, node, "0", true); });
  if (!listener->info_) return nullptr;
  listener->fabric_ = SharedFabric::of(context, listener->info_.get());
  if (!listener->fabric_) return nullptr;
  ConnectionEvents& events = *listener->fabric_->events();
  fid_pep* pep = nullptr;
  int rc = fi_passive_ep(listener->fabric_->fabric(), listener->info_.get(), &pep, listener.get());
  if (rc == 0) {
    listener->pep_.reset(pep);
    events.expect(listener.get(), &pep->fid);
    rc = fi_pep_bind(pep, &events.eq()->fid, 0);
  }
  if (rc == 0) rc = fi_listen(pep);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot listen on %s: %s", node.c_str(), fabric_error(rc));
    forget_reusable_info(provider, key);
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

FabricListener::~FabricListener() { close(); }

void FabricListener::close() {
  if (!pep_) return;
  fabric_->events()->forget_closing(this, [this](std::vector<InfoPtr>& requests) {
    for (InfoPtr& request : requests) fi_reject(pep_.get(), request->handle, nullptr, 0);
    pep_.reset();
  });
}

std::unique_ptr<RdmaEndpoint> FabricListener::accept(std::unique_ptr<FabricListener> listener, const Nonce& nonce,
                                                     int stream_fd, const Deadline& deadline) {
  ConnectionEvents& events = *listener->fabric_->events();
  for (;;) {
    ConnectionEvent event = events.next(listener.get(), stream_fd, deadline);
    if (event.type == -FI_ETIMEDOUT) {
      CVT_ERROR("fabric: peer did not connect within CVT_HANDSHAKE_TIMEOUT_MS");
      return nullptr;
    }
    if (event.type < 0) return nullptr;
    if (event.type != FI_CONNREQ || !event.info) continue;
    if (!nonce_matches(event, nonce)) {
      CVT_WARN("fabric: rejected a connection request that did not present this set-up's nonce");
      fi_reject(listener->pep_.get(), event.info->handle, nullptr, 0);
      continue;
    }
    std::unique_ptr<RdmaEndpoint> endpoint(new RdmaEndpoint(*listener->context_));
    endpoint->fabric_ = listener->fabric_;
    if (!endpoint->open_connected(event.info.get(), stream_fd)) {
      fi_reject(listener->pep_.get(), event.info->handle, nullptr, 0);
      return nullptr;
    }
    endpoint->info_ = shared(std::move(event.info));
    int rc = fi_accept(endpoint->ep_.get(), nullptr, 0);
    if (rc != 0) {
      CVT_ERROR("fabric: accept failed: %s", fabric_error(rc));
      return nullptr;
    }
    const bool connected = endpoint->wait_connected(deadline);
    listener->close();
    if (!connected) return nullptr;
    endpoint->start_progress();
    return endpoint;
  }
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
