// One line per event on stderr, filtered by CVT_LOG_LEVEL.
#pragma once

#include "settings.h"

namespace corvane {
namespace transport {

// Whether a line at level is wanted: by the given settings, or by those of
// the context the calling thread acts for.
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
