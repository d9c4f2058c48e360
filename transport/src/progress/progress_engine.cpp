/*
 * Runs a loop on one thread that passes over the due clients under mutex_, then waits with the
 * mutex released for a descriptor, a wake-up or the earliest requested time. What a pass returns
 * decides whether its client goes back on the due list and how long the loop may wait. Other
 * threads hand in wake-ups through a separate list and an eventfd. A client is attached first, and
 * the id it gets serves for its later watch, wake and detach calls.
 */
#include "progress/progress_engine.h"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include "os/cpu_relax.h"
#include "util/log.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {

// An event carries the client's id above an 8-bit tag, so tags must stay below 256: id 5 with tag
// 3 gives 5 * 256 + 3 = 1283. Id 0 stands for the wake descriptor, which is why client ids start
// at 1.
constexpr unsigned kTagBits = 8;
constexpr std::size_t kEventsPerWait = 64;

std::uint64_t event_data(std::uint64_t id, std::uint32_t tag) { return (id << kTagBits) | tag; }

}  // namespace

// If a step fails, no thread is started; attach() sees that and returns 0.
ProgressEngine::ProgressEngine(const Settings& settings)
    : settings_(settings),
      epoll_(::epoll_create1(EPOLL_CLOEXEC)), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!epoll_ || !wake_fd_) {
    CVT_ERROR("progress: cannot create the progress thread's descriptors");
    return;
  }
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.u64 = event_data(0, 0);
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, wake_fd_.get(), &event) != 0) {
    CVT_ERROR("progress: cannot watch the progress thread's wake descriptor");
    return;
  }
  thread_ = std::thread([this] { run(); });
  // Set in time for on_engine_thread(): clients can attach only once the constructor is done, so
  // no client call runs before this.
  thread_id_ = thread_.get_id();
}

ProgressEngine::~ProgressEngine() {
  if (!thread_.joinable()) return;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  // Ends a wait under way, so the join need not sit out its timeout.
  std::uint64_t one = 1;
  if (::write(wake_fd_.get(), &one, sizeof one) < 0) CVT_DEBUG("progress: cannot wake the progress thread");
  thread_.join();
}

std::uint64_t ProgressEngine::attach(Client* client) {
  if (!thread_.joinable()) return 0;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  // The engine's thread already holds mutex_ while it runs a client's calls, and locking it again
  // from there would deadlock. watch() and detach() do the same.
  if (!on_engine_thread()) lock.lock();
  const std::uint64_t id = next_id_++;
  clients_[id].client = client;
  return id;
}

void ProgressEngine::watch(std::uint64_t id, int fd, std::uint32_t tag, std::uint32_t events) {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (!on_engine_thread()) lock.lock();
  watch_locked(id, fd, tag, events);
}

void ProgressEngine::watch_locked(std::uint64_t id, int fd, std::uint32_t tag, std::uint32_t events) {
  auto found = clients_.find(id);
  if (found == clients_.end() || fd < 0) return;
  auto& watched = found->second.watched;
  auto it = std::find_if(watched.begin(), watched.end(), [fd](const auto& w) { return w.first == fd; });
  if (events == 0) {
    if (it == watched.end()) return;
    ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
    watched.erase(it);
    return;
  }
  // Spares the system call when a client asks for the same events on every pass. The tag is not
  // compared, so a new tag alone changes nothing.
  if (it != watched.end() && it->second == events) return;
  epoll_event event{};
  event.events = events;
  event.data.u64 = event_data(id, tag);
  const int op = it == watched.end() ? EPOLL_CTL_ADD : EPOLL_CTL_MOD;
  if (::epoll_ctl(epoll_.get(), op, fd, &event) != 0) {
    CVT_ERROR("progress: cannot watch descriptor %d", fd);
    return;
  }
  // Recorded only after epoll accepted the change, so the list matches what is really watched.
  if (it == watched.end()) {
    watched.emplace_back(fd, events);
  } else {
    it->second = events;
  }
}

