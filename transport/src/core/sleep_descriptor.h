// The descriptor an application in caller mode puts in its own poll or
// epoll loop (Context::event_fd): an epoll set over what the context's
// connections sleep on (their streams and their links' descriptors), with a
// timer for the links that want a pass by a given time. Arming brings the
// set up to date with what each member sleeps on now.
#pragma once

#include <map>
#include <mutex>
#include <vector>

#include "os/unique_fd.h"

namespace corvane {
namespace transport {

class ContextMember;

class SleepDescriptor {
 public:
  // The set's descriptor, made on first use; -1 (logged) when it cannot be.
  int fd();
  // The member sleeps on `fds` (-1 entries are none) from now on.
  void watch(const ContextMember* member, const std::vector<int>& fds);
  // Before the member's descriptors close.
  void forget(const ContextMember* member);
  // The set turns readable after ms (-1: not for the time).
  void wake_after(int ms);

 private:
  void add(int fd);
  void drop(int fd);

  std::mutex mutex_;
  UniqueFd epoll_;
  UniqueFd timer_;
  std::map<int, int> users_;  // descriptor in the set -> members sleeping on it
  std::map<const ContextMember*, std::vector<int>> watched_;
};

}  // namespace transport
}  // namespace corvane
