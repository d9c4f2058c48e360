#include "core/context_impl.h"

#include <algorithm>

#include "util/log.h"
#include "util/settings.h"

namespace corvane {
namespace transport {

// ---- Context::Impl ----

Context::Impl::Impl(const Settings& settings) : settings_(settings) {}

const std::shared_ptr<Context::Impl>& Context::Impl::process_default() {
  static const std::shared_ptr<Impl> instance = std::make_shared<Impl>(environment_settings());
  return instance;
}

void Context::Impl::add(ContextMember* member) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  members_.push_back(member);
}

void Context::Impl::remove(ContextMember* member) {
  // Waits out a progress() pass that may be driving it.
  std::lock_guard<std::mutex> lock(connections_mutex_);
  auto found = std::find(members_.begin(), members_.end(), member);
  if (found == members_.end()) return;
  *found = members_.back();
  members_.pop_back();
}

std::uint32_t Context::Impl::progress() {
  LogScope scope(settings_);
  std::lock_guard<std::mutex> lock(connections_mutex_);
  std::uint32_t completed = 0;
  for (ContextMember* member : members_) completed += member->progress();
  return completed;
}

}  // namespace transport
}  // namespace corvane
