// Runs the built test_rdma program as a whole process under chosen settings
// and injected faults, and checks what it reports: exit status, the failures
// googletest prints on stdout, and the library's log lines on stderr.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <iostream>
#include <map>
#include <numeric>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/child_process.h"

extern char** environ;

namespace {

using cvt_test::RunResult;
using cvt_test::UniqueFd;

constexpr std::uint16_t kTestPort = 54399;
// Far above what any scenario needs with the short library timeouts below;
// only a hang reaches it.
constexpr std::chrono::seconds kRunLimit(90);

const char kFirstLine[] = "Running main() from gtest_main.cc";
const char kSkipLine[] = "[  SKIPPED ] Cannot test RDMA operations without InfiniBand";

const std::vector<std::string> kAllTests = {
    "CUDA.Allocate",       "RDMA.Connection",    "RDMA.RegisterHostMemory", "RDMA.RegisterDeviceMemory",
    "Read.HostToHost",     "Read.DeviceToHost",  "Read.HostToDevice",       "Read.DeviceToDevice",
    "Write.HostToHost",    "Write.HostToDevice", "Write.DeviceToHost",      "Write.DeviceToDevice"};

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

bool is_knob(std::string_view entry) {
  return starts_with(entry, "CVT_") || starts_with(entry, "CUDA_VISIBLE_DEVICES=") || starts_with(entry, "GTEST_");
}

// Appends sanitizer flags to a "NAME=a:b" entry, creating it if absent;
// later flags win, so these hold over the caller's.
void add_sanitizer_flags(std::vector<std::string>& environment, const std::string& name, const std::string& flags) {
  for (std::string& entry : environment) {
    if (starts_with(entry, name + "=")) {
      entry += ":" + flags;
      return;
    }
  }
  environment.push_back(name + "=" + flags);
}

// The caller's environment minus every setting that could change a
// scenario, plus short library timeouts so that a failing run ends quickly,
// plus the scenario's own settings ("NAME=VALUE", winning over the rest).
// Sanitizer settings pass through: test_rdma is built like this program.
std::vector<std::string> scenario_environment(const std::vector<std::string>& settings, bool fails_on_purpose) {
  std::vector<std::string> environment;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    if (!is_knob(*entry)) environment.emplace_back(*entry);
  }
  std::map<std::string, std::string> knobs = {
      {"CVT_ACCEPT_TIMEOUT_MS", "3000"},    {"CVT_CONNECT_TIMEOUT_MS", "3000"},
      {"CVT_HANDSHAKE_TIMEOUT_MS", "3000"}, {"CVT_IO_TIMEOUT_MS", "3000"},
      {"CVT_OP_TIMEOUT_MS", "3000"}};
  for (const std::string& setting : settings) {
    std::size_t equals = setting.find('=');
    knobs[setting.substr(0, equals)] = equals == std::string::npos ? "" : setting.substr(equals + 1);
  }
  for (const auto& knob : knobs) environment.push_back(knob.first + "=" + knob.second);
  if (fails_on_purpose) {
    // Two frames per allocation are enough to tell test_rdma's own buffers,
    // which it leaks when an assertion ends a test early, from the library's.
    add_sanitizer_flags(environment, "ASAN_OPTIONS", "malloc_context_size=2");
    add_sanitizer_flags(environment, "LSAN_OPTIONS",
                        "print_suppressions=0:suppressions=" CVT_SCENARIOS_LEAK_SUPPRESSIONS);
  }
  return environment;
}

RunResult run_test_rdma(const std::vector<std::string>& settings, const std::vector<std::string>& arguments,
                        bool fails_on_purpose = false) {
  std::vector<std::string> argv = {CVT_TEST_RDMA_PATH};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return cvt_test::run_to_end(argv, scenario_environment(settings, fails_on_purpose), kRunLimit);
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

bool has_line(const std::string& text, const std::string& line) {
  std::vector<std::string> lines = lines_of(text);
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

std::size_t index_of_line_starting(const std::vector<std::string>& lines, const std::string& prefix) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (starts_with(lines[i], prefix)) return i;
  }
  return lines.size();
}

