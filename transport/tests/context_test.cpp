// Contexts: settings that are values of a context rather than of the
// process, two differently configured contexts side by side, one progress()
// for all of a context's connections, and a context's state kept alive by
// the connections made through it.
#include <corvane/transport/transport.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "support/loopback_pair.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::Context;
using corvane::transport::LogLevel;
using corvane::transport::MemoryRegion;
using corvane::transport::ProgressMode;
using corvane::transport::Settings;
using corvane::transport::TransferHandle;
using corvane::transport::kTransportInfiniBand;
using corvane::transport::kTransportTcp;
using corvane::transport::supported_transport_types;
using cvt_test::make_pair;
using cvt_test::Pair;
using cvt_test::TestBuffer;

constexpr std::size_t kBytes = 1000;
constexpr std::uint32_t kWaitMs = 5000;

// Short limits, as the suite's environment gives the default context.
Settings quick_settings(ProgressMode progress) {
  Settings settings;
  settings.log_level = LogLevel::kOff;
  settings.accept_timeout = std::chrono::milliseconds(3000);
  settings.connect_timeout = std::chrono::milliseconds(3000);
  settings.handshake_timeout = std::chrono::milliseconds(4000);
  settings.io_timeout = std::chrono::milliseconds(5000);
  settings.op_timeout = std::chrono::milliseconds(3000);
  settings.progress = progress;
  return settings;
}

// A client buffer written into a server buffer, each registered on its end.
struct Target {
  explicit Target(Pair& ends) : pair(ends), source(kBytes, false), sink(kBytes, false) {}
  bool ready() {
    if (!pair.server || !pair.client || !source.ok() || !sink.ok()) return false;
    std::memset(source.data(), 0x5a, kBytes);
    std::memset(sink.data(), 0, kBytes);
    source_region = pair.client->register_region(source.data(), kBytes);
    sink_region = pair.server->register_region(sink.data(), kBytes);
    return source_region != nullptr && sink_region != nullptr;
  }
  std::int32_t post_write(TransferHandle* handle) {
    return pair.client->post_write(source.data(), kBytes, source_region, reinterpret_cast<std::uintptr_t>(sink.data()),
                                   pair.server->get_remote_key(sink_region), handle);
  }
  bool landed() const { return std::memcmp(source.data(), sink.data(), kBytes) == 0; }

  Pair& pair;
  TestBuffer source;
  TestBuffer sink;
  MemoryRegion* source_region = nullptr;
  MemoryRegion* sink_region = nullptr;
};

TEST(Contexts, RefuseSettingsThatCannotWork) {
  struct Case {
    const char* name;
    void (*spoil)(Settings&);
  };
  const Case cases[] = {
      {"no transfer may be outstanding", [](Settings& s) { s.max_outstanding = 0; }},
      {"a negative time limit", [](Settings& s) { s.op_timeout = std::chrono::milliseconds(-1); }},
      {"an unknown progress mode", [](Settings& s) { s.progress = static_cast<ProgressMode>(7); }},
      {"an unknown log level", [](Settings& s) { s.log_level = static_cast<LogLevel>(9); }},
  };
  for (const Case& c : cases) {
    Settings settings = quick_settings(ProgressMode::kThread);
    c.spoil(settings);
    EXPECT_EQ(Context::create(settings), nullptr) << c.name;
  }
  std::unique_ptr<Context> usable = Context::create(quick_settings(ProgressMode::kCaller));
  ASSERT_NE(usable, nullptr);
  EXPECT_EQ(usable->settings().progress, ProgressMode::kCaller);
  EXPECT_EQ(usable->settings().op_timeout, std::chrono::milliseconds(3000));
}

// One process, differently configured contexts: a target with no progress
// thread that never drives its end lets a transfer into it run out the
// initiator's context's short limit, while the other context's thread serves
// its target unasked. The idle target has a context of its own: over tcp the
// initiator's progress would serve every end of its own context.
TEST(Contexts, TwoDifferentlyConfiguredContextsRunSideBySide) {
  Settings idle_settings = quick_settings(ProgressMode::kCaller);
  idle_settings.op_timeout = std::chrono::milliseconds(300);
  std::unique_ptr<Context> idle = Context::create(idle_settings);
  std::unique_ptr<Context> idle_target = Context::create(idle_settings);
  std::unique_ptr<Context> served = Context::create(quick_settings(ProgressMode::kThread));
  ASSERT_TRUE(idle && idle_target && served);

  Pair idle_pair = make_pair(*idle, *idle_target);
  Pair served_pair = make_pair(*served);
  Target into_idle(idle_pair);
  Target into_served(served_pair);
  ASSERT_TRUE(into_idle.ready());
  ASSERT_TRUE(into_served.ready());

  TransferHandle handle;
  ASSERT_EQ(into_served.post_write(&handle), 0);
  EXPECT_EQ(served_pair.client->wait(handle, kWaitMs), 0);
  EXPECT_EQ(served_pair.client->release(handle), 0);
  EXPECT_TRUE(into_served.landed());

  ASSERT_EQ(into_idle.post_write(&handle), 0);
  // Only the client end is driven here; the server end is nobody's.
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(idle_pair.client->wait(handle, kWaitMs), -ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(kWaitMs))
      << "the transfer ran into the wait's limit, not its context's";
  EXPECT_EQ(idle_pair.client->release(handle), 0);
}

