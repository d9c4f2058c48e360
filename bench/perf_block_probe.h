// What a write+notify request's notification asks the server to look at as
// it arrives: the last bytes of the request's last block, where they land in
// the server's pool and what they hold once written. The notification must
// not come before them. A row's slots start with bytes of another seed, so on
// a row's first pass over its slots (the warm-up's, by default) a
// notification that came early finds the old bytes; later passes find the
// same bytes already there, and so prove nothing but never fail wrongly.
#pragma once

#include <cstdint>
#include <vector>

#include "perf_block_layout.h"

namespace cvt_perf {

struct LandingProbe {
  std::uint64_t offset;  // in the server's pool
  std::uint64_t bytes;   // the first `size` bytes of it, as they lie in memory
  std::uint32_t size;    // at most 8: a block may be shorter
};

// The probes of a row's requests, computed once before its first request.
class LandingProbes {
 public:
  LandingProbes(const BlockLayout& layout, std::uint32_t per_request, std::uint32_t row_seed);
  // Request k's, in the order the schedule builds its requests.
  const LandingProbe& for_request(std::uint64_t k) const;

 private:
  std::uint32_t per_request_;
  std::vector<LandingProbe> by_pair_;
};

}  // namespace cvt_perf
