// Library settings, read once from CVT_* environment variables.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane {
namespace transport {

enum class LogLevel { kOff = 0, kError = 1, kWarn = 2, kInfo = 3, kDebug = 4 };

// Who drives a connection's provider: a library thread, or the application
// through progress() and its blocking calls.
enum class ProgressMode { kThread, kCaller };

struct Settings {
  LogLevel log_level = LogLevel::kError;
  std::chrono::milliseconds accept_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  std::chrono::milliseconds handshake_timeout{5000};
  std::chrono::milliseconds io_timeout{30000};
  std::chrono::milliseconds op_timeout{10000};
  std::string fabric_provider;  // empty: pick the best RMA-capable provider
  bool disable_rdma = false;
  bool listen_any = false;
  std::uint64_t max_region_bytes = std::uint64_t{1} << 36;  // 64 GiB
  std::string failpoints;
  ProgressMode progress = ProgressMode::kThread;
  // Requests posted and not yet released on one connection.
  std::uint64_t max_outstanding = 16384;
};

// The process-wide settings; the environment is read on first use only.
const Settings& settings();

}  // namespace transport
}  // namespace corvane
