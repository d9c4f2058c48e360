// The far end of a connection, in a process of its own.
//
//   cvt_peer serve   HOST PORT SIZE SEED [gpu|readonly|sharedfile|anonymous|shared]
//   cvt_peer connect HOST PORT SIZE SEED [gpu|readonly|sharedfile|anonymous|shared]
//       Owns a region of SIZE bytes holding cvt_test::seeded_bytes(SIZE,
//       SEED): heap memory, GPU memory, a read-only mapping, a shared
//       mapping of a file, a private anonymous mapping (which kUnmap
//       unmaps) or a SharedBuffer of the library's. "serve" listens on HOST:PORT (port 0: a free
//       one), prints "port N" once listening and accepts one peer; "connect"
//       connects to HOST:PORT. Either way the connection is upgraded, the
//       region published with a Descriptor, and then commands are obeyed until
//       kQuit or until the stream ends.
//
//       With CVT_PEER_ADDRESS_SPACE_MB=N in its environment, the peer caps
//       its address space (RLIMIT_AS) at what it maps plus N MiB once it
//       listens or before it connects. With CVT_PEER_REFUSE_CROSS_MEMORY=1
//       it starts under a seccomp filter that fails process_vm_readv and
//       process_vm_writev with EPERM, as some containers' profiles do.
//
//   cvt_peer check HOST PORT SIZE SEED
//       Drives a serving peer: reads its region and compares it with SEED's
//       bytes, writes other bytes over it and has them reported back, quits.
//       Prints "checked N bytes", or what went wrong.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "support/loopback_pair.h"
#include "support/peer_commands.h"
#include "support/peer_memory.h"
#include "support/peer_protocol.h"
#include "support/process_status.h"
#include "support/seeded_bytes.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::MemoryRegion;
using cvt_multiprocess::Descriptor;
using cvt_test::TestBuffer;

struct Arguments {
  std::string role;
  std::string host;
  std::uint16_t port = 0;
  std::uint64_t size = 0;
  std::uint64_t seed = 0;
  std::string kind;  // empty: heap memory
};

bool parse_number(const char* text, std::uint64_t max, std::uint64_t& out) {
  char* end = nullptr;
  errno = 0;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || text[0] == '-' || value > max) return false;
  out = value;
  return true;
}

bool parse(int argc, char** argv, Arguments& out) {
  if (argc < 6 || argc > 7) return false;
  out.role = argv[1];
  out.host = argv[2];
  std::uint64_t port = 0;
  if (!parse_number(argv[3], UINT16_MAX, port) || !parse_number(argv[4], UINT64_MAX, out.size) ||
      !parse_number(argv[5], UINT64_MAX, out.seed) || out.size == 0) {
    return false;
  }
  out.port = static_cast<std::uint16_t>(port);
  if (argc == 7) {
    out.kind = argv[6];
    if (out.kind.empty() || !cvt_multiprocess::known_memory_kind(out.kind)) return false;
  }
  return out.role == "serve" || out.role == "connect" || (out.role == "check" && out.kind.empty());
}

// Caps RLIMIT_AS at this process's mapped size plus CVT_PEER_ADDRESS_SPACE_MB
// MiB, when that is set; false if it is set and cannot be applied.
bool cap_address_space() {
  const char* headroom = std::getenv("CVT_PEER_ADDRESS_SPACE_MB");
  if (headroom == nullptr) return true;
  std::uint64_t mib = 0;
  if (!parse_number(headroom, UINT32_MAX, mib)) return false;
  const std::int64_t vm_kib = cvt_test::status_kib("VmSize");
  if (vm_kib <= 0) return false;
  rlimit limit{};
  if (::getrlimit(RLIMIT_AS, &limit) != 0) return false;
  limit.rlim_cur = static_cast<rlim_t>(vm_kib) * 1024 + mib * 1024 * 1024;
  return ::setrlimit(RLIMIT_AS, &limit) == 0;
}

// Fails the cross-memory-attach calls with EPERM from here on, in this
// process and what it starts.
bool refuse_cross_memory() {
#if defined(__x86_64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
  constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
  return false;
#endif
  sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 2, 0),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_writev, 1, 0),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA)),
  };
  sock_fprog program{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  return ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) == 0;
}

