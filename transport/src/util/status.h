// Statuses the library returns: 0, or a negative errno value naming the cause.
#pragma once

#include <cerrno>
#include <cstdint>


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
constexpr std::int32_t kMessageTooLong = -EMSGSIZE;  // a buffer too short for what waits

}  // namespace transport
}  // namespace corvane
