// The fixture every conformance case shares: it makes this end's context for
// the case's setup and starts its far ends; and the names the tables give
// their cases.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include <corvane/transport/transport.h>
#include <gtest/gtest.h>

#include "conformance/far_end.h"
#include "conformance/far_ends_ahead.h"
#include "conformance/link_setups.h"
#include "support/leading_param.h"

namespace cvt_conformance {

using corvane::transport::Settings;

// What a refused post must leave in the caller's handle.
constexpr std::uint64_t kUntouched = 0x0123456789abcdefull;

// A blocking read or write, as `kind` says.
inline std::int32_t transfer(Connection& connection, corvane::transport::TransferRequest::Kind kind, void* local,
                             std::size_t size, corvane::transport::MemoryRegion* region, std::uint64_t remote,
                             std::uint32_t rkey) {
  return kind == corvane::transport::TransferRequest::kRead ? connection.read(local, size, region, remote, rkey)
                                                            : connection.write(local, size, region, remote, rkey);
}

// The part of the running case's name after its test's: "<row>Over<setup>".
std::string current_case_name();
// The same of every case of the running suite that is to run.
std::vector<std::string> case_names_to_run();

// A case whose parameter leads with its setup. This end's connections
// belong to a context made for it, and the far ends it starts get the same
// settings unless the case says otherwise.
template <typename Param>
class OverLink : public ::testing::TestWithParam<Param> {
 protected:
  void SetUp() override {
    context_ = Context::create(near_settings(setup()));
    ASSERT_NE(context_, nullptr) << "the settings were refused";
    if (!setup().in_process() && ahead_started_.count(setup().name) == 0) start_ahead();
  }
  static void TearDownTestSuite() {
    ahead_started_.clear();
    drop_far_ends_ahead();
  }

  const LinkSetup& setup() const { return cvt_test::leading_param(this->GetParam()); }
  Context& context() { return *context_; }

  // What a case needs of this end's settings besides its setup's.
  virtual void adjust(Settings&) const {}
  // And of the far end's; by default the same.
  virtual void adjust_far(Settings& settings) const { adjust(settings); }
  // The far ends each case of the suite with this setup starts, in the
  // order it starts them, for a suite whose settings are the same in every
  // case: they are started together (far_ends_ahead.h).
  virtual std::vector<FarEndOrder> far_ends_of_cases(const LinkSetup&) const { return {}; }

  ::testing::AssertionResult start_far(std::unique_ptr<FarEnd>& far, const FarEndPlan& plan) {
    far = take_far_end_ahead(current_case_name(), plan);
    if (far) return ::testing::AssertionSuccess();
    return start_far_end(setup(), plan, *context_, far_settings(setup()), &far);
  }

 private:
  Settings near_settings(const LinkSetup& setup) const {
    Settings settings = settings_for(setup);
    adjust(settings);
    return settings;
  }
  Settings far_settings(const LinkSetup& setup) const {
    Settings settings = settings_for(setup);
    adjust_far(settings);
    settings.io_timeout = std::max<std::chrono::milliseconds>(settings.io_timeout, kFarEndCommandWait);
    return settings;
  }
  // The far ends of the cases to run with this setup and the setups after
  // it, as many setups as a bounded amount of their memory takes.
  void start_ahead() const {
    constexpr std::uint64_t kMostBytesAhead = std::uint64_t{512} << 20;
    const std::vector<std::string> running = case_names_to_run();
    std::vector<FarEndsOfSetup> groups;
    std::uint64_t bytes = 0;
    const std::vector<LinkSetup>& all = every_setup();
    auto from = std::find_if(all.begin(), all.end(), [this](const LinkSetup& s) { return s.name == setup().name; });
    for (auto next = from; next != all.end(); ++next) {
      if (next->in_process() || ahead_started_.count(next->name) != 0) continue;
      FarEndsOfSetup group{*next, {}, near_settings(*next), far_settings(*next)};
      std::uint64_t group_bytes = 0;
      for (FarEndOrder& order : far_ends_of_cases(*next)) {
        if (std::find(running.begin(), running.end(), order.case_name) == running.end()) continue;
        group_bytes += order.plan.size;
        group.orders.push_back(order);
      }
      if (!groups.empty() && bytes + group_bytes > kMostBytesAhead) break;
      bytes += group_bytes;
      ahead_started_.insert(next->name);
      groups.push_back(std::move(group));
    }
    start_far_ends_ahead(groups);
  }

  // The setups whose far ends this suite has started ahead.
  static inline std::set<std::string> ahead_started_;

  std::unique_ptr<Context> context_;
};

// "<row>Over<setup>" for a (setup, row) parameter whose row has a name.
template <typename Row>
std::string row_over_setup(const ::testing::TestParamInfo<std::tuple<LinkSetup, Row>>& info) {
  return std::string(std::get<1>(info.param).name) + "Over" + std::get<0>(info.param).name;
}
inline std::string over_setup(const ::testing::TestParamInfo<LinkSetup>& info) {
  return std::string("Over") + info.param.name;
}

// The orders of a suite whose every case starts one far end, given by its row.
template <typename Row, std::size_t N, typename PlanOf>
std::vector<FarEndOrder> one_far_end_per_row(const LinkSetup& setup, const Row (&rows)[N], PlanOf plan_of) {
  std::vector<FarEndOrder> orders;
  for (const Row& row : rows) orders.push_back({std::string(row.name) + "Over" + setup.name, plan_of(row)});
  return orders;
}

}  // namespace cvt_conformance
