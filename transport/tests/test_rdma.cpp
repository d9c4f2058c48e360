// test_rdma: one-host checks of the GPU-aware RDMA transport. Each RDMA test
// builds a loopback pair: a server thread listens and accepts, the test thread
// connects as the client, and the library upgrades the pair to RDMA.
#include <cstddef>
#include <cstdint>
#include <iostream>
#include <memory>
#include <thread>
#include <utility>

#include <cuda_runtime_api.h>
#include <gtest/gtest.h>

#include <corvane/transport/transport.h>

using corvane::transport::CLIENT;
using corvane::transport::Connection;
using corvane::transport::ConnectionManager;
using corvane::transport::Interface;
using corvane::transport::MemoryRegion;
using corvane::transport::SERVER;
using corvane::transport::supported_transport_types;
using std::uint64_t;

namespace {

constexpr std::uint16_t kTestPort = 54399;
constexpr std::size_t n = 1000;

// Joins the owned thread when it goes out of scope, on every way out.
class joining_thread {
 public:
  explicit joining_thread(std::thread thread) : thread_(std::move(thread)) {}
  ~joining_thread() {
    if (thread_.joinable()) thread_.join();
  }
  joining_thread(const joining_thread&) = delete;
  joining_thread& operator=(const joining_thread&) = delete;

 private:
  std::thread thread_;
};

// Remote buffer description sent from server to client: 16 bytes in memory order.
struct RegionDescriptor {
  void* addr;
  std::uint32_t rkey;
};
static_assert(sizeof(RegionDescriptor) == 16, "RegionDescriptor travels as 16 bytes");

// True when the RDMA transport is there; otherwise prints the skip line.
bool rdma_available() {
  if (supported_transport_types() & 2) return true;
  std::cout << "[  SKIPPED ] Cannot test RDMA operations without InfiniBand" << std::endl;
  return false;
}

Interface rdma_interface() {
  Interface interface;
  interface.type = 2;
  interface.device = "0:1";
  return interface;
}

std::unique_ptr<Connection> make_server_connection() {
  std::unique_ptr<Connection> listener = Connection::listen("", kTestPort, 1);
  if (!listener) return nullptr;
  std::unique_ptr<Connection> accepted = listener->accept();
  if (!accepted) return nullptr;
  std::unique_ptr<Connection> result;
  {
    ConnectionManager manager("", kTestPort);
    {
      Interface interface = rdma_interface();
      manager.add_interface_pair(interface, 0, interface, 0);
      if (manager.upgrade_connection(*accepted, SERVER, nullptr) == 0) {
        result = std::move(accepted);
      }
    }
  }
  accepted.reset();
  return result;
}

std::unique_ptr<Connection> make_client_connection() {
  ConnectionManager manager("localhost", kTestPort);
  Interface interface = rdma_interface();
  manager.add_interface_pair(interface, 0, interface, 0);
  return manager.create_connection(CLIENT, nullptr);
}

}  // namespace

TEST(CUDA, Allocate) {
  void* memory = nullptr;
  cudaError_t error = cudaMalloc(&memory, 1048576);
  ASSERT_EQ(error, cudaSuccess);
  error = cudaFree(memory);
  ASSERT_EQ(error, cudaSuccess);
}

TEST(RDMA, Connection) {
  if (!rdma_available()) return;
  joining_thread server(std::thread([] {
    std::unique_ptr<Connection> c = make_server_connection();
    ASSERT_NE(c, nullptr);
  }));
  std::unique_ptr<Connection> c = make_client_connection();
  ASSERT_NE(c, nullptr);
}

TEST(RDMA, RegisterHostMemory) {
  if (!rdma_available()) return;
  joining_thread server(std::thread([] {
    std::unique_ptr<Connection> c = make_server_connection();
    ASSERT_NE(c, nullptr);
    char* memory = new char[n];
    MemoryRegion* mr = c->register_region(memory, n);
    ASSERT_NE(mr, nullptr);
    c->deregister_region(mr);
    delete[] memory;
  }));
  std::unique_ptr<Connection> c = make_client_connection();
  ASSERT_NE(c, nullptr);
  char* memory = new char[n];
  MemoryRegion* mr = c->register_region(memory, n);
  ASSERT_NE(mr, nullptr);
  c->deregister_region(mr);
  delete[] memory;
}