// The log level is the context's: the same mistake logs one line in one
// context and nothing in the other.
TEST(Contexts, LogAtTheirOwnLevel) {
  struct Case {
    LogLevel level;
    bool logs;
  };
  for (const Case& c : {Case{LogLevel::kOff, false}, Case{LogLevel::kError, true}}) {
    Settings settings = quick_settings(ProgressMode::kThread);
    settings.log_level = c.level;
    std::unique_ptr<Context> context = Context::create(settings);
    ASSERT_NE(context, nullptr);
    Pair pair = make_pair(*context);
    ASSERT_TRUE(pair.server && pair.client);
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(pair.client->register_region(nullptr, kBytes), nullptr);
    const std::string logged = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(!logged.empty(), c.logs) << "level " << static_cast<int>(c.level) << ": '" << logged << "'";
    if (c.logs) {
      EXPECT_EQ(logged.find('\n'), logged.size() - 1) << "one line: " << logged;
    }
  }
}

// With no thread, one progress() on the context drives both ends of every
// connection in it.
TEST(Contexts, ProgressDrivesEveryConnectionOfTheContext) {
  std::unique_ptr<Context> context = Context::create(quick_settings(ProgressMode::kCaller));
  ASSERT_NE(context, nullptr);
  Pair first = make_pair(*context);
  Pair second = make_pair(*context);
  Target into_first(first);
  Target into_second(second);
  ASSERT_TRUE(into_first.ready());
  ASSERT_TRUE(into_second.ready());

  TransferHandle handles[2];
  ASSERT_EQ(into_first.post_write(&handles[0]), 0);
  ASSERT_EQ(into_second.post_write(&handles[1]), 0);
  std::uint32_t completed = 0;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
  while ((first.client->test(handles[0]) == -EINPROGRESS || second.client->test(handles[1]) == -EINPROGRESS) &&
         std::chrono::steady_clock::now() < limit) {
    completed += context->progress();
  }
  EXPECT_EQ(first.client->test(handles[0]), 0);
  EXPECT_EQ(second.client->test(handles[1]), 0);
  EXPECT_EQ(completed, 2u);
  EXPECT_TRUE(into_first.landed());
  EXPECT_TRUE(into_second.landed());
  EXPECT_EQ(first.client->release(handles[0]), 0);
  EXPECT_EQ(second.client->release(handles[1]), 0);
}

// The application may let go of a context before its connections: they keep
// what they need of it, its progress thread included.
TEST(Contexts, ConnectionsOutliveTheirContextObject) {
  std::unique_ptr<Context> context = Context::create(quick_settings(ProgressMode::kThread));
  ASSERT_NE(context, nullptr);
  Pair pair = make_pair(*context);
  context.reset();
  Target target(pair);
  ASSERT_TRUE(target.ready());
  TransferHandle handle;
  ASSERT_EQ(target.post_write(&handle), 0);
  EXPECT_EQ(pair.client->wait(handle, kWaitMs), 0);
  EXPECT_TRUE(target.landed());
  EXPECT_EQ(pair.client->release(handle), 0);
}

// The transports a context offers follow its own settings, not the default
// context's: its disable_rdma hides RDMA, and the provider it names decides
// whether there is any. Whether a connection made through the context
// upgrades tells, independently of the probe, whether RDMA is there. ctest
// runs these once more with CVT_DISABLE_RDMA=1, where the default context
// hides RDMA and a context that does not must still offer it.
TEST(TransportTypes, FollowTheContextsSettings) {
  enum class Rdma {
    kHidden,        // never offered
    kIfUpgrades,    // offered whenever a connection upgrades
    kIffUpgrades,   // offered exactly when a connection upgrades
  };
  struct Case {
    const char* name;
    bool disable_rdma;
    const char* provider;
    Rdma rdma;
  };
  const Case cases[] = {
      {"the best provider", false, "", Rdma::kIfUpgrades},
      {"tcp named", false, "tcp", Rdma::kIffUpgrades},
      {"an unknown provider named", false, "cvt-no-such-provider", Rdma::kIffUpgrades},
      // libfabric's shm, which offers no connected endpoints.
      {"shm named", false, "shm", Rdma::kIffUpgrades},
      {"RDMA disabled", true, "", Rdma::kHidden},
      {"RDMA disabled, tcp named", true, "tcp", Rdma::kHidden},
  };
  for (const Case& c : cases) {
    Settings settings = quick_settings(ProgressMode::kThread);
    settings.disable_rdma = c.disable_rdma;
    settings.fabric_provider = c.provider;
    std::unique_ptr<Context> context = Context::create(settings);
    ASSERT_NE(context, nullptr) << c.name;
    const std::uint32_t types = supported_transport_types(*context);
    EXPECT_NE(types & kTransportTcp, 0u) << c.name;
    const bool offers_rdma = (types & kTransportInfiniBand) != 0;
    if (c.rdma == Rdma::kHidden) {
      EXPECT_FALSE(offers_rdma) << c.name;
      continue;
    }
    const Pair pair = make_pair(*context);
    const bool upgrades = pair.server != nullptr && pair.client != nullptr;
    if (upgrades) {
      EXPECT_TRUE(offers_rdma) << c.name << ": a connection upgraded";
    } else if (c.rdma == Rdma::kIffUpgrades) {
      EXPECT_FALSE(offers_rdma) << c.name << ": no connection upgraded";
    }
  }
}

