#include "host_local_fabric.h"

#include <dirent.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "log.h"
#include "settings.h"

namespace corvane {
namespace transport {
namespace {

constexpr const char* kProvider = "shm";
constexpr const char* kSegmentDirectory = "/dev/shm";

InfoPtr hints_for(const std::string& name) {
  InfoPtr hints(fi_allocinfo());
  if (!hints) return nullptr;
  hints->caps = FI_RMA | FI_READ | FI_WRITE | FI_REMOTE_READ | FI_REMOTE_WRITE;
  hints->mode = FI_CONTEXT | FI_CONTEXT2;
  hints->ep_attr->type = FI_EP_RDM;
  hints->domain_attr->threading = FI_THREAD_SAFE;
  hints->domain_attr->mr_mode = FI_MR_LOCAL | FI_MR_VIRT_ADDR | FI_MR_ALLOCATED | FI_MR_PROV_KEY;
#ifdef CVT_REAL_CUDA
  hints->caps |= FI_HMEM;
  hints->domain_attr->mr_mode |= FI_MR_HMEM;
#endif
  hints->fabric_attr->prov_name = strdup(kProvider);
  if (hints->fabric_attr->prov_name == nullptr) return nullptr;
  if (!name.empty()) {
    // fi_freeinfo releases the address with free().
    hints->src_addr = strdup(name.c_str());
    if (hints->src_addr == nullptr) return nullptr;
    hints->src_addrlen = name.size() + 1;
    hints->addr_format = FI_ADDR_STR;
  }
  return hints;
}

bool probe() {
  const std::string& forced = settings().fabric_provider;
  if (!forced.empty() && forced != kProvider) return false;
  InfoPtr hints = hints_for({});
  fi_info* found = nullptr;
  int rc = hints ? fi_getinfo(kFabricApiVersion, nullptr, nullptr, 0, hints.get(), &found) : -FI_ENOMEM;
  InfoPtr owned(found);
  if (rc != 0) {
    if (!forced.empty()) {
      CVT_WARN("fabric provider 'shm' (CVT_FABRIC_PROVIDER) offers no RMA here: %s", fabric_error(rc));
    }
    return false;
  }
  return true;
}

// The inode number of this process's pid namespace, as text.
const std::string& pid_namespace() {
  static const std::string id = [] {
    char target[64];
    ssize_t length = ::readlink("/proc/self/ns/pid", target, sizeof target - 1);
    if (length <= 0) return std::string("0");
    target[length] = '\0';
    std::string text(target);  // "pid:[4026531836]"
    std::size_t open = text.find('[');
    std::size_t close = text.find(']');
    if (open == std::string::npos || close == std::string::npos || close <= open + 1) return std::string("0");
    return text.substr(open + 1, close - open - 1);
  }();
  return id;
}

}  // namespace

bool host_local_fabric_usable() {
  static const bool usable = probe();
  return usable;
}

std::string next_host_local_name() {
  static std::atomic<unsigned> counter{0};
  return "cvt-" + pid_namespace() + "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
}

InfoPtr host_local_info(const std::string& name) {
  InfoPtr hints = hints_for(name);
  fi_info* found = nullptr;
  int rc = hints ? fi_getinfo(kFabricApiVersion, nullptr, nullptr, 0, hints.get(), &found) : -FI_ENOMEM;
  if (rc != 0) {
    CVT_ERROR("fabric: no shared-memory endpoint: %s", fabric_error(rc));
    return nullptr;
  }
  return InfoPtr(found);
}

void sweep_stale_host_local_segments() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::unique_ptr<DIR, int (*)(DIR*)> directory(::opendir(kSegmentDirectory), ::closedir);
    if (!directory) return;
    const std::string prefix = "cvt-" + pid_namespace() + "-";
    while (dirent* entry = ::readdir(directory.get())) {
      const char* name = entry->d_name;
      if (std::strncmp(name, prefix.c_str(), prefix.size()) != 0) continue;
      char* end = nullptr;
      long pid = std::strtol(name + prefix.size(), &end, 10);
      if (end == name + prefix.size() || *end != '-' || pid <= 0) continue;
      if (::kill(static_cast<pid_t>(pid), 0) == 0 || errno != ESRCH) continue;
      struct stat status {};
      std::string path = std::string(kSegmentDirectory) + "/" + name;
      if (::stat(path.c_str(), &status) != 0 || status.st_uid != ::geteuid()) continue;
      if (::shm_unlink((std::string("/") + name).c_str()) == 0) {
        CVT_INFO("fabric: removed %s, left behind by process %ld", path.c_str(), pid);
      }
    }
  });
}

}  // namespace transport
}  // namespace corvane