// googletest opens each failure with "FILE:LINE: Failure" and continues it
// on lines of its own until the next failure or the next "[ ... ]" line.
// Each report is returned with its lines newline-terminated.
std::vector<std::string> failure_reports(const std::string& out) {
  std::vector<std::string> reports;
  bool inside = false;
  for (const std::string& line : lines_of(out)) {
    std::string_view view(line);
    bool opens = view.size() >= 9 && view.substr(view.size() - 9) == ": Failure";
    if (opens) {
      reports.emplace_back();
      inside = true;
    } else if (starts_with(line, "[")) {
      inside = false;
    }
    if (inside) reports.back() += line + "\n";
  }
  return reports;
}

// Texts of which at least one must show. Where a race decides which step of
// the peer notices first, each possible step is listed.
class OneOf {
 public:
  OneOf(std::initializer_list<const char*> texts) : texts_(texts) {}
  bool in(const std::string& text) const {
    return std::any_of(texts_.begin(), texts_.end(),
                       [&](const char* wanted) { return text.find(wanted) != std::string::npos; });
  }
  std::string describe() const {
    std::string out;
    for (const char* text : texts_) out += (out.empty() ? "\"" : " or \"") + std::string(text) + "\"";
    return out;
  }

 private:
  std::vector<const char*> texts_;
};

