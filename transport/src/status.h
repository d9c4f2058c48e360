// Statuses the library returns: 0, or a negative errno value naming the cause.
#pragma once

#include <cerrno>
#include <cstdint>

#include "socket_io.h"

namespace corvane {
namespace transport {

constexpr std::int32_t kOk = 0;
constexpr std::int32_t kInvalidArgument = -EINVAL;  // a caller's mistake, nothing sent
constexpr std::int32_t kNotConnected = -ENOTCONN;   // closed, never upgraded, or ended
constexpr std::int32_t kTimedOut = -ETIMEDOUT;
constexpr std::int32_t kAccessDenied = -EACCES;     // unknown key, out of range, no access
constexpr std::int32_t kPeerClosed = -ECONNRESET;
constexpr std::int32_t kIoError = -EIO;
constexpr std::int32_t kProtocolError = -EPROTO;
constexpr std::int32_t kInjectedFailure = -ECANCELED;
constexpr std::int32_t kCanceled = -ECANCELED;       // cut short by destroying the connection
constexpr std::int32_t kWouldBlock = -EAGAIN;        // too many transfers outstanding
constexpr std::int32_t kInProgress = -EINPROGRESS;   // a transfer still in flight
constexpr std::int32_t kBusy = -EBUSY;               // still in use
constexpr std::int32_t kTooManyFiles = -EMFILE;      // the process's descriptor limit reached
constexpr std::int32_t kNoMemory = -ENOMEM;          // the process's memory or address space exhausted
constexpr std::int32_t kBadAddress = -EFAULT;        // registered memory unmapped before it was deregistered

inline std::int32_t status_of(IoResult result) {
  switch (result) {
    case IoResult::kOk: return kOk;
    case IoResult::kClosed: return kPeerClosed;
    case IoResult::kTimeout: return kTimedOut;
    case IoResult::kError: return kIoError;
    case IoResult::kProtocol: return kProtocolError;
  }
  return kIoError;
}

}  // namespace transport
}  // namespace corvane
