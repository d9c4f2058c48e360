// cvt_perf: latency and bandwidth of one-sided reads and writes through the
// public transport interface, in the manner of perftest and ucx_perftest, and
// the costs around them: connection set-up, idle CPU, registration.
// The server only registers memory and, for the write ping-pong, answers;
// every timed operation is the client's.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <corvane/transport/transport.h>

#include "perf_options.h"
#include "support/test_buffer.h"

namespace {

using corvane::transport::Connection;
using corvane::transport::ConnectionManager;
using corvane::transport::MemoryRegion;
using cvt_perf::Kind;
using cvt_perf::Op;
using cvt_perf::Options;
using cvt_test::TestBuffer;
using Clock = std::chrono::steady_clock;

constexpr std::uint32_t kServerSeed = 0x5eed;
constexpr std::uint32_t kClientSeed = 1;

// Client -> server, once per connection.
struct Hello {
  std::uint32_t kind;        // Kind
  std::uint32_t remote_gpu;  // the server's memory
  std::uint64_t max_size;
  std::uint64_t huge_pages;  // the server's host memory in huge pages
};
// Both ways: where a buffer's landing half lies.
struct Descriptor {
  std::uint64_t addr;
  std::uint32_t rkey;
  std::uint32_t pad;
};
// Client -> server, per size.
struct Command {
  std::uint32_t what;  // kPingPong, kEnd or kCpu
  std::uint32_t count;
  std::uint64_t size;
};
constexpr std::uint32_t kPingPong = 1;
constexpr std::uint32_t kEnd = 2;
constexpr std::uint32_t kCpu = 3;  // the server answers with its CPU seconds so far (a double)

corvane::transport::Interface rdma_interface() {
  corvane::transport::Interface interface;
  interface.type = corvane::transport::kTransportInfiniBand;
  interface.device = "0:1";
  return interface;
}

std::unique_ptr<Connection> upgrade_accepted(Connection& listener) {
  std::unique_ptr<Connection> c = listener.accept();
  if (!c) return nullptr;
  ConnectionManager manager("", listener.local_port());
  manager.add_interface_pair(rdma_interface(), 0, rdma_interface(), 0);
  return manager.upgrade_connection(*c, corvane::transport::SERVER) == 0 ? std::move(c) : nullptr;
}

std::unique_ptr<Connection> connect_to(const std::string& host, std::uint16_t port) {
  ConnectionManager manager(host, port);
  manager.add_interface_pair(rdma_interface(), 0, rdma_interface(), 0);
  return manager.create_connection(corvane::transport::CLIENT);
}

// Both ends of one connection in this process; either is null on failure.
std::pair<std::unique_ptr<Connection>, std::unique_ptr<Connection>> connected_pair() {
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 1);
  if (!listener) return {};
  std::unique_ptr<Connection> server;
  std::thread thread([&] { server = upgrade_accepted(*listener); });
  std::unique_ptr<Connection> client = connect_to("localhost", listener->local_port());
  thread.join();
  return {std::move(server), std::move(client)};
}

template <typename T>
bool send(Connection& c, const T& value) {
  return c.send_all(&value, sizeof value) == 0;
}
template <typename T>
bool recv(Connection& c, T* value) {
  return c.recv_all(value, sizeof *value) == 0;
}

// A buffer of two halves: the source of this end's transfers, and the landing
// area the peer reaches.
struct Halves {
  Halves(std::uint64_t half, bool gpu, bool huge_pages) : size(half), memory(2 * half, gpu, huge_pages) {}
  std::uint8_t* source() const { return memory.at(0); }
  std::uint8_t* landing() const { return memory.at(size); }
  std::uint64_t size;
  TestBuffer memory;
};

