#include "runtime_settings.h"

#include <cstdint>
#include <cstdlib>

namespace corvane {
namespace standin {

std::optional<std::size_t> parse_byte_count(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::size_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(c - '0');
    if (value > (SIZE_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

RuntimeSettings settings_from_environment() {
  RuntimeSettings settings;
  const char* visible = std::getenv("CUDA_VISIBLE_DEVICES");
  settings.device_visible = visible == nullptr || *visible != '\0';
  // Set but empty counts as unset, so wrappers may pass the variable through
  // without having to drop it.
  const char* bytes = std::getenv("CVT_STANDIN_GPU_BYTES");
  if (bytes != nullptr && *bytes != '\0') settings.device_bytes = parse_byte_count(bytes);
  return settings;
}

}  // namespace standin
}  // namespace corvane
