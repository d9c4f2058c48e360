#include "link/fabric/fabric.h"

#include <cstring>
#include <map>
#include <mutex>

#include "os/cloexec_scope.h"
#include "os/resource_exhaustion.h"
#include "util/log.h"
#include "util/settings.h"

namespace corvane {
namespace transport {
namespace {

// Providers known to serve connected RMA well, best first. Anything else that
// answers the hints (sockets, say) is used only when named explicitly.
const char* const kPreferred[] = {"verbs", "tcp"};
// libfabric's shared memory, which offers no connected endpoints. Earlier
// releases took it for a link of its own between two processes of a host.
constexpr const char* kSharedMemoryProvider = "shm";

// What a probe found: the provider, or why there is none, for the line that
// reports a set-up that needed one.
struct ProviderChoice {
  std::string provider;
  std::string cause;
};

ProviderChoice probe_provider(const Settings& settings) {
  const std::string& forced = settings.fabric_provider;
  // The first fi_getinfo loads and starts every provider, which may keep
  // descriptors for the rest of the process.
  CloexecScope cloexec;
  if (!forced.empty()) {
    InfoPtr hints = rma_hints(forced);
    fi_info* found = nullptr;
    int rc = hints ? fabric_getinfo(kFabricApiVersion, nullptr, nullptr, 0, hints.get(), &found) : -FI_ENOMEM;
    InfoPtr owned(found);
    if (rc != 0) {
      ProviderChoice none{{}, "fabric provider '" + forced + "' (CVT_FABRIC_PROVIDER) offers no connected RMA here: " +
                                  fabric_error(rc)};
      if (forced == kSharedMemoryProvider) {
        none.cause += "; libfabric's shm is not offered, as two processes of one host use the intra-host link "
                      "(CVT_FABRIC_PROVIDER unset)";
      }
      CVT_WARN_AS(settings, "%s", none.cause.c_str());
      return none;
    }
    return {forced, {}};
  }
  for (const char* name : kPreferred) {
    InfoPtr hints = rma_hints(name);
    fi_info* found = nullptr;
    if (hints && fabric_getinfo(kFabricApiVersion, nullptr, nullptr, 0, hints.get(), &found) == 0) {
      fabric_freeinfo(found);
      return {name, {}};
    }
  }
  ProviderChoice none{{}, "no RDMA-capable fabric provider on this host"};
  CVT_INFO_AS(settings, "%s", none.cause.c_str());
  return none;
}

// Probed once per provider asked for: contexts may ask for different ones.
// A map's entries stay where they are, so the answer may be returned by
// reference once the lock is gone.
const ProviderChoice& provider_choice(const Settings& settings) {
  static std::mutex mutex;
  static std::map<std::string, ProviderChoice> chosen;
  const std::string& forced = settings.fabric_provider;
  std::lock_guard<std::mutex> lock(mutex);
  auto found = chosen.find(forced);
  if (found == chosen.end()) found = chosen.emplace(forced, probe_provider(settings)).first;
  return found->second;
}

}  // namespace

const std::string& fabric_provider(const Settings& settings) { return provider_choice(settings).provider; }

const std::string* setup_provider(const Settings& settings) {
  const ProviderChoice& choice = provider_choice(settings);
  if (!choice.provider.empty()) return &choice.provider;
  CVT_ERROR("%s", choice.cause.c_str());
  return nullptr;
}

InfoPtr rma_hints(const std::string& provider, bool device_memory) {
  InfoPtr hints(fabric_allocinfo());
  if (!hints) return nullptr;
  hints->caps = FI_MSG | FI_RMA | FI_READ | FI_WRITE | FI_REMOTE_READ | FI_REMOTE_WRITE;
  hints->mode = FI_CONTEXT | FI_CONTEXT2;
  hints->ep_attr->type = FI_EP_MSG;
  hints->domain_attr->threading = FI_THREAD_SAFE;
  hints->domain_attr->mr_mode = FI_MR_LOCAL | FI_MR_VIRT_ADDR | FI_MR_ALLOCATED | FI_MR_PROV_KEY;
  if (device_memory) {
    hints->caps |= FI_HMEM;
    hints->domain_attr->mr_mode |= FI_MR_HMEM;
  }
  hints->fabric_attr->prov_name = strdup(provider.c_str());
  if (hints->fabric_attr->prov_name == nullptr) return nullptr;
  return hints;
}

InfoPtr query_fabric(const std::string& provider, const char* node, const char* service, std::uint64_t flags,
                     const std::function<bool(fi_info*)>& adjust) {
#ifdef CVT_REAL_CUDA
  const bool kinds[] = {true, false};
#else
  const bool kinds[] = {false};
#endif
  int rc = -FI_ENODATA;
  for (bool device_memory : kinds) {
    InfoPtr hints = rma_hints(provider, device_memory);
    if (!hints || !adjust(hints.get())) return nullptr;
    fi_info* found = nullptr;
    rc = fabric_getinfo(kFabricApiVersion, node, service, flags, hints.get(), &found);
    if (rc == 0) return InfoPtr(found);
  }
  CVT_ERROR("fabric: no '%s' endpoint for %s:%s: %s", provider.c_str(), node != nullptr ? node : "the peer",
            service != nullptr ? service : "-", fabric_error(rc));
  return nullptr;
}

InfoPtr fabric_info(const std::string& provider, const std::string& node, const std::string& service, bool source) {
  return query_fabric(provider, node.c_str(), service.c_str(), source ? FI_SOURCE : 0, [](fi_info*) { return true; });
}

namespace {

// Providers known to make endpoints and passive endpoints from one info
// again and again, the address to reach passed to fi_connect.
bool provider_reuses_info(const std::string& provider) { return provider == "tcp"; }

std::mutex& reusable_mutex() {
  static std::mutex mutex;
  return mutex;
}

std::map<std::string, SharedInfo>& reusable_infos() {
  static std::map<std::string, SharedInfo> infos;
  return infos;
}

// Peers at many addresses make as many entries; past this many, every answer
// kept is dropped and asked for again as needed.
constexpr std::size_t kMostReusableInfos = 64;

}  // namespace

SharedInfo reusable_info(const std::string& provider, const std::string& key,
                         const std::function<InfoPtr()>& query) {
  if (!provider_reuses_info(provider)) return shared(query());
  const std::string full_key = provider + '|' + key;
  {
    std::lock_guard<std::mutex> lock(reusable_mutex());
    auto found = reusable_infos().find(full_key);
    if (found != reusable_infos().end()) return found->second;
  }
  SharedInfo info = shared(query());
  if (!info) return nullptr;
  std::lock_guard<std::mutex> lock(reusable_mutex());
  auto& infos = reusable_infos();
  if (infos.size() >= kMostReusableInfos) infos.clear();
  return infos.emplace(full_key, info).first->second;
}

void forget_reusable_info(const std::string& provider, const std::string& key) {
  std::lock_guard<std::mutex> lock(reusable_mutex());
  reusable_infos().erase(provider + '|' + key);
}

FidPtr<fid_fabric> open_fabric(const fi_info* info) {
  fid_fabric* fabric = nullptr;
  int rc = fabric_open(info->fabric_attr, &fabric);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open the '%s' fabric: %s", info->fabric_attr->prov_name, fabric_error(rc));
    return nullptr;
  }
  return FidPtr<fid_fabric>(fabric);
}

const char* fabric_error(long code) {
  // Every failing fabric call is logged through here.
  note_failure(code);
  return fabric_strerror(static_cast<int>(code < 0 ? -code : code));
}

}  // namespace transport
}  // namespace corvane