// Bytes [offset, offset + size) of a buffer's initial contents: each 8-byte
// word a hash of the seed and the word's index, so that a slice costs only
// its own length. The tests' generator makes one byte at a time, which takes
// seconds for the buffers of the largest transfers.
std::vector<std::uint8_t> pattern(std::uint64_t offset, std::uint64_t size, std::uint32_t seed) {
  std::vector<std::uint8_t> bytes(size);
  const std::uint64_t end = offset + size;
  for (std::uint64_t word = offset / 8; word * 8 < end; ++word) {
    // splitmix64's finaliser
    std::uint64_t value = (std::uint64_t{seed} << 40) + word + 0x9e3779b97f4a7c15ull;
    value = (value ^ (value >> 30)) * 0xbf58476d1ce4e5b9ull;
    value = (value ^ (value >> 27)) * 0x94d049bb133111ebull;
    value ^= value >> 31;
    std::uint8_t word_bytes[8];
    std::memcpy(word_bytes, &value, sizeof word_bytes);
    const std::uint64_t from = std::max(word * 8, offset);
    const std::uint64_t to = std::min(word * 8 + 8, end);
    std::memcpy(bytes.data() + (from - offset), word_bytes + (from - word * 8), to - from);
  }
  return bytes;
}

volatile std::uint8_t* last_byte(std::uint8_t* area, std::uint64_t size) { return area + size - 1; }

// Tells the core this thread spins, so a sibling hyperthread gets on.
inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Busy-polls for the peer's write, as the field's ping-pong tests do, giving
// the core away now and then for the threads that deliver it.
void wait_for(volatile std::uint8_t* byte, std::uint8_t value) {
  for (unsigned polls = 1; *byte != value; ++polls) {
    if (polls % 64 == 0) {
      std::this_thread::yield();
    } else {
      cpu_relax();
    }
  }
}

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// ---- server ----

int serve_connection(Connection& c) {
  Hello hello{};
  if (!recv(c, &hello) || hello.max_size == 0 || hello.max_size > (1ull << 32)) return 1;
  Halves buffer(hello.max_size, hello.remote_gpu != 0, hello.huge_pages != 0);
  if (!buffer.memory.ok()) return 1;
  buffer.memory.store(pattern(0, 2 * hello.max_size, kServerSeed));
  MemoryRegion* mr = c.register_region(buffer.memory.data(), 2 * hello.max_size);
  if (mr == nullptr) return 1;
  Descriptor mine{reinterpret_cast<std::uintptr_t>(buffer.landing()), c.get_remote_key(mr), 0};
  Descriptor peer{};
  if (!send(c, mine) || !recv(c, &peer)) return 1;
  for (;;) {
    Command command{};
    if (!recv(c, &command)) return 1;
    if (command.what == kEnd) break;
    if (command.what == kCpu) {
      if (!send(c, cpu_seconds())) return 1;
      continue;
    }
    if (command.what != kPingPong || command.size == 0 || command.size > hello.max_size) return 1;
    // Pong: wait for the ping to land, answer with a write of the same size.
    for (std::uint32_t i = 1; i <= command.count; ++i) {
      auto seq = static_cast<std::uint8_t>(i);
      wait_for(last_byte(buffer.landing(), command.size), seq);
      *last_byte(buffer.source(), command.size) = seq;
      if (c.write(buffer.source(), command.size, mr, peer.addr, peer.rkey) != 0) return 1;
    }
  }
  c.deregister_region(mr);
  return 0;
}

int serve(Connection& listener) {
  std::unique_ptr<Connection> c = upgrade_accepted(listener);
  return c ? serve_connection(*c) : 1;
}

// ---- client ----

struct Row {
  std::uint64_t size;
  std::uint32_t iterations;
  double median_us;
  double p99_us;
  double mb_per_s;
  double half_rtt_us;  // < 0 when not measured
  bool data_ok;
};

double percentile(std::vector<double> samples, double fraction) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  auto index = static_cast<std::size_t>(fraction * static_cast<double>(samples.size() - 1) + 0.5);
  return samples[std::min(index, samples.size() - 1)];
}

class Client {
 public:
  Client(const Options& options, Connection& c) : options_(options), c_(c) {}

