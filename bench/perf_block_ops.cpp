/*
 * Maps each op to the table entry that drives a blocks row, including the function that posts its
 * requests. The post functions share one signature, so the pipeline calls through the entry
 * without knowing whether a notification goes along.
 */
#include "perf_block_ops.h"

#include <cstring>

#include "perf_block_notice.h"

namespace cvt_perf {
namespace {

std::int32_t post_entries(Connection& c, const TransferRequest* entries, std::size_t count, TransferHandle* handle,
                          const RequestTag&) {
  return c.post(entries, count, handle);
}

std::int32_t post_entries_notifying(Connection& c, const TransferRequest* entries, std::size_t count,
                                    TransferHandle* handle, const RequestTag& tag) {
  // The probe fields stay 0 when the tag has no probe, which means there is nothing to look at on
  // arrival.
  BlockNotice notice{kRequestNotice, tag.phase, tag.sequence, steady_ns(tag.posted), tag.timed ? 1u : 0u, 0, 0, 0};
  if (tag.probe != nullptr) {
    notice.probe_size = tag.probe->size;
    notice.probe_offset = tag.probe->offset;
    notice.probe_bytes = tag.probe->bytes;
  }
  return c.post(entries, count, handle, &notice, sizeof notice);
}

const BlockOp kBlockOps[] = {
    {Op::kRead, "read", TransferRequest::kRead, false, false, post_entries},
    {Op::kWrite, "write", TransferRequest::kWrite, true, false, post_entries},
    {Op::kWriteNotify, "write+notify", TransferRequest::kWrite, true, true, post_entries_notifying},
};

}  // namespace

const BlockOp& block_op(Op op) {
  for (const BlockOp& entry : kBlockOps) {
    if (entry.op == op) return entry;
  }
  // Unreachable while every Op has its entry; the first keeps callers safe.
  return kBlockOps[0];
}

// Matching is exact and case-sensitive; an unknown name gives null, which callers must test for.
const BlockOp* find_block_op(const char* name) {
  for (const BlockOp& entry : kBlockOps) {
    if (std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace cvt_perf
