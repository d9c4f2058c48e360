// Settings: checks of the public Settings, and the few process-wide ones
// that only the environment sets.
#pragma once

#include <corvane/transport/transport.h>

#include <string>

namespace corvane {
namespace transport {

// The environment's settings as first read, which the process's default
// context takes (an unusable value is complained of once).
const Settings& environment_settings();

// CVT_FAILPOINTS: fault injection is the process's, read once.
const std::string& failpoints_setting();

// Problems with explicit settings, one text per field that cannot work;
// empty when they are usable.
std::string settings_problem(const Settings& settings);

}  // namespace transport
}  // namespace corvane
