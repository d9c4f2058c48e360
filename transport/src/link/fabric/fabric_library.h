// libfabric, opened on the first call that needs it rather than when a
// program loads us: what libfabric pulls in at load time (Debian's build
// brings libinfinipath, whose constructor puts its own handler on SIGSEGV,
// SIGTERM and more) must not change a program that never uses the fabric,
// and must be told first to leave the program's signals alone.
#pragma once

#include <rdma/fabric.h>

#include <cstdint>

namespace corvane {
namespace transport {

// libfabric's exported calls. Everything else we use reaches the provider
// through the objects' own operation tables, which needs no symbol.
// Where libfabric cannot be loaded, each fails as libfabric itself would
// with no provider: -FI_ENOSYS, a null info, a fixed text.
int fabric_getinfo(std::uint32_t version, const char* node, const char* service, std::uint64_t flags,
                   const fi_info* hints, fi_info** info);
fi_info* fabric_allocinfo();
void fabric_freeinfo(fi_info* info);
int fabric_open(fi_fabric_attr* attr, fid_fabric** fabric);
const char* fabric_strerror(int error);

}  // namespace transport
}  // namespace corvane