// From another thread, the lock waits out the round under way, so no call into the client is still
// running on return. Ids left in due_, woken_ or limits_ are skipped later, when the lookup finds
// no client.
void ProgressEngine::detach(std::uint64_t id) {
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (!on_engine_thread()) lock.lock();
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  for (const auto& watched : found->second.watched) ::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, watched.first, nullptr);
  clients_.erase(found);
}

void ProgressEngine::make_due(std::uint64_t id, Entry& entry) {
  // The flag keeps an id in due_ at most once, however many wake-ups and events name it.
  if (entry.due) return;
  entry.due = true;
  due_.push_back(id);
}

void ProgressEngine::queue_limit(std::uint64_t id, Entry& entry) {
  // Limits move later as the work before them ends: one queued earlier
  // still comes first, and the pass it makes tells the next.
  if (entry.next.limit >= entry.limit_queued) return;
  entry.limit_queued = entry.next.limit;
  limits_.emplace_back(entry.limit_queued, id);
  std::push_heap(limits_.begin(), limits_.end(), std::greater<>());
}

void ProgressEngine::make_limits_due(Clock::time_point now) {
  while (!limits_.empty() && limits_.front().first <= now) {
    std::pop_heap(limits_.begin(), limits_.end(), std::greater<>());
    const Limit limit = limits_.back();
    limits_.pop_back();
    auto found = clients_.find(limit.second);
    // A client that queued an earlier limit leaves its later one in the heap. With 50 queued and
    // then 30, limit_queued is 30; once that has fired, the 50 is ignored unless a pass has queued
    // 50 again.
    if (found == clients_.end() || found->second.limit_queued != limit.first) continue;
    found->second.limit_queued = Clock::time_point::max();
    // Overrides a kAt still in the future, which would make the round skip the pass.
    found->second.next.kind = Client::Next::kSpin;
    make_due(limit.second, found->second);
  }
}

void ProgressEngine::wake(std::uint64_t id, std::uint64_t also) {
  if (on_engine_thread()) {
    // From a pass: mutex_ is held.
    for (std::uint64_t each : {id, also}) wake_locked(each);
    return;
  }
  {
    // Not mutex_, which the thread holds for a whole round of passes.
    const std::lock_guard<std::mutex> lock(woken_mutex_);
    for (std::uint64_t each : {id, also}) {
      // Listed before the eventfd is written, so the thread finds the id once the write has woken
      // it. Repeats do no harm, as make_due() drops them.
      if (each != 0) woken_.push_back(each);
    }
  }
  std::uint64_t one = 1;
  if (::write(wake_fd_.get(), &one, sizeof one) < 0) CVT_DEBUG("progress: cannot wake the progress thread");
}

void ProgressEngine::wake_locked(std::uint64_t id) {
  if (id == 0) return;
  auto found = clients_.find(id);
  if (found == clients_.end()) return;
  found->second.next.kind = Client::Next::kSpin;
  make_due(id, found->second);
}

// ppoll takes nanoseconds, so a nap of 50 microseconds is possible where epoll_wait's milliseconds
// are too coarse.
void ProgressEngine::nap(Clock::duration length, bool quiet) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(length).count();
  const timespec timeout{static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
  // The epoll set is readable when any watched descriptor is, the wake
  // descriptor included; what fired is read by the epoll_wait that follows.
  pollfd ready{quiet ? wake_fd_.get() : epoll_.get(), POLLIN, 0};
  (void)::ppoll(&ready, 1, &timeout, nullptr);
}

