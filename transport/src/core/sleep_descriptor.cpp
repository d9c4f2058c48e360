/*
 * Keeps one epoll set in step with what several members sleep on. watch() runs a member's new and
 * previous lists through add() and drop(), which count users per descriptor, so one shared by two
 * members leaves the set only with the second. Until fd() has made the set, watch() and
 * wake_after() do nothing.
 */
#include "core/sleep_descriptor.h"

#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "util/log.h"

namespace corvane {
namespace transport {

int SleepDescriptor::fd() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (epoll_) return epoll_.get();
  UniqueFd epoll(::epoll_create1(EPOLL_CLOEXEC));
  UniqueFd timer(::timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK));
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = timer.get();
  if (!epoll || !timer || ::epoll_ctl(epoll.get(), EPOLL_CTL_ADD, timer.get(), &event) != 0) {
    CVT_ERROR("event_fd: cannot make the context's descriptor: %s", std::strerror(errno));
    return -1;
  }
  // Kept only once both work together, so a failed call leaves nothing behind and the next one
  // tries afresh.
  epoll_ = std::move(epoll);
  timer_ = std::move(timer);
  return epoll_.get();
}

void SleepDescriptor::add(int fd) {
  if (users_[fd]++ > 0) return;
  epoll_event event{};
  event.events = EPOLLIN;
  event.data.fd = fd;
  if (::epoll_ctl(epoll_.get(), EPOLL_CTL_ADD, fd, &event) != 0 && errno != EEXIST) {
    CVT_ERROR("arm: cannot watch a connection's descriptor: %s", std::strerror(errno));
  }
}

void SleepDescriptor::drop(int fd) {
  auto found = users_.find(fd);
  if (found == users_.end() || --found->second > 0) return;
  users_.erase(found);
  // A descriptor already closed has left the set by itself.
  (void)::epoll_ctl(epoll_.get(), EPOLL_CTL_DEL, fd, nullptr);
}

void SleepDescriptor::watch(const ContextMember* member, const std::vector<int>& fds) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!epoll_) return;
  std::vector<int> now;
  for (int fd : fds) {
    if (fd >= 0 && std::find(now.begin(), now.end(), fd) == now.end()) now.push_back(fd);
  }
  std::vector<int>& before = watched_[member];
  if (before == now) return;
  // New ones first: going from {5, 7} to {5, 9}, descriptor 5 counts 1, 2, 1 and never leaves the
  // set.
  for (int fd : now) add(fd);
  for (int fd : before) drop(fd);
  before = std::move(now);
}

void SleepDescriptor::forget(const ContextMember* member) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = watched_.find(member);
  if (found == watched_.end()) return;
  for (int fd : found->second) drop(fd);
  watched_.erase(found);
}

void SleepDescriptor::wake_after(int ms) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!timer_) return;
  // A timer that fired stays readable until read.
  std::uint64_t expirations = 0;
  // The timer is non-blocking, so a read that finds nothing fails and ends the loop.
  while (::read(timer_.get(), &expirations, sizeof expirations) > 0) {
  }
  itimerspec spec{};
  if (ms >= 0) {
    // Zero would disarm it: a pass due now is a nanosecond away.
    spec.it_value.tv_sec = ms / 1000;
    // 2500 ms becomes 2 s and 500000000 ns; a negative ms leaves the spec zero, which disarms the
    // timer.
    spec.it_value.tv_nsec = ms == 0 ? 1 : static_cast<long>(ms % 1000) * 1000000;
  }
  (void)::timerfd_settime(timer_.get(), 0, &spec, nullptr);
}

}  // namespace transport
}  // namespace corvane
