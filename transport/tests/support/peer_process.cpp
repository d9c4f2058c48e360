#include "support/peer_process.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>

#include "support/loopback_pair.h"

namespace cvt_multiprocess {
namespace {

using corvane::transport::Connection;

constexpr const char* kLoopback = "127.0.0.1";

std::string with_transcript(const std::string& problem, const cvt_test::TranscribedChild& peer) {
  return peer.transcript.empty() ? problem : problem + "; the peer said:\n" + peer.transcript;
}

}  // namespace

std::vector<std::string> peer_argv(const std::string& program, const char* role, const std::string& host,
                                   std::uint16_t port, std::uint64_t size, std::uint64_t seed,
                                   const std::string& kind) {
  std::vector<std::string> argv{program, role, host, std::to_string(port), std::to_string(size), std::to_string(seed)};
  if (!kind.empty()) argv.push_back(kind);
  return argv;
}

std::uint16_t announced_port(cvt_test::TranscribedChild& peer, std::chrono::milliseconds limit) {
  const std::optional<std::string> announced = peer.await_line("port ", limit);
  unsigned port = 0;
  if (!announced || std::sscanf(announced->c_str(), "%u", &port) != 1 || port > UINT16_MAX) return 0;
  return static_cast<std::uint16_t>(port);
}

std::string upgrade_line(bool server_end) {
  return std::string("cvt: info: upgrade: ") + (server_end ? "server" : "client") + " end connected over ";
}

std::string own_provider_setting() {
  const char* value = std::getenv("CVT_FABRIC_PROVIDER");
  return value != nullptr ? value : "";
}

std::string launch_peer(Peer& peer, bool peer_serves, const PeerSpec& spec) {
  corvane::transport::Context& context =
      spec.context != nullptr ? *spec.context : corvane::transport::Context::process_default();
  if (!peer_serves) {
    peer.listener = Connection::listen(kLoopback, 0, 1, context);
    if (!peer.listener) return "cannot listen";
    peer.port = peer.listener->local_port();
  }
  const std::vector<std::string> argv = peer_argv(spec.program, peer_serves ? "serve" : "connect", kLoopback,
                                                  peer.port, spec.size, spec.seed, spec.kind);
  peer.child = cvt_test::TranscribedChild(argv, spec.environment, spec.merge_stderr);
  if (!peer.process().started()) return peer.process().error();
  if (peer_serves) {
    peer.port = announced_port(peer.child, spec.start_limit);
    if (peer.port == 0) return with_transcript("the peer announced no port", peer.child);
  }
  return {};
}

std::string connect_peer(Peer& peer, bool peer_serves, const PeerSpec& spec) {
  corvane::transport::Context& context =
      spec.context != nullptr ? *spec.context : corvane::transport::Context::process_default();
  if (peer_serves) {
    peer.connection = cvt_test::connect_client(kLoopback, peer.port, context);
    if (!peer.connection) return with_transcript("cannot connect to the peer", peer.child);
  } else {
    peer.connection = cvt_test::serve_one(*peer.listener);
    peer.listener.reset();
    if (!peer.connection) return with_transcript("the peer did not connect", peer.child);
  }
  if (std::int32_t status = peer.connection->recv_all(&peer.region, sizeof peer.region)) {
    return with_transcript("no descriptor from the peer: status " + std::to_string(status), peer.child);
  }
  return {};
}

std::string start_peer(Peer& peer, bool peer_serves, const PeerSpec& spec) {
  std::string problem = launch_peer(peer, peer_serves, spec);
  return problem.empty() ? connect_peer(peer, peer_serves, spec) : problem;
}

}  // namespace cvt_multiprocess
