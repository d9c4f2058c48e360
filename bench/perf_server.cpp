#include "perf_server.h"

#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>

#include "perf_buffers.h"
#include "perf_clock.h"
#include "perf_connect.h"
#include "perf_notice_taker.h"
#include "perf_options.h"
#include "perf_polling.h"
#include "perf_scale_server.h"
#include "perf_wire.h"

namespace cvt_perf {

int serve_connection(Connection& c) {
  Hello hello{};
  if (!recv(c, &hello)) return 1;
  if (hello.kind == static_cast<std::uint32_t>(Kind::kScale)) return serve_scale(c);
  if (hello.max_size == 0 || hello.max_size > (1ull << 32)) return 1;
  const bool shared = hello.host_memory == kLibrarySharedMemory && hello.remote_gpu == 0;
  Halves buffer = shared ? Halves(hello.max_size, TestBuffer::LibraryShared{})
                         : Halves(hello.max_size, hello.remote_gpu != 0, hello.host_memory == kHugePageMemory);
  // Host memory whatever the buffer's kind: this end's CPU polls it.
  TestBuffer mailbox(kMailboxBytes, false);
  if (!buffer.memory.ok() || !mailbox.ok()) return 1;
  buffer.memory.store(seeded_bytes(2 * hello.max_size, kServerSeed));
  std::memset(mailbox.data(), 0, kMailboxBytes);
  Registration mr(c, buffer.memory.data(), 2 * hello.max_size);
  Registration mailbox_mr(c, mailbox.data(), kMailboxBytes);
  if (!mr.ok() || !mailbox_mr.ok()) return 1;
  Descriptor mine{reinterpret_cast<std::uintptr_t>(buffer.landing()), mr.key(), 0};
  Descriptor box{reinterpret_cast<std::uintptr_t>(mailbox.data()), mailbox_mr.key(), 0};
  Descriptor peer{};
  if (!send(c, mine) || !send(c, box) || !recv(c, &peer)) return 1;
  // While this end polls in caller mode it reads nothing from the stream,
  // which would tell it that the client has gone: a byte read from the
  // client's memory now and then does (into the mailbox's spare bytes).
  auto client_alive = [&] { return c.read(mailbox.at(1), 1, mailbox_mr.get(), peer.addr, peer.rkey) == 0; };
  for (;;) {
    Command command{};
    if (!recv(c, &command)) return 1;
    if (command.what == kEnd) break;
    if (command.what == kCpu) {
      if (!send(c, cpu_seconds())) return 1;
      continue;
    }
    if (command.what == kTargetNotified) {
      // Taking them is serving the phase: in caller mode each wait drives
      // progress, and the client's end tells its phase is over.
      const ProbedPool pool{buffer.gpu ? nullptr : buffer.memory.at(0), 2 * hello.max_size};
      const NoticeReport report = take_phase_notices(c, static_cast<std::uint8_t>(command.count), pool, kTargetLimit);
      if (!send(c, report) || report.failed != 0) return 1;
      continue;
    }
    if (command.what == kTarget) {
      if (hello.idle_target != 0) {
        if (!wait_idly(mailbox.at(0), static_cast<std::uint8_t>(command.count), kTargetLimit)) return 1;
        continue;
      }
      // A progress thread serves the client's transfers by itself; without
      // one they move only while this end polls.
      if (caller_progress() &&
          !wait_for(c, mailbox.at(0), static_cast<std::uint8_t>(command.count), kTargetLimit, client_alive)) {
        return 1;
      }
      continue;
    }
    if (command.what != kPingPong || command.size == 0 || command.size > hello.max_size) return 1;
    // Pong: wait for the ping to land, answer with a write of the same size.
    for (std::uint32_t i = 1; i <= command.count; ++i) {
      auto seq = static_cast<std::uint8_t>(i);
      if (!wait_for(c, last_byte(buffer.landing(), command.size), seq, kPeerWriteLimit, client_alive)) return 1;
      *last_byte(buffer.source(), command.size) = seq;
      if (c.write(buffer.source(), command.size, mr.get(), peer.addr, peer.rkey) != 0) return 1;
    }
  }
  return 0;
}

int serve(Connection& listener) {
  std::unique_ptr<Connection> c = cvt_test::serve_one(listener);
  return c ? serve_connection(*c) : 1;
}

}  // namespace cvt_perf
