/*
 * Judges how near a peer is. process_identity() builds a text from the boot id, namespaces,
 * effective user and pid once, and place_of() compares a peer's text with it, first whole and then
 * without the pid. is_loopback_stream() goes by a socket's two addresses instead.
 */
#include "control/host_identity.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <iterator>
#include <string>

#include "control/wire.h"

namespace corvane {
namespace transport {
namespace {

// Opened close-on-exec: a child exec'd meanwhile inherits nothing of ours.
std::string first_line(const char* path) {
  std::FILE* in = std::fopen(path, "re");
  if (in == nullptr) return {};
  char line[256] = {};
  const bool read = std::fgets(line, sizeof line, in) != nullptr;
  std::fclose(in);
  if (!read) return {};
  std::string text(line);
  if (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string link_target(const char* path) {
  // readlink() adds no terminating null, so the string is built from the returned length.
  char target[128];
  ssize_t length = ::readlink(path, target, sizeof target);
  return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : std::string();
}

// The pid comes last in the text, so place_of() can cut it off at this tag.
constexpr const char* kPidTag = " pid:";

std::vector<std::uint8_t> read_identity() {
  std::string boot = first_line("/proc/sys/kernel/random/boot_id");
  std::string pid_ns = link_target("/proc/self/ns/pid");
  std::string mount_ns = link_target("/proc/self/ns/mnt");
  std::string ipc_ns = link_target("/proc/self/ns/ipc");
  // One missing part voids the whole identity, and place_of() takes an empty one as kElsewhere
  // instead of comparing less.
  if (boot.empty() || pid_ns.empty() || mount_ns.empty() || ipc_ns.empty()) return {};
  std::string text = boot + ' ' + pid_ns + ' ' + mount_ns + ' ' + ipc_ns + " uid:" + std::to_string(::geteuid()) +
                     kPidTag + std::to_string(::getpid());
  if (text.size() > wire::kMaxHostIdentity) return {};
  return std::vector<std::uint8_t>(text.begin(), text.end());
}

bool is_loopback(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
    return (ntohl(v4.sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address).sin6_addr;
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

}  // namespace

const std::vector<std::uint8_t>& process_identity() {
  static const std::vector<std::uint8_t> identity = read_identity();
  return identity;
}

PeerPlace place_of(const std::vector<std::uint8_t>& identity) {
  const std::vector<std::uint8_t>& own = process_identity();
  if (own.empty() || identity.empty()) return PeerPlace::kElsewhere;
  if (identity == own) return PeerPlace::kThisProcess;
  const std::string own_text(own.begin(), own.end());
  const std::string text(identity.begin(), identity.end());
  const std::size_t own_tag = own_text.rfind(kPidTag);
  const std::size_t tag = text.rfind(kPidTag);
  // Texts ending "uid:1000 pid:41" and "uid:1000 pid:57" match up to the tag if the rest agrees,
  // which gives kThisHost. With "uid:0" the tag sits three places earlier, so the answer is
  // kElsewhere without a comparison.
  if (own_tag == std::string::npos || tag != own_tag) return PeerPlace::kElsewhere;
  return text.compare(0, tag, own_text, 0, own_tag) == 0 ? PeerPlace::kThisHost : PeerPlace::kElsewhere;
}

bool is_loopback_stream(int fd) {
  sockaddr_storage local{};
  sockaddr_storage peer{};
  socklen_t local_length = sizeof local;
  socklen_t peer_length = sizeof peer;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0) return false;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) return false;
  return is_loopback(local) && is_loopback(peer);
}

}  // namespace transport
}  // namespace corvane
