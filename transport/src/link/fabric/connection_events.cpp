#include "link/fabric/connection_events.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "util/log.h"
#include "os/socket_io.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {
namespace {

struct RawEvent {
  alignas(fi_eq_cm_entry) std::uint8_t bytes[sizeof(fi_eq_cm_entry) + kConnectionDataBytes];
  fi_eq_cm_entry* entry() { return reinterpret_cast<fi_eq_cm_entry*>(bytes); }
};

bool presents(const std::vector<std::uint8_t>& data, const Nonce& nonce) {
  if (data.size() < nonce.size()) return false;
  // Constant-time compare: how much of a guess matched must not show.
  std::uint8_t diff = 0;
  for (std::size_t i = 0; i < nonce.size(); ++i) diff = static_cast<std::uint8_t>(diff | (data[i] ^ nonce[i]));
  return diff == 0;
}

}  // namespace

std::unique_ptr<ConnectionEvents> ConnectionEvents::open(fid_fabric* fabric) {
  fi_eq_attr attr{};
  // Every endpoint's set-up and end pass through here.
  attr.size = 1024;
  attr.wait_obj = FI_WAIT_FD;
  fid_eq* eq = nullptr;
  int rc = fi_eq_open(fabric, &attr, &eq, nullptr);
  if (rc != 0) {
    CVT_ERROR("fabric: cannot open event queue: %s", fabric_error(rc));
    return nullptr;
  }
  std::unique_ptr<ConnectionEvents> events(new ConnectionEvents());
  events->fabric_ = fabric;
  events->eq_.reset(eq);
  events->handed_out_ = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (fi_control(&eq->fid, FI_GETWAIT, &events->wait_fd_) != 0) events->wait_fd_ = -1;
  return events;
}

ConnectionEvents::~ConnectionEvents() = default;

void ConnectionEvents::expect(const void* owner, const fid* object) {
  // The object may sit where a closed one did, whose event another thread
  // has just read and not yet handed out: that one is handed out (and
  // dropped) first, so it cannot reach the new owner. A closed endpoint's
  // events still queued are taken out of the queue as it closes.
  drain();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    owners_[owner].objects.push_back(object);
  }
  std::lock_guard<std::mutex> lock(objects_mutex_);
  objects_[object] = owner;
}

void ConnectionEvents::forget_object(const fid* object) { forget_object(object, nullptr); }

void ConnectionEvents::forget_object(const fid* object, const void* owner) {
  std::lock_guard<std::mutex> lock(objects_mutex_);
  const auto found = objects_.find(object);
  // owner: only while it is still this owner's (a closed object's address
  // may be another's by now).
  if (found != objects_.end() && (owner == nullptr || found->second == owner)) objects_.erase(found);
}

ConnectionEvent ConnectionEvents::next(const void* owner, int stream_fd, const Deadline& deadline) {
  for (;;) {
    drain();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      auto& mailbox = owners_[owner].mailbox;
      if (!mailbox.empty()) {
        ConnectionEvent event = std::move(mailbox.front());
        mailbox.pop_front();
        return event;
      }
    }
    ConnectionEvent failed;
    if (peer_closed(stream_fd) && !drained_into(owner)) {
      CVT_ERROR("fabric: the peer closed the set-up stream before the fabric connection was made");
      failed.type = -FI_ECONNABORTED;
      return failed;
    }
    if (deadline.expired()) {
      failed.type = -FI_ETIMEDOUT;
      return failed;
    }
    const int slice = std::min(deadline.poll_ms(), kReadSliceMs);
    std::unique_lock<std::mutex> lock(mutex_);
    if (!watching_) {
      // This waiter watches the queue for everyone.
      watching_ = true;
      lock.unlock();
      sleep_for_news(stream_fd, slice);
      lock.lock();
      watching_ = false;
      arrived_.notify_all();
    } else {
      arrived_.wait_for(lock, std::chrono::milliseconds(slice),
                        [&] { return !owners_[owner].mailbox.empty() || !watching_; });
    }
  }
}

void ConnectionEvents::sleep_for_news(int stream_fd, int timeout_ms) {
  fid_t fid = &eq_->fid;
  // Resets the queue's descriptor, or says there is news already.
  if (wait_fd_ < 0 || fi_trywait(fabric_, &fid, 1) != FI_SUCCESS) return;
  pollfd polls[3] = {{wait_fd_, POLLIN, 0}, {stream_fd, POLLRDHUP, 0}, {handed_out_.get(), POLLIN, 0}};
  if (::poll(polls, 3, timeout_ms) > 0 && polls[2].revents != 0) {
    std::uint64_t count = 0;
    while (::read(handed_out_.get(), &count, sizeof count) > 0) {
    }
  }
}

void ConnectionEvents::drain() {
  std::lock_guard<std::mutex> reading(read_mutex_);
  take_batch();
}

void ConnectionEvents::take_batch() {
  for (int i = 0; i < 64 && take_one(); ++i) {
  }
}

bool ConnectionEvents::drained_into(const void* owner) {
  // What the queue holds may still be this owner's: a peer that set up its
  // end and left at once has closed the stream after sending it.
  drain();
  std::lock_guard<std::mutex> lock(mutex_);
  return !owners_[owner].mailbox.empty();
}

void ConnectionEvents::deliver_to(const void* owner, ConnectionEventSink* sink) {
  std::lock_guard<std::mutex> lock(mutex_);
  Owner& entry = owners_[owner];
  entry.sink = sink;
  while (!entry.mailbox.empty()) {
    const long type = entry.mailbox.front().type;
    entry.mailbox.pop_front();
    sink->on_connection_event(type);
  }
}

