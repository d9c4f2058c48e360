// The support library answers "" for success or names what went wrong, since
// the programs that link it have no googletest; this makes that an assertion.
#pragma once

#include <string>

#include <gtest/gtest.h>

namespace cvt_test {

inline ::testing::AssertionResult succeeded(const std::string& problem) {
  if (problem.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << problem;
}

}  // namespace cvt_test
