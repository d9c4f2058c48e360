// One thread that drives every endpoint of the process that relies on the
// library for progress, however many connections there are. It sleeps in one
// epoll set over the endpoints' descriptors (completion queues, wait sets,
// streams); an endpoint that was just active is polled on every pass for a
// short while, as transfers come in bursts and a wake-up costs more than a
// poll.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include <corvane/transport/transport.h>

#include "os/unique_fd.h"
#include "util/pacing.h"

namespace corvane {
namespace transport {


class ProgressEngine {
 public:
  using Clock = std::chrono::steady_clock;

  // An endpoint as the engine drives it. Its calls run on the engine's
  // thread, one client at a time.
  class Client {
   public:
    // What a pass asks for next: another pass at once, one at a given time
    // (sooner if one of its descriptors fires, unless `quiet`), or none until
    // one of its descriptors fires. A quiet pass leaves its descriptors to
    // callers that poll them, which may stay ready all the while. Whatever
    // the kind, another pass comes by `limit` (the time limit of the
    // client's earliest work; max: none), which the engine keeps apart from
    // the rounds, so that waiting for one costs a round nothing.
    struct Next {
      enum Kind { kSpin, kAt, kSleep } kind = kSleep;
      Clock::time_point at{};
      bool quiet = false;
      Clock::time_point limit = Clock::time_point::max();
    };
    virtual Next engine_pass() = 0;
    // One of its descriptors fired; `tag` says which.
    virtual void engine_event(std::uint32_t tag, std::uint32_t events) = 0;
    virtual ~Client() = default;
  };

  // The engine of one context; its thread logs at the context's level.
  explicit ProgressEngine(const Settings& settings);

  // Returns the client's id (0 when the engine cannot run).
  std::uint64_t attach(Client* client);
  // Watches fd for the events (0: stops watching it). May be called from a
  // client's own calls.
  void watch(std::uint64_t id, int fd, std::uint32_t tag, std::uint32_t events);
  // After it returns, none of the client's calls runs again.
  void detach(std::uint64_t id);
  // Has the client passed over soon, from any thread, and `also` with it
  // (0: none) for the cost of one wake-up.
  void wake(std::uint64_t id, std::uint64_t also = 0);

  ~ProgressEngine();
  ProgressEngine(const ProgressEngine&) = delete;
  ProgressEngine& operator=(const ProgressEngine&) = delete;

 private:
  struct Entry {
    Client* client = nullptr;
    std::vector<std::pair<int, std::uint32_t>> watched;  // fd and its events
    bool due = false;  // in due_
    Client::Next next;
    Clock::time_point limit_queued = Clock::time_point::max();  // in limits_
  };
  void run();
  // Sleeps for length, or until wake() is called or, unless quiet, a watched
  // descriptor fires.
  void nap(Clock::duration length, bool quiet);
  // Under mutex_.
  void make_due(std::uint64_t id, Entry& entry);
  void wake_locked(std::uint64_t id);
  void watch_locked(std::uint64_t id, int fd, std::uint32_t tag, std::uint32_t events);
  bool on_engine_thread() const { return std::this_thread::get_id() == thread_id_; }

  const Settings& settings_;  // the context's, which outlives its engine
  std::mutex mutex_;
  UniqueFd epoll_;
  UniqueFd wake_fd_;
  std::unordered_map<std::uint64_t, Entry> clients_;
  std::vector<std::uint64_t> due_;  // clients to pass over on the next round
  // Under mutex_: the clients' limits, earliest first (a heap), each client's
  // earliest once; a client whose limit comes is made due.
  using Limit = std::pair<Clock::time_point, std::uint64_t>;
  std::vector<Limit> limits_;
  void queue_limit(std::uint64_t id, Entry& entry);
  void make_limits_due(Clock::time_point now);
  // Clients woken from other threads, made due at the start of the next
  // round: a wake-up does not wait out the round under way.
  std::mutex woken_mutex_;
  std::vector<std::uint64_t> woken_;
  std::uint64_t next_id_ = 1;
  bool stop_ = false;
  std::thread thread_;
  std::thread::id thread_id_;
};

}  // namespace transport
}  // namespace corvane
