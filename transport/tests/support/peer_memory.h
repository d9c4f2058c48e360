// The memory a peer registers for its driver: a TestBuffer, or a mapping of
// one of the other kinds an application may register. cvt_peer owns one, and
// so does a peer thread that stands for it inside the driver's process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <corvane/transport/transport.h>

#include "support/test_buffer.h"

namespace cvt_multiprocess {

// Kinds, as cvt_peer's command line names them: "" heap, "gpu", "readonly"
// (a read-only mapping), "sharedfile" (a shared mapping of a file),
// "anonymous" (a private anonymous mapping, which unmap() takes away) and
// "shared" (a SharedBuffer of the library's).
bool known_memory_kind(const std::string& kind);

class PeerMemory {
 public:
  PeerMemory(std::size_t size, const std::string& kind);
  ~PeerMemory();
  PeerMemory(const PeerMemory&) = delete;
  PeerMemory& operator=(const PeerMemory&) = delete;

  bool ok() const { return buffer_ ? buffer_->ok() : mapping_ != nullptr; }
  void* data() const { return buffer_ ? buffer_->data() : mapping_; }
  std::size_t size() const { return size_; }
  // Read-only memory takes its bytes once, before it turns read-only.
  bool store(const std::vector<std::uint8_t>& bytes);
  // Takes the memory away under the registration, as a careless application
  // might; false for memory that is not a mapping of its own.
  bool unmap();
  std::vector<std::uint8_t> contents() const { return contents(0, size_); }
  std::vector<std::uint8_t> contents(std::size_t offset, std::size_t length) const;
  void clear();

 private:
  std::size_t size_;
  std::unique_ptr<cvt_test::TestBuffer> buffer_;
  std::uint8_t* mapping_ = nullptr;
  bool read_only_ = false;
  bool unmappable_ = false;
  std::unique_ptr<corvane::transport::SharedBuffer> shared_;
};

}  // namespace cvt_multiprocess
