#include "log.h"

#include <cstdarg>
#include <cstdio>

namespace corvane {
namespace transport {

bool log_enabled(const Settings& settings, LogLevel level) {
  return level != LogLevel::kOff && static_cast<int>(level) <= static_cast<int>(settings.log_level);
}

bool log_enabled(LogLevel level) { return log_enabled(settings(), level); }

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
