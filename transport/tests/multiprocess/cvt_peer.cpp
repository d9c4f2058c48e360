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
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>

#include "support/loopback_pair.h"
#include "support/peer_protocol.h"
#include "support/process_status.h"
#include "support/seeded_bytes.h"
#include "support/test_buffer.h"
#include "support/unique_fd.h"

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

// The region's memory: a TestBuffer, or a mapping of one of the kinds a
// caller may register besides.
class PeerMemory {
 public:
  PeerMemory(std::size_t size, const std::string& kind) : size_(size) {
    if (kind.empty() || kind == "gpu") {
      buffer_ = std::make_unique<TestBuffer>(size, kind == "gpu");
      return;
    }
    if (kind == "shared") {
      shared_ = corvane::transport::SharedBuffer::allocate(size);
      if (shared_) mapping_ = static_cast<std::uint8_t*>(shared_->data());
      return;
    }
    cvt_test::UniqueFd file;
    unmappable_ = kind == "anonymous";
    if (kind == "sharedfile") {
      file = cvt_test::UniqueFd(::memfd_create("cvt_peer", MFD_CLOEXEC));
      if (!file || ::ftruncate(file.get(), static_cast<off_t>(size)) != 0) return;
    }
    // The mapping keeps the file; the descriptor goes when this returns.
    void* data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, file ? MAP_SHARED : MAP_PRIVATE | MAP_ANONYMOUS,
                        file.get(), 0);
    if (data != MAP_FAILED) mapping_ = static_cast<std::uint8_t*>(data);
    read_only_ = kind == "readonly";
  }
  ~PeerMemory() {
    if (mapping_ != nullptr && !shared_) ::munmap(mapping_, size_);
  }
  PeerMemory(const PeerMemory&) = delete;
  PeerMemory& operator=(const PeerMemory&) = delete;

  bool ok() const { return buffer_ ? buffer_->ok() : mapping_ != nullptr; }
  void* data() const { return buffer_ ? buffer_->data() : mapping_; }
  // Read-only memory takes its bytes once, before it turns read-only.
  bool store(const std::vector<std::uint8_t>& bytes) {
    if (buffer_) {
      buffer_->store(bytes);
      return true;
    }
    std::memcpy(mapping_, bytes.data(), bytes.size());
    return !read_only_ || ::mprotect(mapping_, size_, PROT_READ) == 0;
  }
  // Takes the memory away under the registration, as a careless application
  // might; false for memory that is not a mapping of its own.
  bool unmap() {
    if (!unmappable_ || mapping_ == nullptr) return false;
    ::munmap(mapping_, size_);
    mapping_ = nullptr;
    return true;
  }
  std::size_t size() const { return size_; }
  std::vector<std::uint8_t> contents() const { return contents(0, size_); }
  std::vector<std::uint8_t> contents(std::size_t offset, std::size_t length) const {
    if (buffer_) return buffer_->contents(offset, length);
    return std::vector<std::uint8_t>(mapping_ + offset, mapping_ + offset + length);
  }
  void clear() {
    if (buffer_) {
      buffer_->store(std::vector<std::uint8_t>(size_, 0));
    } else {
      std::memset(mapping_, 0, size_);
    }
  }

 private:
  std::size_t size_;
  std::unique_ptr<TestBuffer> buffer_;
  std::uint8_t* mapping_ = nullptr;
  bool read_only_ = false;
  bool unmappable_ = false;
  std::unique_ptr<corvane::transport::SharedBuffer> shared_;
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
    if (out.kind != "gpu" && out.kind != "readonly" && out.kind != "sharedfile" && out.kind != "anonymous" &&
        out.kind != "shared") {
      return false;
    }
  }
  return out.role == "serve" || out.role == "connect" || (out.role == "check" && out.kind.empty());
}

