#include "link/fabric/fabric_library.h"

#include <dlfcn.h>
#include <rdma/fi_errno.h>

#include <cstdlib>

#include "util/log.h"

namespace corvane {
namespace transport {
namespace {

// libfabric keeps soname major 1 across its 1.x and 2.x releases.
constexpr const char* kLibraryName = "libfabric.so.1";

// libinfinipath's documented switch for its crash handler (a backtrace on
// stderr, a *.btr file in the working directory, then exit(1) in place of
// the signal's own end). It is read by the library's constructor, so it must
// be in the environment before libfabric is loaded; a value the user set is
// left as it is.
constexpr const char* kNoBacktraceSwitch = "IPATH_NO_BACKTRACE";

struct FabricCalls {
  decltype(&fi_getinfo) getinfo = nullptr;
  decltype(&fi_dupinfo) dupinfo = nullptr;
  decltype(&fi_freeinfo) freeinfo = nullptr;
  decltype(&fi_fabric) fabric = nullptr;
  decltype(&fi_strerror) strerror = nullptr;

  bool complete() const {
    return getinfo != nullptr && dupinfo != nullptr && freeinfo != nullptr && fabric != nullptr &&
           strerror != nullptr;
  }
};

template <typename Call>
void resolve(void* library, const char* name, Call& call) {
  // dlsym returns a data pointer; POSIX guarantees it converts to a function.
  call = reinterpret_cast<Call>(dlsym(library, name));
}

FabricCalls open_library() {
  FabricCalls calls;
  setenv(kNoBacktraceSwitch, "1", 0);
  // Never closed: providers and their threads live as long as the process.
  void* library = dlopen(kLibraryName, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    CVT_ERROR("fabric: cannot load %s: %s", kLibraryName, why != nullptr ? why : "unknown error");
    return calls;
  }
  resolve(library, "fi_getinfo", calls.getinfo);
  resolve(library, "fi_dupinfo", calls.dupinfo);
  resolve(library, "fi_freeinfo", calls.freeinfo);
  resolve(library, "fi_fabric", calls.fabric);
  resolve(library, "fi_strerror", calls.strerror);
  if (!calls.complete()) {
    CVT_ERROR("fabric: %s lacks a call this library needs", kLibraryName);
    return FabricCalls{};
  }
  return calls;
}

const FabricCalls& calls() {
  static const FabricCalls loaded = open_library();
  return loaded;
}

}  // namespace

int fabric_getinfo(std::uint32_t version, const char* node, const char* service, std::uint64_t flags,
                   const fi_info* hints, fi_info** info) {
  if (calls().getinfo == nullptr) return -FI_ENOSYS;
  return calls().getinfo(version, node, service, flags, hints, info);
}

fi_info* fabric_allocinfo() { return calls().dupinfo != nullptr ? calls().dupinfo(nullptr) : nullptr; }

void fabric_freeinfo(fi_info* info) {
  // Only libfabric made infos; without it there are none to free.
  if (info != nullptr && calls().freeinfo != nullptr) calls().freeinfo(info);
}

int fabric_open(fi_fabric_attr* attr, fid_fabric** fabric) {
  if (calls().fabric == nullptr) return -FI_ENOSYS;
  return calls().fabric(attr, fabric, nullptr);
}

const char* fabric_strerror(int error) {
  if (calls().strerror == nullptr) return "libfabric is not loaded";
  return calls().strerror(error);
}

}  // namespace transport
}  // namespace corvane