TEST(RDMA, RegisterDeviceMemory) {
  if (!rdma_available()) return;
  joining_thread server(std::thread([] {
    std::unique_ptr<Connection> c = make_server_connection();
    ASSERT_NE(c, nullptr);
    void* server_memory = nullptr;
    ASSERT_EQ(cudaMalloc(&server_memory, n), cudaSuccess);
    MemoryRegion* mr = c->register_region(server_memory, n);
    ASSERT_NE(mr, nullptr);
    c->deregister_region(mr);
    ASSERT_EQ(cudaFree(server_memory), cudaSuccess);
  }));
  std::unique_ptr<Connection> c = make_client_connection();
  ASSERT_NE(c, nullptr);
  void* client_memory = nullptr;
  ASSERT_EQ(cudaMalloc(&client_memory, n), cudaSuccess);
  MemoryRegion* mr = c->register_region(client_memory, n);
  ASSERT_NE(mr, nullptr);
  c->deregister_region(mr);
  ASSERT_EQ(cudaFree(client_memory), cudaSuccess);
}

namespace {

// One one-sided transfer of n bytes between a client buffer and a server
// buffer, each in host or GPU memory.
void test_rdma(bool is_read, bool client_on_device, bool server_on_device) {
  if (!rdma_available()) return;
  joining_thread server(std::thread([server_on_device] {
    std::unique_ptr<Connection> c = make_server_connection();
    ASSERT_NE(c, nullptr);
    void* server_memory = nullptr;
    if (server_on_device) {
      ASSERT_EQ(cudaMalloc(&server_memory, n), 0);
    } else {
      server_memory = new char[n];
    }
    MemoryRegion* mr = c->register_region(server_memory, n);
    ASSERT_NE(mr, nullptr);
    RegionDescriptor e;
    e.addr = server_memory;
    e.rkey = c->get_remote_key(mr);
    ASSERT_EQ(c->send_all(&e, sizeof(e)), 0);
    char confirmation = 0;
    ASSERT_EQ(c->recv_all(&confirmation, 1), 0);
    ASSERT_EQ(confirmation, 1);
    c->deregister_region(mr);
    if (server_on_device) {
      ASSERT_EQ(cudaFree(server_memory), 0);
    } else {
      delete[] static_cast<char*>(server_memory);
    }
  }));
  std::unique_ptr<Connection> c = make_client_connection();
  ASSERT_NE(c, nullptr);
  void* client_memory = nullptr;
  if (client_on_device) {
    ASSERT_EQ(cudaMalloc(&client_memory, n), 0);
  } else {
    client_memory = new char[n];
  }
  MemoryRegion* mr = c->register_region(client_memory, n);
  ASSERT_NE(mr, nullptr);
  RegionDescriptor e;
  ASSERT_EQ(c->recv_all(&e, sizeof(e)), 0);
  if (is_read) {
    ASSERT_EQ(c->read(client_memory, n, mr, (uint64_t)e.addr, e.rkey), 0);
  } else {
    ASSERT_EQ(c->write(client_memory, n, mr, (uint64_t)e.addr, e.rkey), 0);
  }
  char confirmation = 1;
  ASSERT_EQ(c->send_all(&confirmation, 1), 0);
  c->deregister_region(mr);
  if (client_on_device) {
    ASSERT_EQ(cudaFree(client_memory), 0);
  } else {
    delete[] static_cast<char*>(client_memory);
  }
}

}  // namespace

TEST(Read, HostToHost) { test_rdma(true, false, false); }
TEST(Read, DeviceToHost) { test_rdma(true, false, true); }
TEST(Read, HostToDevice) { test_rdma(true, true, false); }
TEST(Read, DeviceToDevice) { test_rdma(true, true, true); }
TEST(Write, HostToHost) { test_rdma(false, false, false); }
TEST(Write, HostToDevice) { test_rdma(false, false, true); }
TEST(Write, DeviceToHost) { test_rdma(false, true, false); }
TEST(Write, DeviceToDevice) { test_rdma(false, true, true); }
