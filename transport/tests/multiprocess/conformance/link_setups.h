// The links a conformance case runs over, each with the progress mode both
// ends use: our intra-host link between two processes (cma), libfabric's
// connected tcp between two processes, and tcp between two ends in this
// process, the pair an application talking to itself gets.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include <corvane/transport/transport.h>

namespace cvt_conformance {

enum class LinkKind { kCmaProcesses, kTcpProcesses, kTcpInProcess };

struct LinkSetup {
  const char* name;  // the end of every case name: ...OverCmaThread
  LinkKind link;
  corvane::transport::ProgressMode progress;

  bool in_process() const { return link == LinkKind::kTcpInProcess; }
  bool cross_memory() const { return link == LinkKind::kCmaProcesses; }
  bool caller() const { return progress == corvane::transport::ProgressMode::kCaller; }
  // What Connection::link_name() says of such a connection.
  std::string link_name() const { return cross_memory() ? "cma" : "tcp"; }
  // Whether FarEnd::halt() stops every part of the far end: a thread of
  // this process stops calling, but its context's progress thread, where it
  // has one, serves on.
  bool far_end_halts() const { return !in_process() || caller(); }
  // CVT_FABRIC_PROVIDER of both ends: the library's own choice between two
  // processes is the intra-host link.
  std::string provider() const { return cross_memory() ? "" : "tcp"; }
};

void PrintTo(const LinkSetup& setup, std::ostream* out);

// Every link in both modes.
const std::vector<LinkSetup>& every_setup();
// Where the mode changes how a transfer's bytes move: over the intra-host
// link the initiator copies in its post whatever the mode, so cma runs in
// thread mode alone.
const std::vector<LinkSetup>& transfer_setups();

// Each link once, in thread mode: for cases the mode changes nothing of,
// or that only one link can offer (the others skip, saying why).
const std::vector<LinkSetup>& one_setup_per_link();

// Both ends' settings: the suite's limits from the environment, the setup's
// provider and mode.
corvane::transport::Settings settings_for(const LinkSetup& setup);

// The CVT_* variables that give a child process these settings (those a
// case may change: provider, mode, time limits, whether it drains its
// request ring).
std::vector<std::string> environment_for(const corvane::transport::Settings& settings);

}  // namespace cvt_conformance