// The calls that name no context answer for the default one, which the
// environment configures.
TEST(TransportTypes, CallsWithoutAContextAnswerForTheDefaultOne) {
  const Settings from_environment = corvane::transport::settings_from_environment();
  std::unique_ptr<Context> like_default = Context::create(from_environment);
  ASSERT_NE(like_default, nullptr);
  const std::uint32_t types = supported_transport_types();
  EXPECT_EQ(types, supported_transport_types(Context::process_default()));
  EXPECT_EQ(types, supported_transport_types(*like_default));
  if (from_environment.disable_rdma) {
    EXPECT_EQ(types & kTransportInfiniBand, 0u);
  }
}

// Contexts naming different providers may ask at once, the first time each
// is probed included; each keeps the answer it gets asked alone.
TEST(TransportTypes, ContextsNamingDifferentProvidersAskAtOnce) {
  const char* const providers[] = {"tcp", "cvt-another-missing-provider"};
  std::vector<std::unique_ptr<Context>> contexts;
  for (const char* provider : providers) {
    Settings settings = quick_settings(ProgressMode::kCaller);
    settings.fabric_provider = provider;
    contexts.push_back(Context::create(settings));
    ASSERT_NE(contexts.back(), nullptr) << provider;
  }
  constexpr std::size_t kThreads = 4;
  constexpr int kRounds = 50;
  std::vector<std::vector<std::uint32_t>> answers(kThreads);
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < kRounds; ++round) {
        answers[t].push_back(supported_transport_types(*contexts[(t + static_cast<std::size_t>(round)) % 2]));
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::uint32_t alone[] = {supported_transport_types(*contexts[0]), supported_transport_types(*contexts[1])};
  EXPECT_EQ(alone[1] & kTransportInfiniBand, 0u) << providers[1] << " is no provider";
  for (std::size_t t = 0; t < kThreads; ++t) {
    for (std::size_t round = 0; round < answers[t].size(); ++round) {
      EXPECT_EQ(answers[t][round], alone[(t + round) % 2]) << "thread " << t << ", round " << round;
    }
  }
}

TEST(Contexts, EnvironmentGivesTheDefaults) {
  struct Case {
    const char* variable;
    const char* value;
    bool (*holds)(const Settings&);
  };
  const Case cases[] = {
      {"CVT_OP_TIMEOUT_MS", "1234", [](const Settings& s) { return s.op_timeout.count() == 1234; }},
      {"CVT_PROGRESS", "caller", [](const Settings& s) { return s.progress == ProgressMode::kCaller; }},
      {"CVT_LOG_LEVEL", "debug", [](const Settings& s) { return s.log_level == LogLevel::kDebug; }},
      {"CVT_FABRIC_PROVIDER", "tcp", [](const Settings& s) { return s.fabric_provider == "tcp"; }},
      {"CVT_MAX_OUTSTANDING", "64", [](const Settings& s) { return s.max_outstanding == 64; }},
      // A value that does not parse keeps the default.
      {"CVT_IO_TIMEOUT_MS", "soon", [](const Settings& s) { return s.io_timeout == Settings{}.io_timeout; }},
  };
  for (const Case& c : cases) {
    const char* before = std::getenv(c.variable);
    const std::string saved = before != nullptr ? before : "";
    ::setenv(c.variable, c.value, 1);
    ::testing::internal::CaptureStderr();
    const Settings settings = corvane::transport::settings_from_environment();
    ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(c.holds(settings)) << c.variable << "=" << c.value;
    if (before != nullptr) {
      ::setenv(c.variable, saved.c_str(), 1);
    } else {
      ::unsetenv(c.variable);
    }
  }
}

}  // namespace