int own_region(const Arguments& arguments) {
  // The buffer outlives the connection, whose regions cover it.
  cvt_multiprocess::PeerMemory buffer(arguments.size, arguments.kind);
  if (!buffer.ok() || !buffer.store(cvt_test::seeded_bytes(arguments.size, arguments.seed))) {
    return cvt_multiprocess::kExitSetUp;
  }
  std::unique_ptr<Connection> connection;
  if (arguments.role == "serve") {
    std::unique_ptr<Connection> listener = Connection::listen(arguments.host, arguments.port, 1);
    if (!listener) return cvt_multiprocess::kExitSetUp;
    std::printf("port %u\n", listener->local_port());
    std::fflush(stdout);
    if (!cap_address_space()) return cvt_multiprocess::kExitUsage;
    connection = cvt_test::serve_one(*listener);
  } else {
    if (!cap_address_space()) return cvt_multiprocess::kExitUsage;
    connection = cvt_test::connect_client(arguments.host, arguments.port);
  }
  if (!connection) return cvt_multiprocess::kExitSetUp;
  // Nothing tells a process to end its lingering: it is killed.
  static const std::atomic<bool> never{false};
  return cvt_multiprocess::publish_and_obey(*connection, buffer, never);
}

int check_failed(const char* what, std::int32_t status) {
  std::printf("%s failed with status %" PRId32 "\n", what, status);
  return cvt_multiprocess::kExitCheckFailed;
}

int check(const Arguments& arguments) {
  const std::size_t size = arguments.size;
  TestBuffer local(size, false);
  if (!local.ok()) return cvt_multiprocess::kExitSetUp;
  std::unique_ptr<Connection> connection = cvt_test::connect_client(arguments.host, arguments.port);
  if (!connection) return cvt_multiprocess::kExitSetUp;
  Descriptor remote{};
  MemoryRegion* region = connection->register_region(local.data(), size);
  if (region == nullptr || connection->recv_all(&remote, sizeof remote) != 0) return cvt_multiprocess::kExitSetUp;

  if (std::int32_t status = connection->read(local.data(), size, region, remote.addr, remote.rkey)) {
    return check_failed("read", status);
  }
  if (local.contents() != cvt_test::seeded_bytes(size, arguments.seed)) {
    std::printf("read delivered bytes other than the peer's\n");
    return cvt_multiprocess::kExitCheckFailed;
  }
  const std::vector<std::uint8_t> fresh = cvt_test::seeded_bytes(size, arguments.seed + 1);
  local.store(fresh);
  if (std::int32_t status = connection->write(local.data(), size, region, remote.addr, remote.rkey)) {
    return check_failed("write", status);
  }
  std::vector<std::uint8_t> reported;
  if (std::int32_t status = cvt_multiprocess::request_report(*connection, size, reported)) {
    return check_failed("report", status);
  }
  if (reported != fresh) {
    std::printf("the peer's region does not hold the written bytes\n");
    return cvt_multiprocess::kExitCheckFailed;
  }
  if (std::int32_t status = cvt_multiprocess::request_quit(*connection)) return check_failed("quit", status);
  std::printf("checked %zu bytes\n", size);
  return cvt_multiprocess::kExitQuit;
}

}  // namespace

int main(int argc, char** argv) {
  // A peer whose driver died would otherwise sit out its own time limits.
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  const char* refuse = std::getenv("CVT_PEER_REFUSE_CROSS_MEMORY");
  if (refuse != nullptr && std::strcmp(refuse, "1") == 0 && !refuse_cross_memory()) {
    std::fprintf(stderr, "cvt_peer: cannot install the seccomp filter: %s\n", std::strerror(errno));
    return cvt_multiprocess::kExitUsage;
  }
  Arguments arguments;
  if (!parse(argc, argv, arguments)) {
    std::fprintf(stderr,
                 "usage: cvt_peer serve|connect HOST PORT SIZE SEED [gpu|readonly|sharedfile|anonymous|shared]\n"
                 "       cvt_peer check HOST PORT SIZE SEED\n");
    return cvt_multiprocess::kExitUsage;
  }
  return arguments.role == "check" ? check(arguments) : own_region(arguments);
}