// Registers the memory anew each round, publishes it, and deregisters it a
// moment later while the driver writes to it; after each deregistration the
// memory is cleared and must stay clear. Answers 1 when it did, 0 otherwise.
// Returns -1 to go on obeying commands, or the exit status.
int churn(Connection& connection, PeerMemory& memory, std::size_t size) {
  std::uint32_t rounds = 0;
  if (connection.recv_all(&rounds, sizeof rounds) != 0) return cvt_multiprocess::kExitStreamEnded;
  std::mt19937 random(rounds);
  std::uniform_int_distribution<int> pause_us(0, 400);
  std::uint8_t stayed_clear = 1;
  for (std::uint32_t round = 0; round < rounds; ++round) {
    MemoryRegion* region = connection.register_region(memory.data(), size);
    if (region == nullptr) return cvt_multiprocess::kExitSetUp;
    Descriptor descriptor{reinterpret_cast<std::uintptr_t>(memory.data()), connection.get_remote_key(region), 0};
    if (connection.send_all(&descriptor, sizeof descriptor) != 0) return cvt_multiprocess::kExitStreamEnded;
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us(random)));
    connection.deregister_region(region);
    memory.clear();
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    const std::vector<std::uint8_t> now = memory.contents();
    if (std::any_of(now.begin(), now.end(), [](std::uint8_t b) { return b != 0; })) stayed_clear = 0;
  }
  return connection.send_all(&stayed_clear, 1) == 0 ? -1 : cvt_multiprocess::kExitStreamEnded;
}

// Writes the whole region into the driver's range, answers the status,
// calls nothing of the library for the order's idle time, then writes again
// and answers that status too. Returns -1 to go on obeying commands, or the
// exit status.
int write_twice(Connection& connection, PeerMemory& memory, MemoryRegion* region, std::size_t size) {
  cvt_multiprocess::WriteOrder order{};
  if (connection.recv_all(&order, sizeof order) != 0) return cvt_multiprocess::kExitStreamEnded;
  std::int32_t status = connection.write(memory.data(), size, region, order.target.addr, order.target.rkey);
  if (connection.send_all(&status, sizeof status) != 0) return cvt_multiprocess::kExitStreamEnded;
  std::this_thread::sleep_for(std::chrono::milliseconds(order.idle_ms));
  status = connection.write(memory.data(), size, region, order.target.addr, order.target.rkey);
  return connection.send_all(&status, sizeof status) == 0 ? -1 : cvt_multiprocess::kExitStreamEnded;
}

// Answers one byte, then writes the whole region into the driver's range
// over and over until a write fails; then exits with kExitCheckFailed.
int write_on(Connection& connection, PeerMemory& memory, MemoryRegion* region, std::size_t size) {
  Descriptor target{};
  if (connection.recv_all(&target, sizeof target) != 0) return cvt_multiprocess::kExitStreamEnded;
  const std::uint8_t started = 1;
  if (connection.send_all(&started, 1) != 0) return cvt_multiprocess::kExitStreamEnded;
  while (connection.write(memory.data(), size, region, target.addr, target.rkey) == 0) {
  }
  return cvt_multiprocess::kExitCheckFailed;
}

// Takes the count notifications that follow, each naming the blocks its post
// wrote into the region, and checks those blocks the moment it arrives;
// answers with a NoteReport. Returns -1 to go on obeying commands, or the
// exit status.
int check_notes(Connection& connection, PeerMemory& memory) {
  std::uint32_t count = 0;
  if (connection.recv_all(&count, sizeof count) != 0) return cvt_multiprocess::kExitStreamEnded;
  constexpr std::uint32_t kWaitMs = 20000;
  cvt_multiprocess::NoteReport report{};
  std::vector<std::uint8_t> note(corvane::transport::kMaxNotificationBytes);
  for (std::uint32_t expected = 0; expected < count; ++expected) {
    std::uint32_t size = 0;
    if (connection.wait_notification(note.data(), static_cast<std::uint32_t>(note.size()), &size, kWaitMs) != 0) break;
    ++report.received;
    cvt_multiprocess::NoteHeader header{};
    if (size < sizeof header) {
      ++report.misordered;
      continue;
    }
    std::memcpy(&header, note.data(), sizeof header);
    if (header.number != expected || size != sizeof header + header.blocks * sizeof(cvt_multiprocess::NotedBlock)) {
      ++report.misordered;
      continue;
    }
    // Only the blocks it names: later posts may be writing the others.
    for (std::uint32_t i = 0; i < header.blocks; ++i) {
      cvt_multiprocess::NotedBlock block{};
      std::memcpy(&block, note.data() + sizeof header + i * sizeof block, sizeof block);
      if (block.offset + block.length > memory.size() ||
          memory.contents(block.offset, block.length) != cvt_test::seeded_bytes(block.length, block.seed)) {
        ++report.early;
        break;
      }
    }
  }
  return connection.send_all(&report, sizeof report) == 0 ? -1 : cvt_multiprocess::kExitStreamEnded;
}