  bool start() {
    max_size_ = *std::max_element(options_.sizes.begin(), options_.sizes.end());
    buffer_ = std::make_unique<Halves>(max_size_, options_.local_gpu, options_.huge_pages);
    check_ = std::make_unique<TestBuffer>(max_size_, false, options_.huge_pages);
    if (!buffer_->memory.ok() || !check_->ok()) return false;
    buffer_->memory.store(pattern(0, 2 * max_size_, kClientSeed));
    mr_ = c_.register_region(buffer_->memory.data(), 2 * max_size_);
    check_mr_ = c_.register_region(check_->data(), max_size_);
    if (mr_ == nullptr || check_mr_ == nullptr) return false;
    Hello hello{static_cast<std::uint32_t>(options_.kind), options_.remote_gpu ? 1u : 0u, max_size_,
                options_.huge_pages ? 1u : 0u};
    Descriptor mine{reinterpret_cast<std::uintptr_t>(buffer_->landing()), c_.get_remote_key(mr_), 0};
    return send(c_, hello) && recv(c_, &peer_) && send(c_, mine);
  }

  // The server's CPU seconds so far; negative when it does not answer.
  double server_cpu() {
    Command ask{kCpu, 0, 0};
    double seconds = -1;
    return send(c_, ask) && recv(c_, &seconds) ? seconds : -1;
  }

  bool finish() {
    Command end{kEnd, 0, 0};
    bool ok = send(c_, end);
    c_.deregister_region(check_mr_);
    c_.deregister_region(mr_);
    return ok;
  }

  bool measure(std::uint64_t size, Row* row) {
    row->size = size;
    row->iterations = options_.iterations;
    row->half_rtt_us = -1;
    const bool is_read = options_.op == Op::kRead;
    std::uint8_t* local = is_read ? buffer_->landing() : buffer_->source();
    std::vector<double> samples;
    samples.reserve(options_.iterations);
    const std::uint32_t total = options_.warmup + options_.iterations;
    auto progress_at = Clock::now() + std::chrono::seconds(1);
    auto started = Clock::now();
    for (std::uint32_t i = 0; i < total; ++i) {
      if (i == options_.warmup) started = Clock::now();
      if (!is_read) stamp(i);
      auto t0 = Clock::now();
      std::int32_t status = is_read ? c_.read(local, size, mr_, peer_.addr, peer_.rkey)
                                    : c_.write(local, size, mr_, peer_.addr, peer_.rkey);
      auto t1 = Clock::now();
      if (status != 0) {
        std::fprintf(stderr, "cvt_perf: %s of %" PRIu64 " bytes failed: %d\n", is_read ? "read" : "write", size,
                     status);
        return false;
      }
      if (i >= options_.warmup) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
      if (!options_.quiet && isatty(2) && t1 >= progress_at) {
        std::fprintf(stderr, "\r%" PRIu64 " B: %u/%u", size, i + 1, total);
        progress_at = t1 + std::chrono::seconds(1);
      }
    }
    double elapsed_s = std::chrono::duration<double>(Clock::now() - started).count();
    if (!options_.quiet && isatty(2)) std::fprintf(stderr, "\r\033[K");
    row->median_us = percentile(samples, 0.5);
    row->p99_us = percentile(samples, 0.99);
    row->mb_per_s = static_cast<double>(size) * options_.iterations / elapsed_s / 1e6;
    row->data_ok = verify(size, total - 1);
    if (options_.kind == Kind::kLatency && !is_read && !options_.local_gpu && !options_.remote_gpu) {
      row->half_rtt_us = ping_pong(size);
      if (row->half_rtt_us < 0) return false;
    }
    return true;
  }

 private:
  // Marks a write's source with its iteration, so a stale transfer cannot
  // pass the final check.
  void stamp(std::uint32_t iteration) {
    std::uint8_t bytes[4];
    std::memcpy(bytes, &iteration, sizeof bytes);
    std::vector<std::uint8_t> head(bytes, bytes + sizeof bytes);
    if (options_.local_gpu) {
      cudaMemcpy(buffer_->source(), head.data(), std::min<std::uint64_t>(4, max_size_), cudaMemcpyHostToDevice);
    } else {
      std::memcpy(buffer_->source(), head.data(), std::min<std::uint64_t>(4, max_size_));
    }
  }

