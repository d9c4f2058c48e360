// One line per event on stderr, filtered by the log level of the context a
// call acts for. The level is the one thing that reaches the layers below a
// context through the thread: every other setting is handed to what needs it.
#pragma once

#include <corvane/transport/transport.h>

namespace corvane {
namespace transport {

// Lines of the calling thread are filtered by `settings`' level for the
// scope's life (a public call, a context's progress thread); outside any
// scope, by the level the environment gives the default context. Scopes nest.
class LogScope {
 public:
  explicit LogScope(const Settings& settings);
  ~LogScope();
  LogScope(const LogScope&) = delete;
  LogScope& operator=(const LogScope&) = delete;

 private:
  int previous_;
};

// Whether a line at level is wanted: by the given settings, or by the
// calling thread's scope.
bool log_enabled(const Settings& settings, LogLevel level);
bool log_enabled(LogLevel level);

// printf-style; the line is prefixed with "cvt: <level>: " and ends in a newline.
void log_line(LogLevel level, const char* format, ...) __attribute__((format(printf, 2, 3)));

#define CVT_LOG(level, ...)                                                     \
  do {                                                                          \
    if (::corvane::transport::log_enabled(level)) {                             \
      ::corvane::transport::log_line(level, __VA_ARGS__);                       \
    }                                                                           \
  } while (0)
// For code handed a context's settings rather than acting for the context.
#define CVT_LOG_AS(settings, level, ...)                                        \
  do {                                                                          \
    if (::corvane::transport::log_enabled(settings, level)) {                   \
      ::corvane::transport::log_line(level, __VA_ARGS__);                       \
    }                                                                           \
  } while (0)
#define CVT_WARN_AS(settings, ...) CVT_LOG_AS(settings, ::corvane::transport::LogLevel::kWarn, __VA_ARGS__)
#define CVT_INFO_AS(settings, ...) CVT_LOG_AS(settings, ::corvane::transport::LogLevel::kInfo, __VA_ARGS__)

#define CVT_ERROR(...) CVT_LOG(::corvane::transport::LogLevel::kError, __VA_ARGS__)
#define CVT_WARN(...) CVT_LOG(::corvane::transport::LogLevel::kWarn, __VA_ARGS__)
#define CVT_INFO(...) CVT_LOG(::corvane::transport::LogLevel::kInfo, __VA_ARGS__)
#define CVT_DEBUG(...) CVT_LOG(::corvane::transport::LogLevel::kDebug, __VA_ARGS__)

}  // namespace transport
}  // namespace corvane
