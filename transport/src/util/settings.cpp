#include "util/settings.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane {
namespace transport {
namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return (value != nullptr && value[0] != '\0') ? value : nullptr;
}

// Settings are read before logging is configured, so a bad value is reported
// here directly and the default kept.
void complain(const char* name, const char* value) {
  std::fprintf(stderr, "cvt: warning: ignoring %s=%s (not a valid value)\n", name, value);
}

void read_u64(const char* name, std::uint64_t& out) {
  const char* value = env(name);
  if (value == nullptr) return;
  errno = 0;
  char* end = nullptr;
  unsigned long long parsed = std::strtoull(value, &end, 10);
  if (errno != 0 || end == value || *end != '\0' || value[0] == '-') {
    complain(name, value);
    return;
  }
  out = parsed;
}

void read_ms(const char* name, std::chrono::milliseconds& out) {
  std::uint64_t ms = static_cast<std::uint64_t>(out.count());
  read_u64(name, ms);
  out = std::chrono::milliseconds(static_cast<std::chrono::milliseconds::rep>(ms));
}

void read_bool(const char* name, bool& out) {
  const char* value = env(name);
  if (value == nullptr) return;
  if (std::strcmp(value, "1") == 0 || std::strcmp(value, "true") == 0 || std::strcmp(value, "yes") == 0) {
    out = true;
  } else if (std::strcmp(value, "0") == 0 || std::strcmp(value, "false") == 0 || std::strcmp(value, "no") == 0) {
    out = false;
  } else {
    complain(name, value);
  }
}

void read_level(const char* name, LogLevel& out) {
  const char* value = env(name);
  if (value == nullptr) return;
  struct Named { const char* name; LogLevel level; };
  static const Named kLevels[] = {{"off", LogLevel::kOff},   {"error", LogLevel::kError},
                                  {"warn", LogLevel::kWarn}, {"info", LogLevel::kInfo},
                                  {"debug", LogLevel::kDebug}};
  for (const Named& level : kLevels) {
    if (std::strcmp(value, level.name) == 0) {
      out = level.level;
      return;
    }
  }
  complain(name, value);
}

void read_progress(const char* name, ProgressMode& out) {
  const char* value = env(name);
  if (value == nullptr) return;
  if (std::strcmp(value, "thread") == 0) {
    out = ProgressMode::kThread;
  } else if (std::strcmp(value, "caller") == 0) {
    out = ProgressMode::kCaller;
  } else {
    complain(name, value);
  }
}

}  // namespace

const Settings& environment_settings() {
  static const Settings settings = settings_from_environment();
  return settings;
}

Settings settings_from_environment() {
  Settings s;
  read_level("CVT_LOG_LEVEL", s.log_level);
  read_ms("CVT_ACCEPT_TIMEOUT_MS", s.accept_timeout);
  read_ms("CVT_CONNECT_TIMEOUT_MS", s.connect_timeout);
  read_ms("CVT_HANDSHAKE_TIMEOUT_MS", s.handshake_timeout);
  read_ms("CVT_IO_TIMEOUT_MS", s.io_timeout);
  read_ms("CVT_OP_TIMEOUT_MS", s.op_timeout);
  if (const char* value = env("CVT_FABRIC_PROVIDER")) s.fabric_provider = value;
  read_bool("CVT_DISABLE_RDMA", s.disable_rdma);
  read_bool("CVT_LISTEN_ANY", s.listen_any);
  read_u64("CVT_MAX_REGION_BYTES", s.max_region_bytes);
  read_progress("CVT_PROGRESS", s.progress);
  read_u64("CVT_MAX_OUTSTANDING", s.max_outstanding);
  read_bool("CVT_INTRA_HOST_RING", s.intra_host_ring);
  if (s.max_outstanding == 0) {
    complain("CVT_MAX_OUTSTANDING", "0");
    s.max_outstanding = Settings{}.max_outstanding;
  }
  return s;
}

const std::string& failpoints_setting() {
  static const std::string failpoints = [] {
    const char* value = env("CVT_FAILPOINTS");
    return std::string(value != nullptr ? value : "");
  }();
  return failpoints;
}

std::string settings_problem(const Settings& s) {
  std::string problem;
  auto require = [&problem](bool ok, const char* what) {
    if (ok) return;
    if (!problem.empty()) problem += ", ";
    problem += what;
  };
  require(s.accept_timeout.count() >= 0 && s.connect_timeout.count() >= 0 && s.handshake_timeout.count() >= 0 &&
              s.io_timeout.count() >= 0 && s.op_timeout.count() >= 0,
          "a time limit is negative");
  require(s.max_outstanding > 0, "max_outstanding must be positive");
  require(s.max_region_bytes > 0, "max_region_bytes must be positive");
  require(s.progress == ProgressMode::kThread || s.progress == ProgressMode::kCaller, "progress is not a mode");
  require(static_cast<std::uint32_t>(s.log_level) <= static_cast<std::uint32_t>(LogLevel::kDebug),
          "log_level is not a level");
  return problem;
}

}  // namespace transport
}  // namespace corvane
