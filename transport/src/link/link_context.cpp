/*
 * Builds the one progress engine on first request, however many threads ask at once, except in
 * caller mode.
 */
#include "link/link_context.h"

namespace corvane {
namespace transport {

ProgressEngine* LinkContext::engine() {
  if (settings_.progress == ProgressMode::kCaller) return nullptr;
  std::call_once(engine_once_, [this] { engine_ = std::make_unique<ProgressEngine>(settings_); });
  return engine_.get();
}

}  // namespace transport
}  // namespace corvane
