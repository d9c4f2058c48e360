// Configure-time probe: exits 0 only when the CUDA runtime sees a usable GPU.
#include <cuda_runtime_api.h>

int main() {
  int count = 0;
  if (cudaGetDeviceCount(&count) != cudaSuccess || count < 1) return 1;
  void* p = nullptr;
  if (cudaMalloc(&p, 256) != cudaSuccess) return 1;
  return cudaFree(p) == cudaSuccess ? 0 : 1;
}
