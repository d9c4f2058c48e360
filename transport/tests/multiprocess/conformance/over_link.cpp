/*
 * Gives the names of the running case and of its suite's selected cases, in the form that keys the
 * far ends started ahead.
 */
#include "conformance/over_link.h"

namespace cvt_conformance {
namespace {

// "Reads/SmallOverCmaThread" gives "SmallOverCmaThread"; a name without a slash comes back whole.
std::string after_test_name(const char* name) {
  const std::string full = name;
  const std::size_t slash = full.find('/');
  return slash == std::string::npos ? full : full.substr(slash + 1);
}

}  // namespace

std::string current_case_name() {
  return after_test_name(::testing::UnitTest::GetInstance()->current_test_info()->name());
}

std::vector<std::string> case_names_to_run() {
  std::vector<std::string> names;
  // Null outside a running suite, so call this no earlier than suite set-up.
  const ::testing::TestSuite* suite = ::testing::UnitTest::GetInstance()->current_test_suite();
  for (int i = 0; i < suite->total_test_count(); ++i) {
    const ::testing::TestInfo* info = suite->GetTestInfo(i);
    // Leaves out the tests that the filter excludes.
    if (info->should_run()) names.push_back(after_test_name(info->name()));
  }
  return names;
}

}  // namespace cvt_conformance
