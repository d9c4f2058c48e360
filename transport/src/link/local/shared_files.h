// The files behind SharedBuffers: sealed memfds this process keeps open while
// the buffer lives, so a peer of this host can take a descriptor of the file
// from us (pidfd_getfd) and map the same pages.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>

namespace corvane {
namespace transport {

// Where a range lies in a SharedBuffer's file.
struct SharedFileRange {
  int fd = -1;            // our descriptor of the file
  std::uint64_t inode = 0;  // names the file, so a reused descriptor is told apart
  std::uint64_t offset = 0;  // of the range's first byte in the file
};

// The file under [address, address+size), when one SharedBuffer holds all of it.
std::optional<SharedFileRange> shared_file_of(const void* address, std::uint64_t size);

}  // namespace transport
}  // namespace corvane