  // The last iteration's bytes, compared with what they must be: for a read,
  // the server's known pattern; for a write, the source read back.
  bool verify(std::uint64_t size, std::uint32_t last) {
    std::vector<std::uint8_t> expected;
    std::vector<std::uint8_t> got;
    std::vector<std::uint8_t> all = buffer_->memory.contents();
    if (options_.op == Op::kRead) {
      expected = pattern(max_size_, size, kServerSeed);
      got.assign(all.begin() + static_cast<std::ptrdiff_t>(max_size_),
                 all.begin() + static_cast<std::ptrdiff_t>(max_size_ + size));
    } else {
      if (c_.read(check_->data(), size, check_mr_, peer_.addr, peer_.rkey) != 0) return false;
      expected.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
      std::uint8_t bytes[4];
      std::memcpy(bytes, &last, sizeof bytes);
      for (std::size_t i = 0; i < std::min<std::size_t>(4, size); ++i) {
        if (expected[i] != bytes[i]) return false;
      }
      std::vector<std::uint8_t> back = check_->contents();
      got.assign(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(size));
    }
    return expected == got;
  }

  // Half the round trip of a write answered by a write, as ib_write_lat and
  // ucp_put_lat report it.
  double ping_pong(std::uint64_t size) {
    const std::uint32_t count = std::max<std::uint32_t>(options_.iterations, 1);
    std::uint32_t total = std::min<std::uint32_t>(count + options_.warmup, 255 * 1000);
    Command command{kPingPong, total, size};
    if (!send(c_, command)) return -1;
    Clock::time_point started = Clock::now();
    for (std::uint32_t i = 1; i <= total; ++i) {
      if (i == options_.warmup + 1) started = Clock::now();
      auto seq = static_cast<std::uint8_t>(i);
      *last_byte(buffer_->source(), size) = seq;
      if (c_.write(buffer_->source(), size, mr_, peer_.addr, peer_.rkey) != 0) return -1;
      wait_for(last_byte(buffer_->landing(), size), seq);
    }
    std::uint32_t timed = total > options_.warmup ? total - options_.warmup : total;
    return std::chrono::duration<double, std::micro>(Clock::now() - started).count() / timed / 2;
  }

  const Options& options_;
  Connection& c_;
  std::uint64_t max_size_ = 0;
  std::unique_ptr<Halves> buffer_;
  std::unique_ptr<TestBuffer> check_;
  MemoryRegion* mr_ = nullptr;
  MemoryRegion* check_mr_ = nullptr;
  Descriptor peer_{};
};

void print_header(const Options& options) {
  if (options.csv) {
    std::printf("test,size,iterations,median_us,p99_us,mb_per_s,half_rtt_us,data\n");
    return;
  }
  std::printf("# %s %s, local %s, remote %s\n", options.op == Op::kRead ? "read" : "write",
              options.kind == Kind::kLatency ? "latency" : "bandwidth", options.local_gpu ? "gpu" : "host",
              options.remote_gpu ? "gpu" : "host");
  std::printf("%12s %10s %12s %12s %12s %12s %6s\n", "size", "iterations", "median_us", "p99_us", "MB/s",
              "half_rtt_us", "data");
}

void print_row(const Options& options, const Row& row) {
  const char* test = options.op == Op::kRead ? "read" : "write";
  if (options.csv) {
    std::printf("%s,%" PRIu64 ",%u,%.3f,%.3f,%.1f,%.3f,%s\n", test, row.size, row.iterations, row.median_us,
                row.p99_us, row.mb_per_s, row.half_rtt_us, row.data_ok ? "ok" : "BAD");
  } else {
    char rtt[32] = "-";
    if (row.half_rtt_us >= 0) std::snprintf(rtt, sizeof rtt, "%.3f", row.half_rtt_us);
    std::printf("%12" PRIu64 " %10u %12.3f %12.3f %12.1f %12s %6s\n", row.size, row.iterations, row.median_us,
                row.p99_us, row.mb_per_s, rtt, row.data_ok ? "ok" : "BAD");
  }
  std::fflush(stdout);
}

