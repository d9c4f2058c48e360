#ifndef CVT_STANDIN_CUDA_RUNTIME_H
#define CVT_STANDIN_CUDA_RUNTIME_H
#include "cuda_runtime_api.h"
#endif
