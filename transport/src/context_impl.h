// State behind a Context: its settings, its progress engine, and the
// connections made through it. Connections hold it by shared_ptr, so it
// outlives the last of them whatever the application destroys first.
#pragma once

#include <corvane/transport/transport.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "progress_engine.h"

namespace corvane {
namespace transport {

class SharedFabric;

class Context::Impl {
 public:
  explicit Impl(const Settings& settings);
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;

  // The process's default context, made from the environment on first use.
  static const std::shared_ptr<Impl>& process_default();

  const Settings& settings() const { return settings_; }
  // Started on first use: a context whose connections never upgrade, or
  // that runs in caller mode, has no thread.
  ProgressEngine& engine();

  void add(Connection::Impl* connection);
  void remove(Connection::Impl* connection);
  std::uint32_t progress();

  // The context's fabric known as key while anything uses it; made by open
  // (null when it cannot) when there is none.
  std::shared_ptr<SharedFabric> shared_fabric(const std::string& key,
                                              const std::function<std::shared_ptr<SharedFabric>()>& open);

 private:
  const Settings settings_;  // first: the engine's thread reads it until joined
  std::once_flag engine_once_;
  std::unique_ptr<ProgressEngine> engine_;
  std::mutex connections_mutex_;
  std::vector<Connection::Impl*> connections_;
  std::mutex fabrics_mutex_;
  std::map<std::string, std::weak_ptr<SharedFabric>> fabrics_;
};

}  // namespace transport
}  // namespace corvane
