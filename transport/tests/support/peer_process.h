// A cvt_peer child on loopback and this process's upgraded connection to it,
// as the suites that drive a peer in another process start them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <corvane/transport/transport.h>

#include "support/child_process.h"
#include "support/peer_protocol.h"

namespace cvt_multiprocess {

// cvt_peer's command line (see cvt_peer.cpp); kind "" is heap memory.
std::vector<std::string> peer_argv(const std::string& program, const char* role, const std::string& host,
                                   std::uint16_t port, std::uint64_t size, std::uint64_t seed,
                                   const std::string& kind = "");

// The port a serving peer announces once it listens; 0 when it announced
// none within the limit.
std::uint16_t announced_port(cvt_test::TranscribedChild& peer, std::chrono::milliseconds limit);

struct PeerSpec {
  std::string program;  // cvt_peer
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
  std::string kind;  // of the peer's memory, as cvt_peer names it; "" is heap memory
  // Exactly the child's environment, which gives the child its settings.
  std::vector<std::string> environment = cvt_test::inherited_environment();
  // This process's end of the connection belongs to it; null: the process's
  // default context.
  corvane::transport::Context* context = nullptr;
  // The child's log lines go to its transcript, for a test that reads them,
  // rather than to this process's standard error.
  bool merge_stderr = false;
  // How long the child may take to listen; far above what a healthy run
  // needs, so that a stuck child costs one failed case, not the suite.
  std::chrono::milliseconds start_limit{std::chrono::seconds(20)};
};

// A cvt_peer child owning a region, this process's connection to it, and the
// region's descriptor as the child published it.
struct Peer {
  cvt_test::TranscribedChild child;
  std::unique_ptr<corvane::transport::Connection> connection;
  Descriptor region{};
  // Between launch_peer and connect_peer: the port the child serves on, or
  // this process's listener it connects to.
  std::uint16_t port = 0;
  std::unique_ptr<corvane::transport::Connection> listener;

  cvt_test::ChildProcess& process() const { return *child.process; }
};

// What a child logging at info level (CVT_LOG_LEVEL=info) prints once its
// end of a connection is upgraded, up to the name of the provider it uses.
std::string upgrade_line(bool server_end);

// CVT_FABRIC_PROVIDER as this process was started with; empty when unset.
// It rules out cases that need another provider for this process's end.
std::string own_provider_setting();

// Starts the peer on 127.0.0.1 and connects to it: this process is the
// client when the peer serves, and the server the peer connects to
// otherwise. Empty once the peer's descriptor has arrived; otherwise what
// failed, and what the peer printed.
std::string start_peer(Peer& peer, bool peer_serves, const PeerSpec& spec);

// start_peer in two steps, so that several peers load what they load at
// once. launch_peer starts the child (a serving one until it has announced
// its port) from the calling thread, which the child dies with; connect_peer
// then connects and upgrades, from any thread.
std::string launch_peer(Peer& peer, bool peer_serves, const PeerSpec& spec);
std::string connect_peer(Peer& peer, bool peer_serves, const PeerSpec& spec);

}  // namespace cvt_multiprocess
