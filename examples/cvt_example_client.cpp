// cvt_example_client: writes a batch of transfers into the buffer
// cvt_example_server lends, reads the buffer back and checks it.
//
//   cvt_example_client HOST PORT [--gpu]
//
// --gpu moves the bytes from and to GPU memory (cudaMalloc of the CUDA runtime
// the library uses) instead of host memory. Every step that waits is bounded.
// Exits 0 only when the bytes read back, and those the server found in its
// buffer, are the bytes written.
#include "example_common.h"

#include <corvane/transport/transport.h>
#include <cuda_runtime_api.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

using namespace example;

namespace {

// Host memory, or GPU memory from the CUDA runtime: the library registers
// either and moves bytes between them alike. Only filling and inspecting it
// differ, as the host cannot touch GPU memory directly.
class Buffer {
 public:
  Buffer(std::uint64_t size, bool gpu) : size_(size) {
    if (!gpu) {
      host_.resize(size);
      base_ = host_.data();
      return;
    }
    void* device = nullptr;
    const cudaError_t error = cudaMalloc(&device, size);
    if (error != cudaSuccess) {
      std::fprintf(stderr, "cudaMalloc failed: %s\n", cudaGetErrorString(error));
      return;
    }
    device_.reset(device);
    base_ = static_cast<std::uint8_t*>(device);
  }
  Buffer(const Buffer&) = delete;
  Buffer& operator=(const Buffer&) = delete;

  std::uint8_t* data() const { return base_; }
  std::uint64_t size() const { return size_; }
  bool usable() const { return base_ != nullptr; }

  bool copy_in(std::uint64_t offset, const std::vector<std::uint8_t>& bytes) {
    return copy(base_ + offset, bytes.data(), bytes.size(), cudaMemcpyHostToDevice);
  }
  bool copy_out(std::uint64_t offset, std::vector<std::uint8_t>* bytes) const {
    return copy(bytes->data(), base_ + offset, bytes->size(), cudaMemcpyDeviceToHost);
  }

 private:
  struct DeviceFree {
    void operator()(void* device) const { cudaFree(device); }
  };

  bool copy(void* to, const void* from, std::uint64_t size, cudaMemcpyKind kind) const {
    if (!device_) {
      std::memcpy(to, from, size);
      return true;
    }
    const cudaError_t error = cudaMemcpy(to, from, size, kind);
    if (error == cudaSuccess) return true;
    std::fprintf(stderr, "cudaMemcpy failed: %s\n", cudaGetErrorString(error));
    return false;
  }

  std::uint64_t size_;
  std::vector<std::uint8_t> host_;
  std::unique_ptr<void, DeviceFree> device_;
  std::uint8_t* base_ = nullptr;  // the one of the two in use
};

constexpr std::size_t kBatchEntries = 4;
constexpr std::uint32_t kWaitLimitMs = 30000;

}  // namespace

int main(int argc, char** argv) {
  std::uint16_t port = 0;
  const bool gpu = argc == 4 && std::strcmp(argv[3], "--gpu") == 0;
  if ((argc != 3 && !gpu) || !parse_port(argv[2], &port) || port == 0) {
    std::fprintf(stderr, "usage: %s HOST PORT [--gpu]\n", argv[0]);
    return 2;
  }

  cvt::ConnectionManager manager(argv[1], port);
  manager.add_interface_pair(rdma_interface(), 0, rdma_interface(), 0);
  std::unique_ptr<cvt::Connection> connection = manager.create_connection(cvt::CLIENT);
  if (!connection) return 1;
  RegionMessage remote;
  if (!succeeded(connection->recv_all(&remote, sizeof remote), "recv_all")) return 1;
  if (remote.size == 0 || remote.size > kBufferBytes) {
    std::fprintf(stderr, "the server lends %llu bytes; expected 1 to %llu\n",
                 static_cast<unsigned long long>(remote.size), static_cast<unsigned long long>(kBufferBytes));
    return 1;
  }

  // The first half of the local buffer is the source of the writes, the
  // second the destination of the read back; one registration covers both.
  const std::uint64_t size = remote.size;
  Buffer local(2 * size, gpu);
  if (!local.usable()) return 1;
  std::vector<std::uint8_t> written(size);
  for (std::uint64_t i = 0; i < size; ++i) written[i] = pattern_byte(i);
  if (!local.copy_in(0, written)) return 1;
  Registration region = register_buffer(*connection, local.data(), local.size());
  if (!region) return 1;

  // A batch of writes, each its own slice, under one handle: posting returns
  // at once, wait() returns when every entry is visible at the server.
  std::vector<cvt::TransferRequest> batch;
  const std::uint64_t slice = (size + kBatchEntries - 1) / kBatchEntries;
  for (std::uint64_t offset = 0; offset < size; offset += slice) {
    batch.push_back(cvt::TransferRequest::write(local.data() + offset, std::min(slice, size - offset), region.get(),
                                                remote.address + offset, remote.rkey));
  }
  cvt::TransferHandle handle;
  if (!succeeded(connection->post(batch.data(), batch.size(), &handle), "post")) return 1;
  const std::int32_t written_status = connection->wait(handle, kWaitLimitMs);
  // A handle still in flight (the wait ran out) stays until the connection
  // is destroyed, which cuts it; a finished one is released for reuse.
  if (!succeeded(written_status, "write batch")) return 1;
  connection->release(handle);

  // The blocking form: a post and a wait in one call.
  if (!succeeded(connection->read(local.data() + size, size, region.get(), remote.address, remote.rkey), "read")) {
    return 1;
  }
  std::vector<std::uint8_t> read_back(size);
  if (!local.copy_out(size, &read_back)) return 1;
  const bool match = read_back == written;
  if (!match) std::fprintf(stderr, "the bytes read back differ from those written\n");

  region.reset();
  const std::uint8_t done = kDone;
  std::uint8_t verdict = kBytesDiffer;
  if (!succeeded(connection->send_all(&done, sizeof done), "send_all") ||
      !succeeded(connection->recv_all(&verdict, sizeof verdict), "recv_all")) {
    return 1;
  }
  if (verdict != kBytesMatch) std::fprintf(stderr, "the server found other bytes in its buffer\n");
  if (!match || verdict != kBytesMatch) return 1;
  std::printf("wrote %zu slices of %s memory, read %llu bytes back: they match\n", batch.size(),
              gpu ? "GPU" : "host", static_cast<unsigned long long>(size));
  return 0;
}
