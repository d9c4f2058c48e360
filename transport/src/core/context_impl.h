// State behind a Context: its settings, what its links share (the progress
// engine among it), and the connections made through it. Connections hold it by shared_ptr, so it
// outlives the last of them whatever the application destroys first.
#pragma once

#include <corvane/transport/transport.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "link/link_context.h"

namespace corvane {
namespace transport {

// What a context drives in Context::progress(): its connections.
class ContextMember {
 public:
  // One pass without blocking; returns how many transfers completed.
  virtual std::uint32_t progress() = 0;

 protected:
  ~ContextMember() = default;
};

class Context::Impl {
 public:
  explicit Impl(const Settings& settings);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The process's default context, made from the environment on first use.
  static const std::shared_ptr<Impl>& process_default();

  const Settings& settings() const { return settings_; }
  // Handed to the links of the context's connections: a context whose
  // connections never upgrade, or that runs in caller mode, has no thread.
  LinkContext& links() { return links_; }

  void add(ContextMember* member);
  // After it returns, no progress() pass reaches the member.
  void remove(ContextMember* member);
  std::uint32_t progress();

 private:
  const Settings settings_;  // first: the engine's thread reads it until joined
  LinkContext links_{settings_};
  std::mutex connections_mutex_;
  std::vector<ContextMember*> members_;
};

}  // namespace transport
}  // namespace corvane
