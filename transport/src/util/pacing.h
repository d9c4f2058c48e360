// Every pace of the library's progress in one place: how long a thread
// spins before it sleeps, how long it sleeps at most, how often it looks at
// what a system call must read. One protocol holds them together: whoever
// owns a link's progress polls it while work is under way and for a short
// while after, as transfers come in bursts and a wake-up costs more than a
// poll; everyone else arms what the link gives to sleep on (Link::arm()) and
// sleeps on it, bounded by the call's own time limit.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace corvane {
namespace transport {

// ---- the progress thread ----

// How long the progress thread keeps polling what was just active.
constexpr std::chrono::microseconds kProgressSpin{200};
// While callers poll a fabric end, the progress thread stands by this long
// (polling nothing, so it takes none of the provider's locks) before it naps:
// a blocking transfer over tcp ends within tens of µs, and the thread must be
// awake then for the peer's answer, as a wake-up from a nap costs 20-45 µs
// on these machines.
constexpr std::chrono::microseconds kStandBy{200};
// While a caller polls an end itself (a fabric end, the queues of a wait set,
// the intra-host ring), the progress thread naps this long at a time, off
// the caller's CPU and out of its way.
constexpr auto kCallerPollingNap = std::chrono::microseconds(50);
// With nothing to do, the thread still looks up this often.
constexpr int kIdleWaitMs = 1000;
// While spinning, the descriptors are looked at, and the CPU offered to other
// threads, this often: the two system calls cost about 1.5 µs here, and
// looking every 8 rounds (about 1 µs) kept the thread in them half the time,
// where a request that came in waited for it.
constexpr std::chrono::microseconds kSpinLookInterval{10};

// ---- blocking calls ----

// How long a waiter on a transfer polls before it sleeps between looks.
constexpr auto kWaitSpin = std::chrono::milliseconds(2);
// A polling waiter looks at the stream (a system call of about a µs here)
// this often, and offers the CPU to other threads this often: looking every
// 16 polls and yielding every 32 kept it in system calls about half the
// time, and what it waited for came in meanwhile.
constexpr auto kWaiterLookInterval = std::chrono::microseconds(10);
constexpr auto kWaiterYieldInterval = std::chrono::microseconds(20);
// A sleeping waiter (ConnectionWaiter) naps, woken early by news, and
// drives a pass of its own after each nap: what no descriptor tells of (a
// provider's socket that takes more of its queue; a completion a progress
// thread is slow to collect, as it stood back for a poller that has just
// left) waits this long at first. The naps double up to the longest, which
// bounds what an idle wait costs.
constexpr auto kWaitNap = std::chrono::microseconds(100);
constexpr auto kLongestWaitNap = std::chrono::microseconds(10000);
// Notifications come in bursts: for at least this long a wait for one reads
// the stream and drives the link itself, as a waiter on a transfer polls its
// completions, which saves the two wake-ups (the progress thread's, then
// this one's) that a notification handed over costs.
constexpr auto kNotificationWaitSpin = std::chrono::microseconds(100);
// A context's wait for a notification spins at least this long, as one tends
// to follow another (driving the context's connections where no progress
// thread does), then sleeps until one arrives.
constexpr auto kContextNotificationSpin = std::chrono::microseconds(200);
// Either spins up to twice as long as the last wait took, where that was
// within this (ArrivalSpin): requests of a few hundred µs, each with its
// notification, then find the waiter polling. As long as a transfer's wait
// spins.
constexpr auto kLongestNotificationSpin = kWaitSpin;
// How long a request or a block list whose key is unknown waits for the
// key's announcement, which may be on its way or wait on a stream another
// thread holds; a key the peer never announced fails after this long.
constexpr auto kAnnouncementWait = std::chrono::milliseconds(20);
// A set-up waiter looks at its stream and its deadline at least this often.
constexpr int kReadSliceMs = 10;

// A post hands its batch to the link for this long at most, then leaves
// the rest to progress (the progress thread, or the next pass of a waiter
// or of progress()), so that a post of 10,000 requests returns soon; the
// clock is read once in this many requests.
constexpr auto kPostingBudget = std::chrono::microseconds(20);
constexpr std::size_t kPostsPerClockLook = 16;

// ---- without a progress thread ----

// How often progress() looks at a connection's stream: a system call, too
// dear for every pass of a polling caller.
constexpr auto kStreamLookInterval = std::chrono::microseconds(50);
// A blocking call sleeps on its stream and its link at most this long: long,
// not endless, as the context's other connections and its connection events
// (the peer's end) are looked at between sleeps.
constexpr int kCallerSleepSliceMs = 100;
// A link with no descriptor to sleep on is polled this often.
constexpr int kPolledSliceMs = 1;
// Connection events are looked at this often.
constexpr auto kEventsLookInterval = std::chrono::microseconds(50);
// How soon the event queue is looked at again when it cannot be slept on.
constexpr auto kEventsRetry = std::chrono::milliseconds(1);

// ---- libfabric's connected link ----

// Callers that leave an end unpolled for longer than this between blocking
// calls are taken to stay away after the next one too.
constexpr std::int64_t kCallersAwayNs = 10000;
// While a caller polls, the stream is looked at every this many naps, so the
// peer's requests wait about a millisecond at most.
constexpr unsigned kNapsPerStreamPump = 16;
// The serving queue of a shared wait set is read at most this often, and no
// sooner than kServeAllShare times as long as its last read took: a socket
// with more to send waits about as long before the provider asks whether it
// is writable.
constexpr std::chrono::microseconds kServeAllInterval{50};
constexpr int kServeAllShare = 4;
// How long an end awaiting completions on a shared wait set sleeps at most.
constexpr std::chrono::milliseconds kSleepersLookInterval{1};

// ---- the intra-host link ----

// While another thread reads the stream, the progress thread looks again
// this much later rather than waking for the same bytes.
constexpr auto kReaderBusyPause = std::chrono::milliseconds(1);
// How long the progress thread drains the request ring after it was asked
// to, or after it last served a request from it.
constexpr std::int64_t kDrainSpinNs = std::chrono::nanoseconds(kProgressSpin).count();
// A target that drives progress takes a ring slot within microseconds; one
// that has not within this long has stopped, or is descheduled, and the
// initiator claims the slot back.
constexpr auto kClaimAfter = std::chrono::microseconds(20);
// While it drains, a pass of the progress thread looks at the ring for up
// to this long before it goes on to the rest of its round.
constexpr std::int64_t kDrainBurstNs = 2000;
// Drain passes seen to move within this long: the target drives progress.
constexpr auto kDrainsWithin = std::chrono::microseconds(20);
// An initiator waiting on its slot reads the clock once in this many polls.
constexpr unsigned kPollsPerClockRead = 16;
// A slot the target took and has not finished within this long (it copies
// at most a few KiB) belongs to a target that was stopped, descheduled or
// died mid-copy: the request goes on in flight, and the post returns.
constexpr auto kHandOverAfter = std::chrono::microseconds(50);
// A progress thread looks at such a request this often until it ends.
constexpr auto kRingInFlightPoll = std::chrono::microseconds(100);
// Copies left to progress go a piece at a time: 1 MiB takes about 100 µs by
// cross-memory attach here, so a request behind a large one waits about
// that long, not for the whole of it. A pass copies at most this many
// pieces, this many bytes, with one system call.
constexpr std::uint64_t kCopyPieceBytes = std::uint64_t{1} << 20;
constexpr std::uint64_t kCopyPassBytes = std::uint64_t{4} << 20;
constexpr std::size_t kCopiesPerCall = 64;
// Asks to drain that went unanswered are repeated this seldom.
constexpr auto kAskAgainAfter = std::chrono::milliseconds(100);
// Notifications that wait for the peer to free a ring slot are looked at
// again this soon by a caller that sleeps: nothing wakes it when it does.
constexpr int kQueuedNotificationsMs = 1;
// A withdrawal that finds a copy under way spins this many looks first: a
// copy of a few KiB ends within them, and a sleep would cost far more.
constexpr int kWithdrawSpins = 2000;
// Then it sleeps on the peer's end this long at a time and looks again: a
// large copy takes milliseconds, and a withdrawal racing one is rare.
constexpr int kWithdrawNapMs = 1;

}  // namespace transport
}  // namespace corvane
