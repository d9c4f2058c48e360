/*
 * Names shared-memory endpoints, asks the provider for them and tends the segments it keeps for
 * them in /dev/shm. The name ties the steps together: host_local_info() requests an endpoint under
 * it, segment_path() locates its segment, and segment_owner() reads the maker's pid back out,
 * which lets the sweep tell a dead process's segments from live ones. The probe's answer, the name
 * counter and the sweep's once flag last as long as the process.
 */
#include "link/fabric/host_local_fabric.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>

#include "os/cloexec_scope.h"
#include "control/host_identity.h"
#include "util/log.h"
#include "util/settings.h"
#include "os/unique_fd.h"

namespace corvane {
namespace transport {
namespace {

constexpr const char* kProvider = kSharedMemoryProvider;
constexpr const char* kSegmentDirectory = "/dev/shm";

#ifdef CVT_REAL_CUDA
constexpr bool kDeviceMemory = true;
#else
constexpr bool kDeviceMemory = false;
#endif

InfoPtr hints_for(const std::string& name) {
  InfoPtr hints = rma_hints(kProvider, kDeviceMemory, FI_EP_RDM);
  if (!hints) return nullptr;
  if (!name.empty()) {
    // fi_freeinfo releases the address with free().
    hints->src_addr = strdup(name.c_str());
    if (hints->src_addr == nullptr) return nullptr;
    // The length counts the terminating NUL, as string addresses are NUL-terminated.
    hints->src_addrlen = name.size() + 1;
    hints->addr_format = FI_ADDR_STR;
  }
  return hints;
}

// Whether shared memory with RMA works on this host at all.
bool probe(const Settings& settings) {
  CloexecScope cloexec;  // this may be the process's first call into libfabric
  InfoPtr hints = hints_for({});
  fi_info* found = nullptr;
  // Hints that could not be built count as out of memory, and libfabric is not asked.
  int rc = hints ? fabric_getinfo(kFabricApiVersion, nullptr, nullptr, 0, hints.get(), &found) : -FI_ENOMEM;
  InfoPtr owned(found);
  if (rc != 0) {
    CVT_INFO_AS(settings, "fabric: 'shm' offers no RMA here: %s", fabric_error(rc));
    return false;
  }
  return true;
}

}  // namespace

std::string segment_path(const std::string& name) { return std::string(kSegmentDirectory) + "/" + name; }

pid_t segment_owner(const std::string& name) {
  const std::string prefix = "cvt-" + pid_namespace() + "-";
  if (name.compare(0, prefix.size(), prefix) != 0) return 0;
  const char* digits = name.c_str() + prefix.size();
  char* end = nullptr;
  errno = 0;
  const long pid = std::strtol(digits, &end, 10);
  // With this namespace's prefix, "...-4321-0" gives 4321, while "...-4321" with no dash after the
  // digits gives 0. errno is cleared beforehand because strtol sets it only on failure, here for a
  // number too large for a long.
  if (end == digits || *end != '-' || errno != 0 || pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return 0;
  return static_cast<pid_t>(pid);
}

bool host_local_fabric_required(const Settings& settings) { return settings.fabric_provider == kProvider; }



bool host_local_fabric_usable(const Settings& settings) {
  const std::string& forced = settings.fabric_provider;
  if (!forced.empty() && !host_local_fabric_required(settings)) return false;
  // Reached only when shm is named or nothing is, so naming another provider never starts the
  // probe. Later callers share the first one's answer, but each that names shm gets the warning
  // below.
  static const bool works = probe(settings);
  if (!works && !forced.empty()) {
    CVT_WARN_AS(settings, "fabric provider 'shm' (CVT_FABRIC_PROVIDER) offers no RMA here");
  }
  return works;
}

std::string next_host_local_name() {
  // Atomic, so threads naming endpoints at the same time get different numbers.
  static std::atomic<unsigned> counter{0};
  return "cvt-" + pid_namespace() + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

InfoPtr host_local_info(const std::string& name) {
  InfoPtr hints = hints_for(name);
  fi_info* found = nullptr;
  int rc = hints ? fabric_getinfo(kFabricApiVersion, nullptr, nullptr, 0, hints.get(), &found) : -FI_ENOMEM;
  if (rc != 0) {
    CVT_ERROR("fabric: no shared-memory endpoint: %s", fabric_error(rc));
    return nullptr;
  }
  return InfoPtr(found);
}

void release_segment_padding(const std::string& name) {
  constexpr std::size_t kPage = 4096;
  const std::string path = segment_path(name);
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  if (!fd || ::fstat(fd.get(), &status) != 0 || status.st_size < static_cast<off_t>(kPage)) return;
  // Whole pages only: a partial page at the end is neither scanned nor given back.
  const std::size_t size = static_cast<std::size_t>(status.st_size) / kPage * kPage;
  void* mapped = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (mapped == MAP_FAILED) return;
  // Back from the end, word by word, to the last page with anything in it.
  const auto* words = static_cast<const std::uint64_t*>(mapped);
  std::size_t word = size / sizeof(std::uint64_t);
  while (word > 0 && words[word - 1] == 0) --word;
  ::munmap(mapped, size);
  // Rounds up, so the page holding the last non-zero word stays. If that word ends at byte 5000,
  // word is 625 and zeros_from is 8192; a 16384-byte segment then gives back 8192 bytes. An
  // all-zero segment gives 0 and is punched whole.
  const std::size_t zeros_from = (word * sizeof(std::uint64_t) + kPage - 1) / kPage * kPage;
  // Keeping the size matters: a shortened file would make existing mappings fault past its new
  // end.
  if (zeros_from < size && ::fallocate(fd.get(), FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                       static_cast<off_t>(zeros_from), static_cast<off_t>(size - zeros_from)) != 0) {
    CVT_DEBUG("fabric: cannot give back the padding of %s: %s", path.c_str(), std::strerror(errno));
  }
}

bool room_to_map_segment(const std::string& name) {
  const std::string path = segment_path(name);
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0 || status.st_size <= 0) return true;
  const auto size = static_cast<std::size_t>(status.st_size);
  // Address space only: no page is reserved or touched.
  void* reserved = ::mmap(nullptr, size, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  // Even an inaccessible mapping counts against the process's address-space limit, so that limit
  // shows up here too.
  if (reserved == MAP_FAILED) return false;
  ::munmap(reserved, size);
  return true;
}

void sweep_stale_host_local_segments() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(kSegmentDirectory), ::closedir);
    if (!directory) return;
    while (dirent* entry = ::readdir(directory.get())) {
      const char* name = entry->d_name;
      const pid_t pid = segment_owner(name);
      // Signal 0 only tests whether the process exists. Success or EPERM means the pid is in use,
      // so only ESRCH marks the segment as stale; a pid since reused by another process keeps it
      // in place.
      if (pid == 0 || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
      struct stat status {};
      const std::string path = segment_path(name);
      if (::stat(path.c_str(), &status) != 0 || status.st_uid != ::geteuid()) continue;
      // shm_unlink takes the name with a leading slash, not the /dev/shm path. A failure is passed
      // over and the sweep goes on.
      if (::shm_unlink((std::string("/") + name).c_str()) == 0) {
        CVT_INFO("fabric: removed %s, left behind by process %ld", path.c_str(), static_cast<long>(pid));
      }
    }
  });
}

}  // namespace transport
}  // namespace corvane
