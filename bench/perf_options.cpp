#include "perf_options.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "perf_block_ops.h"

namespace cvt_perf {
namespace {

const char kUsage[] =
    "usage: cvt_perf [options]          serve one client\n"
    "       cvt_perf [options] HOST     run against a server on HOST\n"
    "       cvt_perf --in-process ...   both ends in this process\n"
    "  -t, --test read|write       one-sided operation (write); blocks also takes\n"
    "                              write+notify: writes, each request with a\n"
    "                              notification the server times from its post\n"
    "  -k, --kind lat|bw|rate|setup|idle|reg|scale|blocks  latency, bandwidth,\n"
    "                              message rate with a window of posted requests,\n"
    "                              connection set-up time, the CPU an idle connected\n"
    "                              pair uses, the cost of registering -n regions of\n"
    "                              -s bytes on one connection and deregistering them,\n"
    "                              what -n connections at once cost, or scattered\n"
    "                              blocks of -s bytes moved -b to a request (lat);\n"
    "                              idle and reg run in process or, given HOST, against\n"
    "                              its server; scale runs against a server on this host\n"
    "  -W, --window N[,N...]       rate: requests kept in flight (64); blocks: the\n"
    "                              requests of -b blocks kept in flight (2)\n"
    "  -b, --batch N               rate: requests posted under one handle, at most\n"
    "                              the window (1)\n"
    "  -b, --blocks N[,N...]       blocks: blocks per request, each one entry of one\n"
    "                              post() under one handle (128)\n"
    "      --pool N                blocks: most bytes of block slots at each end\n"
    "                              (512M); K, M and G suffixes\n"
    "      --slots N               blocks: most slots at each end (16384); fewer for\n"
    "                              large blocks, as the pool holds\n"
    "      --row-ms N              blocks: how long each size's timed requests are\n"
    "                              posted for (1000), at least a window's worth\n"
    "      --seed N                blocks: picks the permutation of the slots (1)\n"
    "      --reap test|wait        rate: poll the oldest handle with test(), driving\n"
    "                              progress() in caller mode, or block in wait() on\n"
    "                              it, which drives progress itself (test)\n"
    "  -m, --mem host|gpu          this end's memory (host)\n"
    "  -r, --remote-mem host|gpu   the server's memory (host)\n"
    "  -H, --huge-pages            host buffers of both ends in transparent huge pages\n"
    "  -S, --shared-buffers        host buffers of both ends in the library's SharedBuffers\n"
    "      --idle-target           the server calls nothing of the library while the transfers\n"
    "                              run (with CVT_PROGRESS=caller: a target that never progresses)\n"
    "  -s, --size N[,N...]         transfer sizes in bytes; K and M suffixes (1000)\n"
    "  -a, --sweep                 sizes 1 B .. 16 MiB in powers of two; blocks:\n"
    "                              4 KiB .. 64 MiB in powers of four\n"
    "  -n, --iterations N          timed iterations per size (1000); for reg, the\n"
    "                              number of regions (100000); for rate, messages\n"
    "                              per size and window (100000); for blocks, the most\n"
    "                              timed requests per row (no limit but --row-ms)\n"
    "  -n, --connections N[,N...]  scale: the connection counts (1,100,1000,4000)\n"
    "      --idle-ms N             scale: how long idle CPU is measured (3000), less\n"
    "                              than the server's CVT_IO_TIMEOUT_MS\n"
    "  -w, --warmup N              untimed iterations first (100; rate: 1000;\n"
    "                              blocks: requests for one pass over the slots, 1..100)\n"
    "  -p, --port N                TCP port (18515)\n"
    "      --csv                   CSV instead of a table\n"
    "  -q, --quiet                 no progress line\n"
    "      --counters              the connection's counters after the run (transfer kinds)\n"
    "With CVT_PROGRESS=caller both ends drive the connection with progress() while\n"
    "they wait for the peer; set it on both.\n";

bool parse_size(const char* text, std::uint64_t* out) {
  char* end = nullptr;
  unsigned long long value = std::strtoull(text, &end, 10);
  if (end == text) return false;
  if (*end == 'K' || *end == 'k') {
    value <<= 10;
    ++end;
  } else if (*end == 'M' || *end == 'm') {
    value <<= 20;
    ++end;
  } else if (*end == 'G' || *end == 'g') {
    value <<= 30;
    ++end;
  }
  if (*end != '\0' || value == 0) return false;
  *out = value;
  return true;
}

// A comma-separated list, each item read by parse_item.
template <typename T, typename ParseItem>
bool parse_list(const char* text, std::vector<T>* out, ParseItem parse_item) {
  out->clear();
  std::string list(text);
  std::size_t start = 0;
  while (start <= list.size()) {
    std::size_t comma = list.find(',', start);
    std::string item = list.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    T value{};
    if (!parse_item(item.c_str(), &value)) return false;
    out->push_back(value);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !out->empty();
}

bool parse_u32(const char* text, std::uint32_t* out) {
  char* end = nullptr;
  unsigned long value = std::strtoul(text, &end, 10);
  if (end == text || *end != '\0' || value > 0xffffffffUL) return false;
  *out = static_cast<std::uint32_t>(value);
  return true;
}

bool parse_positive(const char* text, std::uint32_t* out) { return parse_u32(text, out) && *out > 0; }

bool parse_memory(const char* text, bool* gpu) {
  if (std::strcmp(text, "host") == 0) {
    *gpu = false;
  } else if (std::strcmp(text, "gpu") == 0) {
    *gpu = true;
  } else {
    return false;
  }
  return true;
}

}  // namespace

std::optional<Options> parse_options(int argc, char** argv) {
  Options options;
  const char* count_text = nullptr;  // -n
  const char* batch_text = nullptr;  // -b, a list for blocks
  bool warmup_given = false;
  bool windows_given = false;
  bool sizes_given = false;
  bool sweep = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    bool ok = true;
    if (arg == "-h" || arg == "--help") {
      std::fputs(kUsage, stdout);
      return std::nullopt;
    } else if (arg == "--in-process") {
      options.in_process = true;
    } else if (arg == "-H" || arg == "--huge-pages") {
      options.huge_pages = true;
    } else if (arg == "-S" || arg == "--shared-buffers") {
      options.library_shared = true;
    } else if (arg == "--idle-target") {
      options.idle_target = true;
    } else if (arg == "-t" || arg == "--test") {
      const char* v = value();
      const BlockOp* named = v != nullptr ? find_block_op(v) : nullptr;
      ok = named != nullptr;
      if (ok) options.op = named->op;
    } else if (arg == "-k" || arg == "--kind") {
      const char* v = value();
      ok = v != nullptr;
      if (ok && std::strcmp(v, "lat") == 0) {
        options.kind = Kind::kLatency;
      } else if (ok && std::strcmp(v, "bw") == 0) {
        options.kind = Kind::kBandwidth;
      } else if (ok && std::strcmp(v, "rate") == 0) {
        options.kind = Kind::kRate;
      } else if (ok && std::strcmp(v, "setup") == 0) {
        options.kind = Kind::kSetup;
      } else if (ok && std::strcmp(v, "idle") == 0) {
        options.kind = Kind::kIdle;
      } else if (ok && std::strcmp(v, "reg") == 0) {
        options.kind = Kind::kRegistration;
      } else if (ok && std::strcmp(v, "scale") == 0) {
        options.kind = Kind::kScale;
      } else if (ok && std::strcmp(v, "blocks") == 0) {
        options.kind = Kind::kBlocks;
      } else {
        ok = false;
      }
    } else if (arg == "-m" || arg == "--mem") {
      const char* v = value();
      ok = v != nullptr && parse_memory(v, &options.local_gpu);
    } else if (arg == "-r" || arg == "--remote-mem") {
      const char* v = value();
      ok = v != nullptr && parse_memory(v, &options.remote_gpu);
    } else if (arg == "-s" || arg == "--size") {
      const char* v = value();
      ok = v != nullptr && parse_list(v, &options.sizes, parse_size);
      sizes_given = true;
      sweep = false;
    } else if (arg == "-a" || arg == "--sweep") {
      // Its sizes depend on the kind, which may come later on the line.
      sweep = true;
      sizes_given = true;
    } else if (arg == "-n" || arg == "--iterations" || arg == "--connections") {
      // Read once the kind is known, which may come later on the line.
      count_text = value();
      ok = count_text != nullptr;
    } else if (arg == "--idle-ms") {
      const char* v = value();
      ok = v != nullptr && parse_positive(v, &options.idle_ms);
    } else if (arg == "-w" || arg == "--warmup") {
      const char* v = value();
      ok = v != nullptr && parse_u32(v, &options.warmup);
      warmup_given = true;
    } else if (arg == "-W" || arg == "--window") {
      const char* v = value();
      ok = v != nullptr && parse_list(v, &options.windows, parse_positive);
      windows_given = true;
    } else if (arg == "-b" || arg == "--batch" || arg == "--blocks") {
      batch_text = value();
      ok = batch_text != nullptr;
    } else if (arg == "--pool") {
      const char* v = value();
      ok = v != nullptr && parse_size(v, &options.pool_bytes);
    } else if (arg == "--slots") {
      const char* v = value();
      ok = v != nullptr && parse_positive(v, &options.max_slots);
    } else if (arg == "--row-ms") {
      const char* v = value();
      ok = v != nullptr && parse_positive(v, &options.row_ms);
    } else if (arg == "--seed") {
      const char* v = value();
      std::uint32_t seed = 0;
      ok = v != nullptr && parse_u32(v, &seed);
      options.seed = seed;
    } else if (arg == "-p" || arg == "--port") {
      const char* v = value();
      std::uint32_t port = 0;
      ok = v != nullptr && parse_u32(v, &port) && port > 0 && port < 65536;
      options.port = static_cast<std::uint16_t>(port);
    } else if (arg == "--reap") {
      const char* v = value();
      ok = v != nullptr && (std::strcmp(v, "test") == 0 || std::strcmp(v, "wait") == 0);
      if (ok) options.reap_by_wait = std::strcmp(v, "wait") == 0;
    } else if (arg == "--csv") {
      options.csv = true;
    } else if (arg == "-q" || arg == "--quiet") {
      options.quiet = true;
    } else if (arg == "--counters") {
      options.counters = true;
    } else if (!arg.empty() && arg[0] != '-' && options.host.empty()) {
      options.host = arg;
    } else {
      ok = false;
    }
    if (!ok) {
      std::fprintf(stderr, "cvt_perf: bad argument '%s'\n%s", arg.c_str(), kUsage);
      return std::nullopt;
    }
  }
  if (options.in_process && !options.host.empty()) {
    std::fprintf(stderr, "cvt_perf: --in-process takes no HOST\n");
    return std::nullopt;
  }
  if (sweep) {
    options.sizes.clear();
    if (options.kind == Kind::kBlocks) {
      for (std::uint64_t size = 4u << 10; size <= (64u << 20); size *= 4) options.sizes.push_back(size);
    } else {
      for (std::uint64_t size = 1; size <= (16u << 20); size *= 2) options.sizes.push_back(size);
    }
  }
  if (batch_text != nullptr) {
    const bool ok = options.kind == Kind::kBlocks ? parse_list(batch_text, &options.blocks_per_request, parse_positive)
                                                  : parse_positive(batch_text, &options.batch);
    if (!ok) {
      std::fprintf(stderr, "cvt_perf: bad argument '-b %s'\n%s", batch_text, kUsage);
      return std::nullopt;
    }
  }
  const bool iterations_given = count_text != nullptr;
  if (count_text != nullptr) {
    const bool ok = options.kind == Kind::kScale
                        ? parse_list(count_text, &options.connections, parse_positive)
                        : parse_positive(count_text, &options.iterations);
    if (!ok) {
      std::fprintf(stderr, "cvt_perf: bad argument '-n %s'\n%s", count_text, kUsage);
      return std::nullopt;
    }
  }
  if (options.op == Op::kWriteNotify) {
    if (options.kind != Kind::kBlocks) {
      std::fprintf(stderr, "cvt_perf: -t write+notify is an op of -k blocks\n");
      return std::nullopt;
    }
    // Its server takes the notifications, which an idle target would not.
    if (options.idle_target) {
      std::fprintf(stderr, "cvt_perf: -t write+notify needs a server that takes its notifications: no --idle-target\n");
      return std::nullopt;
    }
  }
  if (options.kind == Kind::kScale && (options.host.empty() || options.in_process)) {
    std::fprintf(stderr, "cvt_perf: -k scale runs against a server on this host: give HOST (localhost)\n");
    return std::nullopt;
  }
  if (options.kind == Kind::kRegistration) {
    if (options.sizes.size() != 1) {
      std::fprintf(stderr, "cvt_perf: -k reg takes one region size\n");
      return std::nullopt;
    }
    if (!iterations_given) options.iterations = 100000;
  }
  if (options.kind == Kind::kRate) {
    if (!iterations_given) options.iterations = 100000;
    if (!warmup_given) options.warmup = 1000;
  }
  if (options.kind == Kind::kBlocks) {
    if (!sizes_given) options.sizes = {64u << 10};
    if (!windows_given) options.windows = {2};
    if (!iterations_given) options.iterations = 0xffffffffu;
    options.warmup_over_slots = !warmup_given;
    // The server holds its pool as one buffer of two halves of at most 4 GiB.
    if (options.pool_bytes > (std::uint64_t{8} << 30)) {
      std::fprintf(stderr, "cvt_perf: --pool takes at most 8G\n");
      return std::nullopt;
    }
    for (std::uint64_t size : options.sizes) {
      if (size > options.pool_bytes) {
        std::fprintf(stderr, "cvt_perf: a block of %llu bytes does not fit a pool of %llu (--pool)\n",
                     static_cast<unsigned long long>(size), static_cast<unsigned long long>(options.pool_bytes));
        return std::nullopt;
      }
    }
  }
  return options;
}

}  // namespace cvt_perf
