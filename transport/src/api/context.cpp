// The public Context.
#include <corvane/transport/transport.h>

#include "core/context_impl.h"
#include "util/log.h"
#include "util/settings.h"
#include "util/status.h"

namespace corvane {
namespace transport {
namespace {

// The arguments Context::take_notification and wait_notification share; false
// (logged, `call` naming it) when one is missing.
bool notification_arguments(const char* call, Connection** from, const void* buffer, std::uint32_t capacity,
                            const std::uint32_t* size) {
  // A null buffer passes when capacity is 0, since nothing can be stored: null with 0 is accepted,
  // null with 64 is refused.
  if (from != nullptr && size != nullptr && (buffer != nullptr || capacity == 0)) return true;
  // Names only the first missing argument, in the order connection, size, buffer.
  CVT_ERROR("%s: null %s", call, from == nullptr ? "connection" : size == nullptr ? "size" : "buffer");
  return false;
}

}  // namespace

Context::Context(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Drops just this object's share of the state; connections made through the context hold their
// own.
Context::~Context() = default;

std::unique_ptr<Context> Context::create(const Settings& settings) {
  // An empty string means the settings are usable. The check comes before Impl exists, so a
  // refusal has nothing to tear down.
  const std::string problem = settings_problem(settings);
  if (!problem.empty()) {
    CVT_ERROR("context: unusable settings: %s", problem.c_str());
    return nullptr;
  }
  // Plain new, because the constructor is private and std::make_unique could not reach it.
  return std::unique_ptr<Context>(new Context(std::make_shared<Impl>(settings)));
}

Context& Context::process_default() {
  // A function-local static is built on the first call, and exactly once even if several threads
  // arrive together.
  static Context instance(Impl::process_default());
  return instance;
}

const Settings& Context::settings() const { return impl_->settings(); }

std::uint32_t Context::progress() { return impl_->progress(); }

int Context::event_fd() { return impl_->event_fd(); }

std::int32_t Context::arm() { return impl_->arm(); }

TransferCounters Context::counters() const { return impl_->counters(); }

std::int32_t Context::take_notification(Connection** from, void* buffer, std::uint32_t capacity,
                                        std::uint32_t* size) {
  LogScope scope(impl_->settings());
  // Runs after the scope is set, so the refusal is logged at this context's level, and before
  // Impl, which therefore gets non-null from and size.
  if (!notification_arguments("take_notification", from, buffer, capacity, size)) return kInvalidArgument;
  return impl_->take_notification(from, buffer, capacity, size);
}

std::int32_t Context::wait_notification(Connection** from, void* buffer, std::uint32_t capacity,
                                        std::uint32_t* size, std::uint32_t timeout_ms) {
  LogScope scope(impl_->settings());
  if (!notification_arguments("wait_notification", from, buffer, capacity, size)) return kInvalidArgument;
  return impl_->wait_notification(from, buffer, capacity, size, timeout_ms);
}

}  // namespace transport
}  // namespace corvane