void ProgressEngine::run() {
  LogScope scope(settings_);
  std::vector<std::uint64_t> round;
  std::vector<std::uint64_t> woken;
  epoll_event events[kEventsPerWait];
  Clock::time_point next_look{};
  for (;;) {
    bool spin = false;
    bool quiet = false;
    Clock::time_point earliest = Clock::time_point::max();
    Clock::time_point round_began;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) return;
      {
        const std::lock_guard<std::mutex> woken_lock(woken_mutex_);
        woken.swap(woken_);
      }
      for (std::uint64_t id : woken) wake_locked(id);
      woken.clear();
      const Clock::time_point now = Clock::now();
      make_limits_due(now);
      // Clients made due during this round land in the emptied due_ and wait for the next one, so
      // a spinning client cannot keep the round from ending.
      round.swap(due_);
      round_began = now;
      for (std::uint64_t id : round) {
        auto found = clients_.find(id);
        if (found == clients_.end()) continue;
        Entry& entry = found->second;
        entry.due = false;
        // A client whose time has not come is not called, but stays due and still counts towards
        // the earliest time below.
        if (entry.next.kind != Client::Next::kAt || entry.next.at <= now) {
          entry.next = entry.client->engine_pass();
          queue_limit(id, entry);
        }
        // The pass may have ended the client's connection, not the client.
        switch (entry.next.kind) {
          case Client::Next::kSpin:
            spin = true;
            make_due(id, entry);
            break;
          case Client::Next::kAt:
            earliest = std::min(earliest, entry.next.at);
            // One quiet client makes the nap quiet for all, as the epoll set cannot be polled
            // without its descriptors. The others' events then wait for the nap to end, less than
            // a millisecond.
            quiet = quiet || entry.next.quiet;
            make_due(id, entry);
            break;
          case Client::Next::kSleep:
            break;
        }
      }
      round.clear();
      if (!limits_.empty()) earliest = std::min(earliest, limits_.front().first);
    }
    int timeout_ms = kIdleWaitMs;
    if (spin) {
      // While spinning, epoll is asked only once per kSpinLookInterval, as each look is a system
      // call. Wake-ups are not held back by this, since every round takes woken_ directly.
      if (round_began < next_look) {
        cpu_relax();
        continue;
      }
      next_look = round_began + kSpinLookInterval;
      timeout_ms = 0;
    } else if (earliest != Clock::time_point::max()) {
      const auto left = earliest - Clock::now();
      if (left < std::chrono::milliseconds(1)) {
        // epoll counts in milliseconds: a shorter wait is slept out, unless
        // a wake-up or a descriptor that is not left to callers comes first.
        if (left > Clock::duration::zero()) nap(left, quiet);
        timeout_ms = 0;
      } else {
        // Rounded up, as 2.3 ms cut to 2 would end the wait before the client's time; it becomes
        // 3.
        timeout_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(left).count());
      }
    }
    const int ready = ::epoll_wait(epoll_.get(), events, kEventsPerWait, timeout_ms);
    if (ready <= 0) {
      if (spin) std::this_thread::yield();
      continue;
    }
    // The wait ran without mutex_, so a client may have been detached since its event was
    // reported. Ids are not reused, so the lookup below cannot hit a newer client.
    std::lock_guard<std::mutex> lock(mutex_);
    for (int i = 0; i < ready; ++i) {
      const std::uint64_t id = events[i].data.u64 >> kTagBits;
      const auto tag = static_cast<std::uint32_t>(events[i].data.u64 & ((1u << kTagBits) - 1));
      if (id == 0) {
        std::uint64_t count = 0;
        // Reads until the non-blocking descriptor is empty; left readable, it would end every
        // later wait at once.
        while (::read(wake_fd_.get(), &count, sizeof count) > 0) {
        }
        continue;
      }
      auto found = clients_.find(id);
      if (found == clients_.end()) continue;
      found->second.client->engine_event(tag, events[i].events);
      // The event itself only informs the client; the pass follows in the next round, even if the
      // client had asked for a later time.
      found->second.next.kind = Client::Next::kSpin;
      make_due(id, found->second);
    }
  }
}

}  // namespace transport
}  // namespace corvane
