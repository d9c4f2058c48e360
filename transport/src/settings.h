// Settings: the public Settings of the context a call acts for, and the few
// process-wide ones that only the environment sets.
#pragma once

#include <corvane/transport/transport.h>

#include <string>

namespace corvane {
namespace transport {

// The settings of the context the calling thread acts for (context.h sets
// it for each public call and for a context's progress thread); the process
// default context's otherwise.
const Settings& settings();

// CVT_FAILPOINTS: fault injection is the process's, read once.
const std::string& failpoints_setting();

// Problems with explicit settings, one text per field that cannot work;
// empty when they are usable.
std::string settings_problem(const Settings& settings);

}  // namespace transport
}  // namespace corvane
