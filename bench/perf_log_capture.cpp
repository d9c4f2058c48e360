#include "perf_log_capture.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace cvt_perf {
namespace {

void write_all(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0 && errno == EINTR) continue;
    if (wrote <= 0) return;
    done += static_cast<std::size_t>(wrote);
  }
}

}  // namespace

StderrCapture::StderrCapture() {
  std::fflush(stderr);
  cvt_test::UniqueFd file(::memfd_create("cvt_perf-stderr", MFD_CLOEXEC));
  cvt_test::UniqueFd saved(::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 0));
  if (!file || !saved || ::dup2(file.get(), STDERR_FILENO) < 0) return;
  saved_ = std::move(saved);
  file_ = std::move(file);
}

StderrCapture::~StderrCapture() {
  if (!saved_) return;
  std::fflush(stderr);
  ::dup2(saved_.get(), STDERR_FILENO);
  write_all(STDERR_FILENO, captured(0));
}

std::size_t StderrCapture::mark() const {
  struct stat status {};
  return file_ && ::fstat(file_.get(), &status) == 0 ? static_cast<std::size_t>(status.st_size) : 0;
}

std::string StderrCapture::captured(std::size_t from) const {
  std::string text;
  if (!file_) return text;
  char chunk[4096];
  for (auto at = static_cast<off_t>(from);;) {
    const ssize_t got = ::pread(file_.get(), chunk, sizeof chunk, at);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    text.append(chunk, static_cast<std::size_t>(got));
    at += got;
  }
  return text;
}

std::string StderrCapture::library_lines(std::size_t since) const {
  const std::string text = captured(since);
  std::string lines;
  for (std::size_t start = 0; start < text.size();) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    if (text.compare(start, 5, "cvt: ") == 0) lines += (lines.empty() ? "" : " / ") + text.substr(start, end - start);
    start = end + 1;
  }
  return lines;
}

}  // namespace cvt_perf
