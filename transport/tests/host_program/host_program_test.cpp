// Linking the library leaves the host program as it was: loading it changes
// nothing in the process, and a program that uses it and then crashes dies of
// its own signal, with no file left behind by anything the fabric loaded.
#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/child_process.h"

namespace {

using cvt_test::RunResult;

constexpr std::chrono::milliseconds kRunLimit{60000};

// The children's environment, without the backtrace switch the library
// itself is to set, and with the sanitizers' own SIGSEGV handling off so that
// the fault reaches the program as it would in a plain build.
std::vector<std::string> child_environment() {
  std::vector<std::string> environment;
  for (const std::string& entry : cvt_test::inherited_environment()) {
    if (entry.rfind("IPATH_NO_BACKTRACE=", 0) == 0) continue;
    if (entry.rfind("ASAN_OPTIONS=", 0) == 0 || entry.rfind("TSAN_OPTIONS=", 0) == 0) {
      environment.push_back(entry + ":handle_segv=0");
      continue;
    }
    environment.push_back(entry);
  }
  for (const char* name : {"ASAN_OPTIONS", "TSAN_OPTIONS"}) {
    if (std::getenv(name) == nullptr) environment.push_back(std::string(name) + "=handle_segv=0");
  }
  return environment;
}

// An empty directory of its own, removed with what it holds.
class ScratchDirectory {
 public:
  ScratchDirectory() {
    char name[] = "/tmp/cvt-host-program-XXXXXX";
    if (mkdtemp(name) != nullptr) path_ = name;
  }
  ~ScratchDirectory() {
    for (const std::string& entry : entries()) ::unlink((path_ + "/" + entry).c_str());
    if (!path_.empty()) ::rmdir(path_.c_str());
  }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::string& path() const { return path_; }
  std::vector<std::string> entries() const {
    std::vector<std::string> found;
    DIR* dir = path_.empty() ? nullptr : opendir(path_.c_str());
    if (dir == nullptr) return found;
    while (dirent* entry = readdir(dir)) {
      const std::string name = entry->d_name;
      if (name != "." && name != "..") found.push_back(name);
    }
    closedir(dir);
    return found;
  }

 private:
  std::string path_;
};

std::string joined(const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& name : names) text += name + " ";
  return text;
}

struct CrashCase {
  const char* name;
  const char* argument;  // for the crashing program; empty for none
  const char* shell_status;
  const char* last_line;  // what the program printed last before it died
};

void PrintTo(const CrashCase& c, std::ostream* out) { *out << c.name; }

class CrashingProgram : public ::testing::TestWithParam<CrashCase> {};

// Run from a shell, as a user or a supervisor would, in a directory of its
// own, without core files.
TEST_P(CrashingProgram, DiesAsItWouldWithoutTheLibrary) {
  const CrashCase c = GetParam();
  ScratchDirectory directory;
  ASSERT_FALSE(directory.path().empty());
  const std::string script = "ulimit -c 0; cd '" + directory.path() + "' && '" CVT_CRASHING_PROGRAM_PATH "' " +
                             c.argument + "; echo \"status $?\"";
  RunResult run = cvt_test::run_to_end({"/bin/sh", "-c", script}, child_environment(), kRunLimit);
  ASSERT_TRUE(run.started) << run.error;
  ASSERT_TRUE(run.end.exited_with(0)) << "the shell: " << run.end.describe() << "\n" << run.err;
  // The pair was made, so the fabric was loaded and started before the fault.
  EXPECT_NE(run.out.find("fabric loaded\n"), std::string::npos) << run.out << run.err;
  EXPECT_NE(run.out.find(c.last_line), std::string::npos) << run.out;
  EXPECT_NE(run.out.find(std::string("status ") + c.shell_status + "\n"), std::string::npos)
      << run.out << "stderr:\n" << run.err;
  EXPECT_EQ(run.err.find("acktrace"), std::string::npos) << run.err;
  EXPECT_TRUE(directory.entries().empty()) << "left behind: " << joined(directory.entries());
}

const CrashCase kCrashCases[] = {
    // 128 + SIGSEGV: the signal's own end, no handler in between.
    {"NoHandlerOfItsOwn", "", "139", "fabric loaded\n"},
    // The program's handler still runs, and its exit status stands.
    {"ItsOwnHandler", "--own-handler", "42", "own handler\n"},
};

INSTANTIATE_TEST_SUITE_P(HostProgram, CrashingProgram, ::testing::ValuesIn(kCrashCases),
                         [](const ::testing::TestParamInfo<CrashCase>& param) { return param.param.name; });

TEST(LoadingTheLibrary, OpensNothingStartsNothingAndPrintsNothing) {
  RunResult run = cvt_test::run_to_end({CVT_LOAD_PROBE_PATH, CVT_LIBRARY_PATH}, child_environment(), kRunLimit);
  ASSERT_TRUE(run.started) << run.error;
  EXPECT_TRUE(run.end.exited_with(0)) << run.end.describe() << "\n" << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "");
}

}  // namespace
