/*
 * Defines the combinations of link and progress mode that cases run over, and turns one into
 * settings for both ends. settings_for makes the settings, which a peer thread takes directly
 * through its context, while environment_for writes them out as variables for a child.
 */
#include "conformance/link_setups.h"

namespace cvt_conformance {

using corvane::transport::ProgressMode;
using corvane::transport::Settings;

// GoogleTest finds this by its name and argument type, and prints the setup's name in place of its
// raw bytes.
void PrintTo(const LinkSetup& setup, std::ostream* out) { *out << setup.name; }

namespace {

// Built from constants alone, these are ready before any run-time static initialization, such as
// test registration in another file. A member that must be built at run time would lose that.
const LinkSetup kCmaThread{"CmaThread", LinkKind::kCmaProcesses, ProgressMode::kThread};
const LinkSetup kCmaCaller{"CmaCaller", LinkKind::kCmaProcesses, ProgressMode::kCaller};
const LinkSetup kTcpThread{"TcpThread", LinkKind::kTcpProcesses, ProgressMode::kThread};
const LinkSetup kTcpCaller{"TcpCaller", LinkKind::kTcpProcesses, ProgressMode::kCaller};
const LinkSetup kInProcessThread{"InProcessTcpThread", LinkKind::kTcpInProcess, ProgressMode::kThread};
const LinkSetup kInProcessCaller{"InProcessTcpCaller", LinkKind::kTcpInProcess, ProgressMode::kCaller};

}  // namespace

const std::vector<LinkSetup>& every_setup() {
  static const std::vector<LinkSetup> setups{kCmaThread, kCmaCaller, kTcpThread, kTcpCaller, kInProcessThread,
                                         kInProcessCaller};
  return setups;
}

const std::vector<LinkSetup>& transfer_setups() {
  static const std::vector<LinkSetup> setups{kCmaThread, kTcpThread, kTcpCaller, kInProcessThread, kInProcessCaller};
  return setups;
}

const std::vector<LinkSetup>& one_setup_per_link() {
  static const std::vector<LinkSetup> setups{kCmaThread, kTcpThread, kInProcessThread};
  return setups;
}

Settings settings_for(const LinkSetup& setup) {
  Settings settings = corvane::transport::settings_from_environment();
  // Overrides whatever the environment gave: TcpCaller yields "tcp" and caller mode, CmaThread an
  // empty provider and thread mode.
  settings.fabric_provider = setup.provider();
  settings.progress = setup.progress;
  return settings;
}

std::vector<std::string> environment_for(const Settings& settings) {
  const auto ms = [](std::chrono::milliseconds limit) { return std::to_string(limit.count()); };
  // A limit of 500 ms becomes "CVT_OP_TIMEOUT_MS=500". A further setting that cases vary needs its
  // line here, or a peer thread would follow it and a child would not.
  return {
      "CVT_FABRIC_PROVIDER=" + settings.fabric_provider,
      std::string("CVT_PROGRESS=") + (settings.progress == ProgressMode::kCaller ? "caller" : "thread"),
      "CVT_OP_TIMEOUT_MS=" + ms(settings.op_timeout),
      "CVT_IO_TIMEOUT_MS=" + ms(settings.io_timeout),
      std::string("CVT_INTRA_HOST_RING=") + (settings.intra_host_ring ? "1" : "0"),
  };
}

}  // namespace cvt_conformance
