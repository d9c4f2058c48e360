// cvt_perf -k blocks: transfers shaped like a KV cache's. Each request is one
// post() of -b blocks of one size under one handle, each block from a slot
// of this end's pool to a slot of the server's (or back, for reads), the
// slots paired by a seeded permutation so that no two entries of a request
// are adjacent in memory; -W requests are kept in flight. Each end's pool
// is bounded (--pool, --slots) and its slots are reused from request to
// request. Every row then checks each pair its requests moved. With
// write+notify each request also carries a notification, which the server
// times from the request's post and checks for order and for its data being
// there first; the row's latency is then the server's.
#pragma once

#include "perf_connect.h"
#include "perf_options.h"

namespace cvt_perf {

// Runs every size with every blocks-per-request count and window against
// the server at the other end of `c`: 0, 2 when a row's data check failed,
// 1 when a transfer or the set-up failed.
int run_blocks(const Options& options, Connection& c);

}  // namespace cvt_perf
