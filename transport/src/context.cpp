#include <algorithm>

#include "connection_impl.h"
#include "context_impl.h"
#include "log.h"
#include "settings.h"

namespace corvane {
namespace transport {

// ---- Context::Impl ----

Context::Impl::Impl(const Settings& settings) : settings_(settings) {}

const std::shared_ptr<Context::Impl>& Context::Impl::process_default() {
  static const std::shared_ptr<Impl> instance = std::make_shared<Impl>(environment_settings());
  return instance;
}

void Context::Impl::add(Connection::Impl* connection) {
  std::lock_guard<std::mutex> lock(connections_mutex_);
  connections_.push_back(connection);
}

void Context::Impl::remove(Connection::Impl* connection) {
  // Waits out a progress() pass that may be driving it.
  std::lock_guard<std::mutex> lock(connections_mutex_);
  auto found = std::find(connections_.begin(), connections_.end(), connection);
  if (found == connections_.end()) return;
  *found = connections_.back();
  connections_.pop_back();
}

std::uint32_t Context::Impl::progress() {
  LogScope scope(settings_);
  std::lock_guard<std::mutex> lock(connections_mutex_);
  std::uint32_t completed = 0;
  for (Connection::Impl* connection : connections_) completed += connection->progress();
  return completed;
}

// ---- Context ----

Context::Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
Context::~Context() = default;

std::unique_ptr<Context> Context::create(const Settings& settings) {
  const std::string problem = settings_problem(settings);
  if (!problem.empty()) {
    CVT_ERROR("context: unusable settings: %s", problem.c_str());
    return nullptr;
  }
  return std::unique_ptr<Context>(new Context(std::make_shared<Impl>(settings)));
}

Context& Context::process_default() {
  static Context instance(Impl::process_default());
  return instance;
}

const Settings& Context::settings() const { return impl_->settings(); }

std::uint32_t Context::progress() { return impl_->progress(); }

}  // namespace transport
}  // namespace corvane
