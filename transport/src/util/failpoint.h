// Fault injection: CVT_FAILPOINTS lists calls that fail as they would for
// real, as comma-separated entries "[server.|client.]CALL=ACTION".
//   ACTION fail     the call fails (and logs) at its start
//   ACTION corrupt  recv_all only: the received bytes arrive altered
// An entry without a side applies to both sides.
#pragma once

#include <string_view>

namespace corvane {
namespace transport {

enum class FailAction { kNone, kFail, kCorrupt };
enum class FailSide { kAny, kServer, kClient };

FailAction failpoint(std::string_view call, FailSide side);

// True, with the log line, when CALL is set to fail on SIDE.
bool inject_failure(std::string_view call, FailSide side);

}  // namespace transport
}  // namespace corvane