std::vector<InfoPtr> ConnectionEvents::forget(const void* owner) {
  std::vector<InfoPtr> requests;
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = owners_.find(owner);
  if (found == owners_.end()) return requests;
  for (const fid* object : found->second.objects) forget_object(object, owner);
  {
    std::lock_guard<std::mutex> objects(objects_mutex_);
    for (auto& passive : passives_) {
      auto& expected = passive.second.expected;
      expected.erase(std::remove_if(expected.begin(), expected.end(),
                                    [owner](const std::pair<Nonce, const void*>& entry) { return entry.second == owner; }),
                     expected.end());
    }
  }
  for (ConnectionEvent& event : found->second.mailbox) {
    if (event.info) requests.push_back(std::move(event.info));
  }
  owners_.erase(found);
  return requests;
}

void ConnectionEvents::listen_on(fid_pep* pep) {
  std::lock_guard<std::mutex> lock(objects_mutex_);
  passives_[&pep->fid].pep = pep;
}

void ConnectionEvents::expect_request(const void* owner, const fid_pep* pep, const Nonce& nonce) {
  std::lock_guard<std::mutex> lock(mutex_);
  owners_[owner];
  std::lock_guard<std::mutex> objects(objects_mutex_);
  const auto passive = passives_.find(&pep->fid);
  if (passive != passives_.end()) passive->second.expected.emplace_back(nonce, owner);
}

void ConnectionEvents::poll() {
  std::unique_lock<std::mutex> reading(read_mutex_, std::try_to_lock);
  if (reading.owns_lock()) take_batch();
}

bool ConnectionEvents::take_one() {
  std::uint32_t type = 0;
  RawEvent raw;
  ssize_t rc = fi_eq_read(eq_.get(), &type, raw.bytes, sizeof raw.bytes, 0);
  ConnectionEvent event;
  const fid* object = nullptr;
  if (rc >= static_cast<ssize_t>(sizeof(fi_eq_cm_entry))) {
    fi_eq_cm_entry* entry = raw.entry();
    event.type = static_cast<long>(type);
    if (type == FI_CONNREQ) event.info.reset(entry->info);
    event.data.assign(raw.bytes + sizeof(fi_eq_cm_entry), raw.bytes + rc);
    object = entry->fid;
  } else if (rc == -FI_EAVAIL) {
    fi_eq_err_entry error{};
    if (fi_eq_readerr(eq_.get(), &error, 0) <= 0) return false;
    CVT_DEBUG("fabric: connection event error: %s", fabric_strerror(error.err));
    event.type = error.err > 0 ? -static_cast<long>(error.err) : -FI_ECONNREFUSED;
    object = error.fid;
  } else {
    if (rc >= 0) return true;  // too short to be ours: skipped
    if (rc != -FI_EAGAIN && rc != -FI_ETIMEDOUT && rc != -FI_EINTR) {
      CVT_ERROR("fabric: reading connection events: %s", fabric_error(rc));
    }
    return false;
  }
  dispatch(object, std::move(event));
  return true;
}

void ConnectionEvents::dispatch(const fid* object, ConnectionEvent event) {
  if (event.type == FI_CONNREQ) {
    dispatch_request(object, std::move(event));
    return;
  }
  const void* owner = nullptr;
  {
    std::lock_guard<std::mutex> lock(objects_mutex_);
    const auto known = objects_.find(object);
    // An object already closed, or about to be: nobody can act on it any more.
    if (known == objects_.end()) return;
    owner = known->second;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  auto found = owners_.find(owner);
  // An owner already forgotten: nobody can act on it any more.
  if (found == owners_.end()) return;
  if (found->second.sink != nullptr) {
    found->second.sink->on_connection_event(event.type);
    return;
  }
  hand_out(found->second, std::move(event));
}

void ConnectionEvents::dispatch_request(const fid* object, ConnectionEvent event) {
  fid_pep* pep = nullptr;
  {
    // Under mutex_ throughout: an owner that forgets its nonce either has
    // the request in its mailbox, to reject, or never sees it.
    std::lock_guard<std::mutex> lock(mutex_);
    const void* owner = nullptr;
    {
      std::lock_guard<std::mutex> objects(objects_mutex_);
      const auto passive = passives_.find(object);
      if (passive == passives_.end()) {
        CVT_DEBUG("fabric: a connection request on a passive endpoint that is not listening");
        return;
      }
      pep = passive->second.pep;
      auto& expected = passive->second.expected;
      // Every entry is compared, so how many there are is all that shows.
      auto match = expected.end();
      for (auto entry = expected.begin(); entry != expected.end(); ++entry) {
        if (presents(event.data, entry->first)) match = entry;
      }
      if (match != expected.end()) {
        owner = match->second;
        expected.erase(match);  // a nonce serves one request
      }
    }
    const auto found = owner != nullptr ? owners_.find(owner) : owners_.end();
    if (found != owners_.end()) {
      hand_out(found->second, std::move(event));
      return;
    }
  }
  CVT_WARN("fabric: rejected a connection request that did not present an awaited set-up's nonce");
  if (event.info) fi_reject(pep, event.info->handle, nullptr, 0);
}

void ConnectionEvents::hand_out(Owner& owner, ConnectionEvent event) {
  owner.mailbox.push_back(std::move(event));
  arrived_.notify_all();
  if (watching_) {
    const std::uint64_t one = 1;
    if (::write(handed_out_.get(), &one, sizeof one) < 0) CVT_DEBUG("fabric: cannot wake a set-up waiter");
  }
}

}  // namespace transport
}  // namespace corvane