// True when every report shows its own expected failure: in the given order,
// or in any order when the two sides of a test fail independently.
bool reports_match(const std::vector<std::string>& reports, const std::vector<OneOf>& failures, bool in_order) {
  if (reports.size() != failures.size()) return false;
  std::vector<std::size_t> order(reports.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  do {
    bool all = true;
    for (std::size_t i = 0; all && i < failures.size(); ++i) all = failures[i].in(reports[order[i]]);
    if (all) return true;
  } while (!in_order && std::next_permutation(order.begin(), order.end()));
  return false;
}

// Prints what the child wrote when a check on it failed, once per case.
class ShowOutputOnFailure {
 public:
  explicit ShowOutputOnFailure(const RunResult& result) : result_(result) {}
  ~ShowOutputOnFailure() {
    if (!::testing::Test::HasFailure()) return;
    std::cout << "---- test_rdma "
              << (result_.started ? "ended with " + result_.end.describe() : "did not start: " + result_.error)
              << "\n---- its stdout:\n"
              << result_.out << "---- its stderr:\n"
              << result_.err << "---- end of test_rdma output" << std::endl;
  }
  ShowOutputOnFailure(const ShowOutputOnFailure&) = delete;
  ShowOutputOnFailure& operator=(const ShowOutputOnFailure&) = delete;

 private:
  const RunResult& result_;
};

// Checks shared by every run: it ended by itself, googletest's own main ran,
// and stderr holds nothing but the library's log lines (so no crash report,
// sanitizer report or stray output).
void expect_orderly_run(const RunResult& result, int exit_status) {
  ASSERT_TRUE(result.started) << result.error;
  ASSERT_FALSE(result.end.hit_limit) << "test_rdma did not end within " << kRunLimit.count() << " s";
  EXPECT_TRUE(result.end.exited_with(exit_status))
      << "expected exit status " << exit_status << ", got " << result.end.describe();
  std::vector<std::string> out_lines = lines_of(result.out);
  ASSERT_FALSE(out_lines.empty());
  EXPECT_EQ(out_lines.front(), kFirstLine);
  std::string stray;
  for (const std::string& line : lines_of(result.err)) {
    if (!starts_with(line, "cvt: ")) stray += line + "\n";
  }
  EXPECT_EQ(stray, "") << "stderr holds more than the library's log lines";
}

// Listens on the test port as another program would, so that the program
// under test finds it taken.
class PortHolder {
 public:
  // Empty on success, otherwise why the port could not be held.
  std::string hold(std::uint16_t port) {
    sockaddr_in v4{};
    v4.sin_family = AF_INET;
    v4.sin_port = htons(port);
    v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::string why = listen_on(AF_INET, &v4, sizeof v4, false);
    if (!why.empty()) return why;
    sockaddr_in6 v6{};
    v6.sin6_family = AF_INET6;
    v6.sin6_port = htons(port);
    v6.sin6_addr = in6addr_loopback;
    // The library also does without IPv6 where the host has none.
    return listen_on(AF_INET6, &v6, sizeof v6, true);
  }

 private:
  std::string listen_on(int family, const void* address, socklen_t length, bool optional) {
    UniqueFd fd(::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) return std::string("socket: ") + std::strerror(errno);
    int one = 1;
    // Leftovers of earlier runs in TIME_WAIT must not stop us; a live
    // listener on the port still would, and so it does for the library.
    ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (family == AF_INET6) ::setsockopt(fd.get(), IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
    if (::bind(fd.get(), static_cast<const sockaddr*>(address), length) != 0) {
      if (optional && (errno == EADDRNOTAVAIL || errno == EAFNOSUPPORT)) return "";
      return std::string("bind: ") + std::strerror(errno);
    }
    if (::listen(fd.get(), 8) != 0) return std::string("listen: ") + std::strerror(errno);
    sockets_.push_back(std::move(fd));
    return "";
  }

  std::vector<UniqueFd> sockets_;
};

// ---------------------------------------------------------------------------
// Whole-program runs: every test passes, with RDMA present or hidden.

struct FullRun {
  const char* name;
  std::vector<std::string> settings;
  bool rdma_hidden;
};

void PrintTo(const FullRun& run, std::ostream* os) { *os << run.name; }

class FullRunTest : public ::testing::TestWithParam<FullRun> {};

TEST_P(FullRunTest, EveryTestPassesAndReportsInItsOwnBlock) {
  const FullRun& run = GetParam();
  RunResult result = run_test_rdma(run.settings, {});
  ShowOutputOnFailure show(result);
  expect_orderly_run(result, 0);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(has_line(result.out, "[  PASSED  ] " + std::to_string(kAllTests.size()) + " tests."));
  EXPECT_EQ(result.err, "") << "the library logs nothing when all goes well";
  EXPECT_TRUE(failure_reports(result.out).empty());

  // The skip line is written through std::cout and googletest's lines
  // through stdio; into a pipe both are buffered, so this also checks that
  // they come out in the order they were written.
  std::vector<std::string> lines = lines_of(result.out);
  std::size_t skips_expected = 0;
  for (const std::string& test : kAllTests) {
    SCOPED_TRACE(test);
    std::size_t run_at = index_of_line_starting(lines, "[ RUN      ] " + test);
    std::size_t ok_at = index_of_line_starting(lines, "[       OK ] " + test + " (");
    ASSERT_LT(run_at, lines.size()) << "no RUN line";
    ASSERT_LT(ok_at, lines.size()) << "no OK line";
    ASSERT_LT(run_at, ok_at);
    std::size_t skips = static_cast<std::size_t>(std::count(lines.begin() + static_cast<std::ptrdiff_t>(run_at),
                                                            lines.begin() + static_cast<std::ptrdiff_t>(ok_at),
                                                            std::string(kSkipLine)));
    std::size_t expected = run.rdma_hidden && !starts_with(test, "CUDA.") ? 1 : 0;
    EXPECT_EQ(skips, expected);
    skips_expected += expected;
  }
  EXPECT_EQ(static_cast<std::size_t>(std::count(lines.begin(), lines.end(), std::string(kSkipLine))), skips_expected)
      << "skip lines outside their tests";
}

const FullRun kFullRuns[] = {
    {"Default", {}, false},
    {"RdmaHidden", {"CVT_DISABLE_RDMA=1"}, true},
};

INSTANTIATE_TEST_SUITE_P(TestRdma, FullRunTest, ::testing::ValuesIn(kFullRuns),
                         [](const ::testing::TestParamInfo<FullRun>& param) { return std::string(param.param.name); });

// ---------------------------------------------------------------------------
// Each test must also pass alone: none may lean on what an earlier one left.

class SingleTest : public ::testing::TestWithParam<std::string> {};

TEST_P(SingleTest, PassesAlone) {
  const std::string& test = GetParam();
  RunResult result = run_test_rdma({}, {"--gtest_filter=" + test});
  ShowOutputOnFailure show(result);
  expect_orderly_run(result, 0);
  if (HasFatalFailure()) return;
  EXPECT_TRUE(has_line(result.out, "[  PASSED  ] 1 test."));
  EXPECT_NE(result.out.find("[       OK ] " + test + " ("), std::string::npos);
  EXPECT_EQ(result.out.find(kSkipLine), std::string::npos);
  EXPECT_EQ(result.err, "");
}

INSTANTIATE_TEST_SUITE_P(TestRdma, SingleTest, ::testing::ValuesIn(kAllTests),
                         [](const ::testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace(name.begin(), name.end(), '.', '_');
                           return name;
                         });

// ---------------------------------------------------------------------------
// Faults: one test run alone with a fault injected or a resource missing.

struct Fault {
  const char* name;
  std::vector<std::string> settings;
  const char* test;          // the one test that runs
  bool port_taken;           // another process listens on the test port
  bool needs_standin_cuda;   // relies on a knob only the stand-in runtime has
  int exit_status;
  std::vector<OneOf> failures;  // every failure report the run prints, one each
  bool in_order;                // one side's failure causes the other's
  // What stderr must contain; when nothing is listed, stderr must be empty.
  std::vector<OneOf> log;
  const char* disabled;  // why the case is off, or nullptr
};

const char kNoConnection[] = "Expected: (c) != (nullptr), actual: (nullptr) vs (nullptr)";
const char kNoRegion[] = "Expected: (mr) != (nullptr)";

// clang-format off
const Fault kFaults[] = {
    {"NoGpu", {"CUDA_VISIBLE_DEVICES="}, "CUDA.Allocate", false, false, 1,
     {{"  error\n    Which is: 100\n  cudaSuccess\n    Which is: 0\n"}}, false,
     {}, nullptr},
    // The client gives up before connecting, so the server waits out its
    // accept timeout and fails as well.
    {"ClientCannotConnect", {"CVT_FAILPOINTS=client.create_connection=fail"}, "RDMA.Connection", false, false, 1,
     {{kNoConnection}, {kNoConnection}}, false,
     {{"cvt: error: create_connection: "}, {"cvt: error: accept: "}}, nullptr},
    // The server drops the stream instead of replying, so the client's
    // upgrade fails too.
    {"ServerCannotUpgrade", {"CVT_FAILPOINTS=server.upgrade_connection=fail"}, "RDMA.Connection", false, false, 1,
     {{kNoConnection}, {kNoConnection}}, false,
     {{"cvt: error: upgrade_connection: "}, {"cvt: error: upgrade: "}}, nullptr},
    // The client reaches the other listener, which never answers the upgrade.
    {"PortTakenByAnotherProcess", {}, "RDMA.Connection", true, false, 1,
     {{kNoConnection}, {kNoConnection}}, false,
     {{"cvt: error: listen on [127.0.0.1]:54399: "}, {"cvt: error: upgrade: "}}, nullptr},
    // The client's registration stands even when the server has gone by then.
    {"ServerCannotRegister", {"CVT_FAILPOINTS=server.register_region=fail"}, "RDMA.RegisterHostMemory", false,
     false, 1,
     {{kNoRegion}}, false,
     {{"cvt: error: register_region: failed by CVT_FAILPOINTS"}}, nullptr},
    // Altered bytes are no error to the library, so it logs nothing.
    {"ConfirmationAltered", {"CVT_FAILPOINTS=server.recv_all=corrupt"}, "Read.HostToHost", false, false, 1,
     {{"  confirmation\n    Which is: '\\x2' (2)\n  1\n"}}, false,
     {}, nullptr},
    {"ClientReadFails", {"CVT_FAILPOINTS=client.read=fail"}, "Read.HostToHost", false, false, 1,
     {{"  c->read(client_memory, n, mr, (uint64_t)e.addr, e.rkey)\n"}, {"  c->recv_all(&confirmation, 1)\n"}}, true,
     {{"cvt: error: read: "}, {"cvt: error: server recv_all"}}, nullptr},
    {"ClientReadFailsSilently", {"CVT_FAILPOINTS=client.read=fail", "CVT_LOG_LEVEL=off"}, "Read.HostToHost", false,
     false, 1,
     {{"  c->read(client_memory, n, mr, (uint64_t)e.addr, e.rkey)\n"}, {"  c->recv_all(&confirmation, 1)\n"}}, true,
     {}, nullptr},
    {"ClientWriteFails", {"CVT_FAILPOINTS=client.write=fail"}, "Write.HostToHost", false, false, 1,
     {{"  c->write(client_memory, n, mr, (uint64_t)e.addr, e.rkey)\n"}, {"  c->recv_all(&confirmation, 1)\n"}}, true,
     {{"cvt: error: write: "}, {"cvt: error: server recv_all"}}, nullptr},
    // cudaErrorMemoryAllocation is 2. The client, waiting for the
    // descriptor, then finds the stream closed.
    {"ServerGpuTooSmall", {"CVT_STANDIN_GPU_BYTES=1"}, "Read.DeviceToHost", false, true, 1,
     {{"  cudaMalloc(&server_memory, n)\n    Which is: 2\n"}, {"  c->recv_all(&e, sizeof(e))\n"}}, true,
     {{"cvt: error: client recv_all"}}, nullptr},
    // The server may be sending the descriptor or already waiting for the
    // confirmation when the client's stream closes.
    {"ClientHasNoGpu", {"CUDA_VISIBLE_DEVICES="}, "Write.DeviceToHost", false, false, 1,
     {{"  cudaMalloc(&client_memory, n)\n    Which is: 100\n"},
      {"  c->send_all(&e, sizeof(e))\n", "  c->recv_all(&confirmation, 1)\n"}}, true,
     {{"cvt: error: server "}}, nullptr},
};
// clang-format on

void PrintTo(const Fault& fault, std::ostream* os) { *os << fault.name; }

class FaultTest : public ::testing::TestWithParam<Fault> {};

TEST_P(FaultTest, FailsAsExpected) {
  const Fault& fault = GetParam();
  if (fault.disabled != nullptr) GTEST_SKIP() << fault.disabled;
#ifndef CVT_SCENARIOS_STANDIN_CUDA
  if (fault.needs_standin_cuda) GTEST_SKIP() << "needs the stand-in CUDA runtime";
#endif
  PortHolder holder;
  if (fault.port_taken) {
    std::string why = holder.hold(kTestPort);
    ASSERT_EQ(why, "") << "cannot take port " << kTestPort << " for the program under test";
  }
  RunResult result =
      run_test_rdma(fault.settings, {std::string("--gtest_filter=") + fault.test}, fault.exit_status != 0);
  ShowOutputOnFailure show(result);
  expect_orderly_run(result, fault.exit_status);
  if (HasFatalFailure()) return;

  std::vector<std::string> reports = failure_reports(result.out);
  EXPECT_TRUE(reports_match(reports, fault.failures, fault.in_order))
      << "expected " << fault.failures.size() << " failure report(s)" << (fault.in_order ? " in order" : "")
      << ", got " << reports.size();
  if (fault.exit_status == 0) {
    EXPECT_TRUE(has_line(result.out, "[  PASSED  ] 1 test."));
  } else {
    EXPECT_TRUE(has_line(result.out, std::string("[  FAILED  ] ") + fault.test));
  }
  // A skip would mean the test never reached the fault.
  EXPECT_EQ(result.out.find(kSkipLine), std::string::npos);

  if (fault.log.empty()) {
    EXPECT_EQ(result.err, "");
  }
  for (const OneOf& text : fault.log) {
    EXPECT_TRUE(text.in(result.err)) << "stderr lacks " << text.describe();
  }
}

INSTANTIATE_TEST_SUITE_P(TestRdma, FaultTest, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<Fault>& param) { return std::string(param.param.name); });

}  // namespace
