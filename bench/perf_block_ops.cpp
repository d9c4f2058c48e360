#include "perf_block_ops.h"

#include <cstring>

namespace cvt_perf {
namespace {

std::int32_t post_entries(Connection& c, const TransferRequest* entries, std::size_t count, TransferHandle* handle) {
  return c.post(entries, count, handle);
}

const BlockOp kBlockOps[] = {
    {Op::kRead, "read", TransferRequest::kRead, false, post_entries},
    {Op::kWrite, "write", TransferRequest::kWrite, true, post_entries},
};

}  // namespace

const BlockOp& block_op(Op op) {
  for (const BlockOp& entry : kBlockOps) {
    if (entry.op == op) return entry;
  }
  // Unreachable while every Op has its entry; the first keeps callers safe.
  return kBlockOps[0];
}

const BlockOp* find_block_op(const char* name) {
  for (const BlockOp& entry : kBlockOps) {
    if (std::strcmp(entry.name, name) == 0) return &entry;
  }
  return nullptr;
}

}  // namespace cvt_perf
