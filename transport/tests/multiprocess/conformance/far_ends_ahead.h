// Far ends started together, ahead of the cases that take them. A cvt_peer
// child spends about a third of a second loading libfabric, most of it asleep
// while a library that libfabric brings calibrates a clock; children that
// load at once share that wait, so a suite has those of its cases about to
// run started when its first case with a setup starts. A case that finds no
// far end started for it starts its own. Only between processes: a peer
// thread starts at once.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "conformance/far_end.h"
#include "conformance/link_setups.h"

namespace cvt_conformance {

struct FarEndOrder {
  std::string case_name;  // the part of a case's name after its test's: "<row>Over<setup>"
  FarEndPlan plan;
};

// The far ends of one setup's cases, and the settings of both ends.
struct FarEndsOfSetup {
  LinkSetup setup;
  std::vector<FarEndOrder> orders;
  corvane::transport::Settings near_settings;
  corvane::transport::Settings far_settings;
};

// Starts a far end for every order, each child launched from this thread and
// connected from a thread of its own; those that fail to start are left out.
void start_far_ends_ahead(const std::vector<FarEndsOfSetup>& setups);

// The far end started for case_name with plan, if there is one.
std::unique_ptr<FarEnd> take_far_end_ahead(const std::string& case_name, const FarEndPlan& plan);

// Ends every far end no case took.
void drop_far_ends_ahead();

}  // namespace cvt_conformance
