// Holds what is written on stderr for a while, so that a run can put the
// library's first complaint into its row. What was held is passed on to
// stderr afterwards: nothing is lost, it only comes later.
#pragma once

#include <cstddef>
#include <string>

#include "support/unique_fd.h"

namespace cvt_perf {

class StderrCapture {
 public:
  // Writes to stderr go to a file of this object's from here on; when that
  // file cannot be made they go on to stderr, and nothing is captured.
  StderrCapture();
  // Puts stderr back and copies the captured text onto it.
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  // How much has been captured so far: a mark for library_lines().
  std::size_t mark() const;
  // The lines the library wrote (its lines start "cvt: ") since `mark`,
  // joined by " / "; empty when there are none. A failing call often writes
  // two: what failed, then what that means for the call.
  std::string library_lines(std::size_t since = 0) const;

 private:
  std::string captured(std::size_t from) const;

  cvt_test::UniqueFd saved_;  // the real stderr
  cvt_test::UniqueFd file_;
};

}  // namespace cvt_perf