int run_client(const Options& options, Connection& c) {
  Client client(options, c);
  if (!client.start()) {
    std::fprintf(stderr, "cvt_perf: cannot set up the buffers\n");
    return 1;
  }
  print_header(options);
  bool all_ok = true;
  for (std::uint64_t size : options.sizes) {
    Row row{};
    if (!client.measure(size, &row)) return 1;
    print_row(options, row);
    all_ok = all_ok && row.data_ok;
  }
  if (!client.finish()) return 1;
  return all_ok ? 0 : 2;
}

// Connection set-up, timed on the client from the first connect to a usable
// connection, with the server upgrading its side at the same time.
int run_setup(const Options& options) {
  std::unique_ptr<Connection> listener = Connection::listen("", 0, 16);
  if (!listener) return 1;
  std::uint16_t port = listener->local_port();
  const std::uint32_t total = options.warmup + options.iterations;
  std::thread server([&] {
    for (std::uint32_t i = 0; i < total; ++i) {
      if (!upgrade_accepted(*listener)) return;
    }
  });
  std::vector<double> samples;
  for (std::uint32_t i = 0; i < total; ++i) {
    auto t0 = Clock::now();
    std::unique_ptr<Connection> c = connect_to("localhost", port);
    auto t1 = Clock::now();
    if (!c) break;
    if (i >= options.warmup) samples.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
  }
  server.join();
  if (samples.size() != options.iterations) return 1;
  if (options.csv) {
    std::printf("test,iterations,median_us,p99_us\nsetup,%zu,%.1f,%.1f\n", samples.size(), percentile(samples, 0.5),
                percentile(samples, 0.99));
  } else {
    std::printf("# connection set-up in process\n%10s %12s %12s\n%10zu %12.1f %12.1f\n", "iterations", "median_us",
                "p99_us", samples.size(), percentile(samples, 0.5), percentile(samples, 0.99));
  }
  return 0;
}

void print_idle(const Options& options, double wall, double used) {
  if (options.csv) {
    std::printf("test,wall_s,cpu_s,cpu_percent\nidle,%.3f,%.6f,%.4f\n", wall, used, 100 * used / wall);
  } else {
    std::printf("# idle connected pair\n%10s %12s %12s\n%10.3f %12.6f %12.4f\n", "wall_s", "cpu_s", "cpu_%", wall,
                used, 100 * used / wall);
  }
}

// CPU spent while a connected, upgraded pair sits idle: both ends in this
// process, or this client and a server on HOST (both processes counted).
int run_idle(const Options& options) {
  const double wall = std::max<std::uint32_t>(options.iterations, 1) / 1000.0;  // -n in milliseconds
  const auto idle = std::chrono::duration<double>(wall);
  if (!options.host.empty()) {
    std::unique_ptr<Connection> c = connect_to(options.host, options.port);
    if (!c) return 1;
    Client client(options, *c);
    if (!client.start()) return 1;
    double server_before = client.server_cpu();
    double before = cpu_seconds();
    std::this_thread::sleep_for(idle);
    double used = cpu_seconds() - before;
    double server_used = client.server_cpu() - server_before;
    if (server_before < 0 || server_used < 0 || !client.finish()) return 1;
    print_idle(options, wall, used + server_used);
    return 0;
  }
  auto pair = connected_pair();
  std::unique_ptr<Connection>& server = pair.first;
  std::unique_ptr<Connection>& client = pair.second;
  if (!client || !server) return 1;
  double before = cpu_seconds();
  std::this_thread::sleep_for(idle);
  print_idle(options, wall, cpu_seconds() - before);
  return 0;
}

