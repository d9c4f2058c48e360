// What the links of one context share: its settings, its progress thread
// (started on first use; none in caller mode), and objects a link kind keeps
// for all its ends (libfabric's fabrics, say), each while any end holds it.
// The context owns one and hands it to every link it makes.
#pragma once

#include <corvane/transport/transport.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "progress/progress_engine.h"

namespace corvane {
namespace transport {

class LinkContext {
 public:
  explicit LinkContext(const Settings& settings) : settings_(settings) {}
  LinkContext(const LinkContext&) = delete;
  LinkContext& operator=(const LinkContext&) = delete;

  const Settings& settings() const { return settings_; }
  // The progress thread, started on first use; null in caller mode, where
  // the application's calls drive every link.
  ProgressEngine* engine();

  // The object known as `key` while any holder keeps it; made by `make`
  // (null when it cannot) when there is none.
  template <typename T>
  std::shared_ptr<T> shared(const std::string& key, const std::function<std::shared_ptr<T>()>& make) {
    std::lock_guard<std::mutex> lock(shared_mutex_);
    std::weak_ptr<void>& slot = shared_[key];
    std::shared_ptr<T> object = std::static_pointer_cast<T>(slot.lock());
    if (!object) {
      object = make();
      slot = object;
    }
    return object;
  }

 private:
  const Settings& settings_;  // the context's, which outlives this
  std::once_flag engine_once_;
  std::unique_ptr<ProgressEngine> engine_;
  std::mutex shared_mutex_;
  std::map<std::string, std::weak_ptr<void>> shared_;
};

}  // namespace transport
}  // namespace corvane
