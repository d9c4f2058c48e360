/*
 * Works out the bytes both ends should hold after a set of transfers, and compares real buffers
 * with that. apply_moves builds the expected contents from snapshots taken before the transfers,
 * and same_bytes checks one end against them and names the first wrong byte by its place in the
 * layout.
 */
#include "conformance/byte_layout.h"

#include <algorithm>
#include <cstring>

namespace cvt_conformance {

// The offsets are not checked: all four buffers must reach at + size of each range.
void apply_moves(const std::vector<Range>& moved, const std::vector<std::uint8_t>& local_before,
                 const std::vector<std::uint8_t>& far_before, std::vector<std::uint8_t>& local,
                 std::vector<std::uint8_t>& far) {
  for (const Range& range : moved) {
    const bool is_read = range.kind == corvane::transport::TransferRequest::kRead;
    // Sources are the snapshots, not the buffers being built, so a write never picks up bytes that
    // an earlier read in the list delivered.
    const std::vector<std::uint8_t>& source = is_read ? far_before : local_before;
    std::vector<std::uint8_t>& destination = is_read ? local : far;
    std::memcpy(destination.data() + range.at, source.data() + range.at, range.size);
  }
}

::testing::AssertionResult same_bytes(const char* what, const std::vector<std::uint8_t>& now,
                                      const std::vector<std::uint8_t>& expected, const std::vector<Range>& layout) {
  // Sizes must match first: memcmp and mismatch below read as many bytes of expected as now holds.
  if (now.size() != expected.size()) {
    return ::testing::AssertionFailure() << what << " holds " << now.size() << " bytes, not " << expected.size();
  }
  if (now.empty() || std::memcmp(now.data(), expected.data(), now.size()) == 0) return ::testing::AssertionSuccess();
  const auto differs = std::mismatch(now.begin(), now.end(), expected.begin());
  const std::size_t at = static_cast<std::size_t>(differs.first - now.begin());
  std::string where;
  // The ranges must be in ascending order, as Layout adds them. With A at 4096 for 100 bytes and B
  // at 8192, byte 4200 is past A's end and short of B, giving "in the guard after A, before B".
  for (const Range& range : layout) {
    if (at < range.at) {
      where = (where.empty() ? "in the guard before " : where + ", before ") + range.name;
      break;
    }
    if (at < range.at + range.size) {
      where = "byte " + std::to_string(at - range.at) + " of " + range.name;
      break;
    }
    where = "in the guard after " + range.name;
  }
  return ::testing::AssertionFailure() << what << " differs first at byte " << at << " of " << now.size() << ", "
                                       << where << ": " << int{*differs.first} << " where "
                                       << int{*differs.second} << " belongs";
}

}  // namespace cvt_conformance