// One phase of the registration run: its whole time and the mean cost of an
// operation at its start and at its end, where a cost that grows with the
// number of live regions shows as a difference.
struct Phase {
  double total_s = 0;
  double first_us = 0;
  double last_us = 0;
};

Phase summarize(const std::vector<double>& samples_us, double total_s, std::size_t window) {
  Phase phase;
  phase.total_s = total_s;
  const std::size_t n = std::min(window, samples_us.size());
  if (n == 0) return phase;
  for (std::size_t i = 0; i < n; ++i) {
    phase.first_us += samples_us[i];
    phase.last_us += samples_us[samples_us.size() - n + i];
  }
  phase.first_us /= static_cast<double>(n);
  phase.last_us /= static_cast<double>(n);
  return phase;
}

// Times each call of step(i) for i in [0, count); false once one fails or
// tick(), called about once a second between two calls, does.
template <typename Step, typename Tick>
bool time_each(const char* what, const Options& options, std::uint32_t count, std::vector<double>* samples_us,
               double* total_s, Step step, Tick tick) {
  samples_us->clear();
  samples_us->reserve(count);
  auto tick_at = Clock::now() + std::chrono::seconds(1);
  const auto started = Clock::now();
  for (std::uint32_t i = 0; i < count; ++i) {
    auto t0 = Clock::now();
    bool ok = step(i);
    auto t1 = Clock::now();
    if (!ok) {
      std::fprintf(stderr, "cvt_perf: %s %u of %u failed\n", what, i + 1, count);
      return false;
    }
    samples_us->push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
    if (t1 >= tick_at) {
      if (!options.quiet && isatty(2)) std::fprintf(stderr, "\r%s: %u/%u", what, i + 1, count);
      if (!tick()) {
        std::fprintf(stderr, "cvt_perf: lost the peer after %s %u of %u\n", what, i + 1, count);
        return false;
      }
      tick_at = Clock::now() + std::chrono::seconds(1);
    }
  }
  *total_s = std::chrono::duration<double>(Clock::now() - started).count();
  if (!options.quiet && isatty(2)) std::fprintf(stderr, "\r\033[K");
  return true;
}

void print_registration(const Options& options, const Phase& reg, const Phase& dereg, std::size_t window) {
  const std::uint32_t count = options.iterations;
  const std::uint64_t size = options.sizes.front();
  if (options.csv) {
    std::printf("test,regions,region_bytes,total_s,first_us,last_us,window\n");
    std::printf("register,%u,%" PRIu64 ",%.3f,%.3f,%.3f,%zu\n", count, size, reg.total_s, reg.first_us,
                reg.last_us, window);
    std::printf("deregister,%u,%" PRIu64 ",%.3f,%.3f,%.3f,%zu\n", count, size, dereg.total_s, dereg.first_us,
                dereg.last_us, window);
    return;
  }
  const std::string where = options.host.empty() ? "in process" : "against " + options.host;
  std::printf("# %u regions of %" PRIu64 " B of %s memory on one connection, %s\n", count, size,
              options.local_gpu ? "gpu" : "host", where.c_str());
  std::printf("%12s %10s %14s %14s\n", "phase", "total_s", "first_us", "last_us");
  std::printf("%12s %10.3f %14.3f %14.3f\n", "register", reg.total_s, reg.first_us, reg.last_us);
  std::printf("%12s %10.3f %14.3f %14.3f\n", "deregister", dereg.total_s, dereg.first_us, dereg.last_us);
  std::printf("(first_us, last_us: mean of the first and of the last %zu operations)\n", window);
}

