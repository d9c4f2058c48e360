#include "perf_client.h"

#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <vector>

#include "perf_clock.h"
#include "perf_polling.h"

namespace cvt_perf {

bool Client::start() {
  max_size_ = *std::max_element(options_.sizes.begin(), options_.sizes.end());
  buffer_ = options_.library_shared && !options_.local_gpu
                ? std::make_unique<Halves>(max_size_, TestBuffer::LibraryShared{})
                : std::make_unique<Halves>(max_size_, options_.local_gpu, options_.huge_pages);
  check_ = std::make_unique<TestBuffer>(max_size_, false, options_.huge_pages);
  if (!buffer_->memory.ok() || !check_->ok()) return false;
  buffer_->memory.store(seeded_bytes(2 * max_size_, kClientSeed));
  mr_ = std::make_unique<Registration>(c_, buffer_->memory.data(), 2 * max_size_);
  check_mr_ = std::make_unique<Registration>(c_, check_->data(), max_size_);
  if (!mr_->ok() || !check_mr_->ok()) return false;
  Hello hello{static_cast<std::uint32_t>(options_.kind), options_.remote_gpu ? 1u : 0u, max_size_,
              options_.library_shared ? kLibrarySharedMemory
              : options_.huge_pages   ? kHugePageMemory
                                      : kMallocMemory,
              options_.idle_target ? 1u : 0u};
  Descriptor mine{reinterpret_cast<std::uintptr_t>(buffer_->landing()), mr_->key(), 0};
  return send(c_, hello) && recv(c_, &peer_) && recv(c_, &mailbox_) && send(c_, mine);
}

double Client::server_cpu() {
  Command ask{kCpu, 0, 0};
  double seconds = -1;
  return send(c_, ask) && recv(c_, &seconds) ? seconds : -1;
}

bool Client::finish() {
  Command end{kEnd, 0, 0};
  bool ok = send(c_, end);
  check_mr_.reset();
  mr_.reset();
  return ok;
}

bool Client::begin_phase() {
  ++phase_;
  Command command{kTarget, phase_, 0};
  return send(c_, command);
}

bool Client::end_phase() {
  *check_->at(0) = phase_;
  return c_.write(check_->data(), 1, check_mr_->get(), mailbox_.addr, mailbox_.rkey) == 0;
}

std::uint8_t* Client::local_area() const {
  return options_.op == Op::kRead ? buffer_->landing() : buffer_->source();
}

void Client::stamp(std::uint32_t value) {
  std::uint8_t bytes[4];
  std::memcpy(bytes, &value, sizeof bytes);
  buffer_->store_at(buffer_->source(), std::vector<std::uint8_t>(bytes, bytes + std::min<std::uint64_t>(4, max_size_)));
}

void Client::reset_landing(std::uint64_t size) {
  buffer_->store_at(buffer_->landing(), seeded_bytes(size, kClientSeed, max_size_));
}

bool Client::verify(std::uint64_t size, std::uint32_t stamped) {
  std::vector<std::uint8_t> expected;
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> all = buffer_->memory.contents();
  if (options_.op == Op::kRead) {
    expected = seeded_bytes(size, kServerSeed, max_size_);
    got.assign(all.begin() + static_cast<std::ptrdiff_t>(max_size_),
               all.begin() + static_cast<std::ptrdiff_t>(max_size_ + size));
  } else {
    if (c_.read(check_->data(), size, check_mr_->get(), peer_.addr, peer_.rkey) != 0) return false;
    expected.assign(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(size));
    std::uint8_t bytes[4];
    std::memcpy(bytes, &stamped, sizeof bytes);
    for (std::size_t i = 0; i < std::min<std::size_t>(4, size); ++i) {
      if (expected[i] != bytes[i]) return false;
    }
    std::vector<std::uint8_t> back = check_->contents();
    got.assign(back.begin(), back.begin() + static_cast<std::ptrdiff_t>(size));
  }
  return expected == got;
}

bool Client::measure(std::uint64_t size, Row* row) {
  row->size = size;
  row->iterations = options_.iterations;
  row->half_rtt_us = -1;
  const bool is_read = options_.op == Op::kRead;
  std::uint8_t* local = local_area();
  MemoryRegion* mr = region();
  std::vector<double> samples;
  samples.reserve(options_.iterations);
  const std::uint32_t total = options_.warmup + options_.iterations;
  if (!begin_phase()) return false;
  auto progress_at = Clock::now() + std::chrono::seconds(1);
  auto started = Clock::now();
  for (std::uint32_t i = 0; i < total; ++i) {
    if (i == options_.warmup) started = Clock::now();
    if (!is_read) stamp(i);
    auto t0 = Clock::now();
    std::int32_t status = is_read ? c_.read(local, size, mr, peer_.addr, peer_.rkey)
                                  : c_.write(local, size, mr, peer_.addr, peer_.rkey);
    auto t1 = Clock::now();
    if (status != 0) {
      std::fprintf(stderr, "cvt_perf: %s of %" PRIu64 " bytes failed: %d\n", is_read ? "read" : "write", size,
                   status);
      return false;
    }
    if (i >= options_.warmup) samples.push_back(micros(t1 - t0));
    if (!options_.quiet && isatty(2) && t1 >= progress_at) {
      std::fprintf(stderr, "\r%" PRIu64 " B: %u/%u", size, i + 1, total);
      progress_at = t1 + std::chrono::seconds(1);
    }
  }
  double elapsed_s = seconds(Clock::now() - started);
  if (!options_.quiet && isatty(2)) std::fprintf(stderr, "\r\033[K");
  row->median_us = percentile(samples, 0.5);
  row->p99_us = percentile(samples, 0.99);
  row->mb_per_s = static_cast<double>(size) * options_.iterations / elapsed_s / 1e6;
  row->data_ok = verify(size, total - 1);
  if (!end_phase()) return false;
  if (options_.kind == Kind::kLatency && !is_read && !options_.local_gpu && !options_.remote_gpu) {
    row->half_rtt_us = ping_pong(size);
    if (row->half_rtt_us < 0) return false;
  }
  return true;
}

double Client::ping_pong(std::uint64_t size) {
  const std::uint32_t count = std::max<std::uint32_t>(options_.iterations, 1);
  std::uint32_t total = std::min<std::uint32_t>(count + options_.warmup, 255 * 1000);
  Command command{kPingPong, total, size};
  if (!send(c_, command)) return -1;
  Clock::time_point started = Clock::now();
  for (std::uint32_t i = 1; i <= total; ++i) {
    if (i == options_.warmup + 1) started = Clock::now();
    auto seq = static_cast<std::uint8_t>(i);
    *last_byte(buffer_->source(), size) = seq;
    if (c_.write(buffer_->source(), size, region(), peer_.addr, peer_.rkey) != 0) return -1;
    if (!wait_for(c_, last_byte(buffer_->landing(), size), seq, kPeerWriteLimit)) return -1;
  }
  std::uint32_t timed = total > options_.warmup ? total - options_.warmup : total;
  return micros(Clock::now() - started) / timed / 2;
}

}  // namespace cvt_perf