// Answers one byte, then does nothing but drive the connection's progress
// for the milliseconds that follow the command, then answers another byte.
// Returns -1 to go on obeying commands, or the exit status.
int drive_progress(Connection& connection) {
  std::uint32_t ms = 0;
  if (connection.recv_all(&ms, sizeof ms) != 0) return cvt_multiprocess::kExitStreamEnded;
  const std::uint8_t mark = 1;
  if (connection.send_all(&mark, 1) != 0) return cvt_multiprocess::kExitStreamEnded;
  const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < until) connection.progress();
  return connection.send_all(&mark, 1) == 0 ? -1 : cvt_multiprocess::kExitStreamEnded;
}

int obey_commands(Connection& connection, PeerMemory& buffer, MemoryRegion* region, std::size_t size) {
  for (;;) {
    std::uint8_t command = 0;
    if (connection.recv_all(&command, 1) != 0) return cvt_multiprocess::kExitStreamEnded;
    switch (command) {
      case cvt_multiprocess::kReport: {
        std::vector<std::uint8_t> bytes = buffer.contents();
        if (connection.send_all(bytes.data(), bytes.size()) != 0) return cvt_multiprocess::kExitStreamEnded;
        break;
      }
      case cvt_multiprocess::kDeregister: {
        connection.deregister_region(region);
        std::uint8_t done = 1;
        if (connection.send_all(&done, 1) != 0) return cvt_multiprocess::kExitStreamEnded;
        break;
      }
      case cvt_multiprocess::kChurn:
        if (int exit = churn(connection, buffer, size); exit >= 0) return exit;
        break;
      case cvt_multiprocess::kUnmap: {
        std::uint8_t done = buffer.unmap() ? 1 : 0;
        if (connection.send_all(&done, 1) != 0) return cvt_multiprocess::kExitStreamEnded;
        break;
      }
      case cvt_multiprocess::kWriteTwice:
        if (int exit = write_twice(connection, buffer, region, size); exit >= 0) return exit;
        break;
      case cvt_multiprocess::kWriteOn:
        return write_on(connection, buffer, region, size);
      case cvt_multiprocess::kNextNote: {
        std::vector<std::uint8_t> note(corvane::transport::kMaxNotificationBytes);
        std::uint32_t note_size = 0;
        if (connection.wait_notification(note.data(), static_cast<std::uint32_t>(note.size()), &note_size, 20000) != 0) {
          note_size = UINT32_MAX;
        }
        if (connection.send_all(&note_size, sizeof note_size) != 0 ||
            (note_size != UINT32_MAX && note_size > 0 && connection.send_all(note.data(), note_size) != 0)) {
          return cvt_multiprocess::kExitStreamEnded;
        }
        break;
      }
      case cvt_multiprocess::kCheckNotes:
        if (int exit = check_notes(connection, buffer); exit >= 0) return exit;
        break;
      case cvt_multiprocess::kDriveProgress:
        if (int exit = drive_progress(connection); exit >= 0) return exit;
        break;
      case cvt_multiprocess::kQuit:
        return cvt_multiprocess::kExitQuit;
      case cvt_multiprocess::kStall:
        // Whatever the driver sends now backs up in the socket buffers.
        for (;;) pause();
      default:
        std::fprintf(stderr, "cvt_peer: unknown command %u\n", command);
        return cvt_multiprocess::kExitUsage;
    }
  }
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
  PeerMemory buffer(arguments.size, arguments.kind);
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
  MemoryRegion* region = connection->register_region(buffer.data(), arguments.size);
  if (region == nullptr) return cvt_multiprocess::kExitSetUp;
  Descriptor descriptor{reinterpret_cast<std::uintptr_t>(buffer.data()), connection->get_remote_key(region), 0};
  if (connection->send_all(&descriptor, sizeof descriptor) != 0) return cvt_multiprocess::kExitSetUp;
  return obey_commands(*connection, buffer, region, arguments.size);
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