// Registers -n regions of -s bytes that tile one buffer, all live at once,
// then deregisters them in the order they came, as an application that
// registers many small buffers and later lets them go. alive() proves the
// connection still up: it keeps a waiting peer from giving up during a long
// phase, and a connection that ended would make every deregistration
// after it return at once, so no figure is printed without it.
template <typename Alive>
int register_and_release(const Options& options, Connection& c, const TestBuffer& buffer, Alive alive) {
  const std::uint32_t count = options.iterations;
  const std::uint64_t size = options.sizes.front();
  std::vector<MemoryRegion*> regions;
  regions.reserve(count);
  std::vector<double> samples;
  double reg_s = 0;
  double dereg_s = 0;
  auto register_one = [&](std::uint32_t i) {
    regions.push_back(c.register_region(buffer.at(std::size_t{i} * size), size));
    return regions.back() != nullptr;
  };
  // On failure the connection's end releases what is left.
  if (!time_each("registration", options, count, &samples, &reg_s, register_one, alive)) return 1;
  constexpr std::size_t kWindow = 1000;
  const Phase reg = summarize(samples, reg_s, kWindow);
  auto deregister_one = [&](std::uint32_t i) {
    c.deregister_region(regions[i]);
    return true;
  };
  if (!time_each("deregistration", options, count, &samples, &dereg_s, deregister_one, alive)) return 1;
  if (!alive()) {
    std::fprintf(stderr, "cvt_perf: the connection ended during the run\n");
    return 1;
  }
  print_registration(options, reg, summarize(samples, dereg_s, kWindow), std::min<std::size_t>(kWindow, count));
  return 0;
}

int run_registration(const Options& options) {
  // Declared before the connections, so that it outlives every region on them.
  TestBuffer buffer(std::size_t{options.iterations} * options.sizes.front(), options.local_gpu, options.huge_pages);
  if (!buffer.ok()) {
    std::fprintf(stderr, "cvt_perf: cannot allocate %u regions of %" PRIu64 " bytes\n", options.iterations,
                 options.sizes.front());
    return 1;
  }
  // Memory an application registers is memory it already uses.
  if (!options.local_gpu) std::memset(buffer.data(), 0, buffer.size());
  if (!options.host.empty()) {
    std::unique_ptr<Connection> c = connect_to(options.host, options.port);
    if (!c) return 1;
    Client client(options, *c);
    if (!client.start()) return 1;
    int status = register_and_release(options, *c, buffer, [&] { return client.server_cpu() >= 0; });
    return client.finish() ? status : 1;
  }
  auto pair = connected_pair();
  std::unique_ptr<Connection>& server = pair.first;
  std::unique_ptr<Connection>& client = pair.second;
  if (!client || !server) return 1;
  // Nothing waits on the server's end here; a byte over the stream is enough.
  auto alive = [&] {
    std::uint8_t byte = 1;
    return send(*server, byte) && recv(*client, &byte);
  };
  return register_and_release(options, *client, buffer, alive);
}

}  // namespace

int main(int argc, char** argv) {
  std::optional<Options> parsed = cvt_perf::parse_options(argc, argv);
  if (!parsed) return 2;
  const Options& options = *parsed;
  if ((corvane::transport::supported_transport_types() & corvane::transport::kTransportInfiniBand) == 0) {
    std::fprintf(stderr, "cvt_perf: no RDMA transport on this host\n");
    return 1;
  }
  if (options.kind == Kind::kSetup) return run_setup(options);
  if (options.kind == Kind::kIdle) return run_idle(options);
  if (options.kind == Kind::kRegistration) return run_registration(options);
  if (options.in_process) {
    std::unique_ptr<Connection> listener = Connection::listen("", 0, 1);
    if (!listener) return 1;
    int server_status = 1;
    std::thread server([&] { server_status = serve(*listener); });
    std::unique_ptr<Connection> c = connect_to("localhost", listener->local_port());
    int status = c ? run_client(options, *c) : 1;
    server.join();
    return status != 0 ? status : server_status;
  }
  if (options.host.empty()) {
    std::unique_ptr<Connection> listener = Connection::listen("", options.port, 1);
    if (!listener) return 1;
    return serve(*listener);
  }
  std::unique_ptr<Connection> c = connect_to(options.host, options.port);
  if (!c) return 1;
  return run_client(options, *c);
}
