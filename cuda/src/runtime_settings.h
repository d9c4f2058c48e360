// How the stand-in is configured from the environment.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace corvane {
namespace standin {

inline constexpr std::size_t kDefaultDeviceBytes = std::size_t{4} << 30;

struct RuntimeSettings {
  // False when CUDA_VISIBLE_DEVICES is set but empty, which hides every GPU.
  bool device_visible = true;
  // Empty when CVT_STANDIN_GPU_BYTES holds something other than a byte count.
  std::optional<std::size_t> device_bytes = kDefaultDeviceBytes;
};

RuntimeSettings settings_from_environment();

// Plain decimal digits that fit in size_t; anything else is refused rather than
// half-read, so a typo such as "64k" cannot silently become 64 bytes.
std::optional<std::size_t> parse_byte_count(std::string_view text);

}  // namespace standin
}  // namespace corvane
