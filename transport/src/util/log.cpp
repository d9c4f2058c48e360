#include "util/log.h"

#include <cstdarg>
#include <cstdio>

#include "util/settings.h"

namespace corvane {
namespace transport {
namespace {

constexpr int kNoScope = -1;
thread_local int t_level = kNoScope;

bool wanted(LogLevel level, LogLevel threshold) {
  return level != LogLevel::kOff && static_cast<int>(level) <= static_cast<int>(threshold);
}

}  // namespace

LogScope::LogScope(const Settings& settings) : previous_(t_level) { t_level = static_cast<int>(settings.log_level); }
LogScope::~LogScope() { t_level = previous_; }

bool log_enabled(const Settings& settings, LogLevel level) { return wanted(level, settings.log_level); }

bool log_enabled(LogLevel level) {
  return wanted(level, t_level == kNoScope ? environment_settings().log_level : static_cast<LogLevel>(t_level));
}

void log_line(LogLevel level, const char* format, ...) {
  static const char* const kNames[] = {"off", "error", "warning", "info", "debug"};
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof text, format, args);
  va_end(args);
  // A single fprintf keeps lines from two threads from interleaving.
  std::fprintf(stderr, "cvt: %s: %s\n", kNames[static_cast<int>(level)], text);
}

}  // namespace transport
}  // namespace corvane
