#include "link/fabric/segment_lock.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>

#include "os/cpu_relax.h"
#include "os/unique_fd.h"

namespace corvane {
namespace transport {
namespace {

// Where the provider keeps what is used here in a segment's header: a
// version byte, the owner's pid, and the lock after a pointer-aligned field.
// The same in every segment version listed below.
constexpr std::size_t kVersionOffset = 0;
constexpr std::size_t kPidOffset = 4;
constexpr std::size_t kLockOffset = 24;
constexpr std::uint8_t kOldestKnownVersion = 2;
constexpr std::uint8_t kNewestKnownVersion = 5;
constexpr std::size_t kHeadBytes = 4096;

static_assert(sizeof(pthread_spinlock_t) == sizeof(int), "a spin lock is one word");

// The lock's word when free and when taken, as this C library writes them
// (x86-64 glibc counts down from 1, others take 0 to 1). Trying and letting
// go are done on the word here, as the library does them, rather than through
// its calls: a thread here lets go of a lock that a process took.
struct SpinWords {
  int free;
  int taken;
};

const SpinWords& spin_words() {
  static const SpinWords words = [] {
    pthread_spinlock_t probe;
    pthread_spin_init(&probe, PTHREAD_PROCESS_SHARED);
    SpinWords found{};
    found.free = probe;
    pthread_spin_lock(&probe);
    found.taken = probe;
    pthread_spin_unlock(&probe);
    pthread_spin_destroy(&probe);
    return found;
  }();
  return words;
}

int* word_in(void* head) { return reinterpret_cast<int*>(static_cast<std::uint8_t*>(head) + kLockOffset); }

bool try_take_word(int* word) {
  int expected = spin_words().free;
  return __atomic_compare_exchange_n(word, &expected, spin_words().taken, false, __ATOMIC_ACQUIRE, __ATOMIC_RELAXED);
}

void release_word(int* word) { __atomic_store_n(word, spin_words().free, __ATOMIC_RELEASE); }

}  // namespace

void SegmentLock::Unmap::operator()(void* head) const { ::munmap(head, kHeadBytes); }

SegmentLock SegmentLock::open(const std::string& path, pid_t owner) {
  SegmentLock lock;
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
  struct stat status {};
  // A page past the file's end cannot be read: the segment must be sized.
  if (!fd || owner <= 0 || ::fstat(fd.get(), &status) != 0 || status.st_size < static_cast<off_t>(kHeadBytes)) {
    return lock;
  }
  void* head = ::mmap(nullptr, kHeadBytes, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (head == MAP_FAILED) return lock;
  std::unique_ptr<void, Unmap> mapped(head);
  const auto* bytes = static_cast<const std::uint8_t*>(head);
  std::int32_t pid = 0;
  std::memcpy(&pid, bytes + kPidOffset, sizeof pid);
  const std::uint8_t version = bytes[kVersionOffset];
  if (version < kOldestKnownVersion || version > kNewestKnownVersion || pid != owner) return lock;
  lock.head_ = std::move(mapped);
  lock.owner_ = owner;
  return lock;
}

bool SegmentLock::held(unsigned tries) {
  if (!head_) return false;
  // Loads only: seeing the lock free is all that is asked, and a load
  // leaves the line shared, at no cost to the holder.
  const int* word = word_in(head_.get());
  const int free = spin_words().free;
  for (unsigned i = 0; i < tries; ++i) {
    if (__atomic_load_n(word, __ATOMIC_RELAXED) == free) return false;
    cpu_relax();
  }
  return true;
}

bool SegmentLock::try_take() { return head_ && try_take_word(word_in(head_.get())); }

void SegmentLock::release() {
  if (head_) release_word(word_in(head_.get()));
}

bool process_ended(pid_t pid) {
  if (pid <= 0) return false;
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie still answers kill(); its state, after the command name in
  // parentheses, tells.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return ::kill(pid, 0) != 0 && errno == ESRCH;
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state == 'Z' || state == 'X';
}

}  // namespace transport
}  // namespace corvane
