/*
 * Keeps a pool of child far ends, keyed by case name, that are launched and connected before their
 * cases run. Filling it happens in two passes, launching one after another and then connecting in
 * parallel, and only connected ones enter the pool. A case takes its far end out by name and plan,
 * and gets null if none fits or it has waited too long.
 */
#include "conformance/far_ends_ahead.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <map>
#include <thread>
#include <utility>

#include "conformance/far_end_kinds.h"

namespace cvt_conformance {
namespace {

struct Started {
  std::unique_ptr<ChildFarEnd> far;
  std::chrono::steady_clock::time_point at;
};

// Cases take theirs on gtest's one thread.
std::multimap<std::string, Started>& started() {
  static std::multimap<std::string, Started> far_ends;
  return far_ends;
}

// Older than this, a far end may give up waiting for its first command
// before its case has sent it (after cases slow enough to fail): its case
// starts its own instead.
constexpr auto kTakenWithin = kFarEndCommandWait / 2;

}  // namespace

void start_far_ends_ahead(const std::vector<FarEndsOfSetup>& setups) {
  struct Launched {
    const LinkSetup* setup;
    std::string case_name;
    std::unique_ptr<ChildFarEnd> far;
    bool connected = false;
  };
  // Filled completely before any connecting thread starts: those threads hold references to its
  // elements, which growing the vector would invalidate.
  std::vector<Launched> launched;
  for (const FarEndsOfSetup& group : setups) {
    if (group.setup.in_process()) continue;
    for (const FarEndOrder& order : group.orders) {
      std::unique_ptr<Context> near_context = Context::create(group.near_settings);
      if (!near_context) continue;
      auto far = std::make_unique<ChildFarEnd>();
      if (far->launch(order.plan, std::move(near_context), group.far_settings)) {
        launched.push_back({&group.setup, order.case_name, std::move(far)});
      }
    }
  }
  {
    std::vector<std::thread> connecting;
    for (Launched& one : launched) {
      // Each thread writes only its own element's flag, and the joins below make the flags safe to
      // read afterwards.
      connecting.emplace_back([&one] { one.connected = one.far->connect() && takes_its_link(*one.setup, *one.far); });
    }
    for (std::thread& thread : connecting) thread.join();
  }
  const auto now = std::chrono::steady_clock::now();
  for (Launched& one : launched) {
    if (one.connected) started().emplace(std::move(one.case_name), Started{std::move(one.far), now});
  }
}

std::unique_ptr<FarEnd> take_far_end_ahead(const std::string& case_name, const FarEndPlan& plan) {
  auto [first, last] = started().equal_range(case_name);
  const auto found =
      std::find_if(first, last, [&plan](const auto& entry) { return entry.second.far->plan() == plan; });
  if (found == last) return nullptr;
  // With a command wait of 60 seconds the limit is 30: a far end taken after 29 seconds is used,
  // one after 31 is not.
  const bool fresh = std::chrono::steady_clock::now() - found->second.at < kTakenWithin;
  std::unique_ptr<FarEnd> far = std::move(found->second.far);
  // The entry goes even when it is stale, and the far end is then destroyed on return. Of several
  // equal entries, each call uses up one.
  started().erase(found);
  return fresh ? std::move(far) : nullptr;
}

void drop_far_ends_ahead() { started().clear(); }

}  // namespace cvt_conformance
