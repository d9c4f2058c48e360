/*
 * Stand-in for the one CUDA driver call this project needs: where the GPU
 * allocation that holds a pointer begins and how long it is. Signature, enum
 * values and error numbers are the documented ones, so code written against
 * the real driver API builds unchanged against this header.
 */
#ifndef CVT_STANDIN_CUDA_DRIVER_API_H
#define CVT_STANDIN_CUDA_DRIVER_API_H

#ifdef __cplusplus
extern "C" {
#endif

typedef unsigned long long CUdeviceptr;

typedef enum cudaError_enum {
  CUDA_SUCCESS = 0,
  CUDA_ERROR_INVALID_VALUE = 1,
  CUDA_ERROR_NOT_INITIALIZED = 3,
  CUDA_ERROR_NO_DEVICE = 100
} CUresult;

typedef enum CUpointer_attribute_enum {
  CU_POINTER_ATTRIBUTE_RANGE_START_ADDR = 11, /* a CUdeviceptr */
  CU_POINTER_ATTRIBUTE_RANGE_SIZE = 12        /* a size_t */
} CUpointer_attribute;

/* CUDA_ERROR_INVALID_VALUE for a pointer outside every live allocation or an
 * attribute the stand-in does not know. */
CUresult cuPointerGetAttribute(void* data, CUpointer_attribute attribute, CUdeviceptr ptr);

#ifdef __cplusplus
}
#endif

#endif
