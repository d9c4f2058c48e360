// The public Context.
#include <corvane/transport/transport.h>

#include "core/context_impl.h"
#include "util/log.h"
#include "util/settings.h"

namespace corvane {
namespace transport {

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
