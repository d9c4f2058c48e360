# Chooses the CUDA runtime: the real one where a working GPU answers at
# configure time, our stand-in otherwise. CVT_CUDA_RUNTIME=REAL or STANDIN
# forces the choice. The result is the interface target cvt::cuda_runtime.
set(_cvt_cuda_choice "${CVT_CUDA_RUNTIME}")
string(TOUPPER "${_cvt_cuda_choice}" _cvt_cuda_choice)
if(NOT _cvt_cuda_choice MATCHES "^(AUTO|REAL|STANDIN)$")
  message(FATAL_ERROR "CVT_CUDA_RUNTIME must be AUTO, REAL or STANDIN, not '${CVT_CUDA_RUNTIME}'")
endif()

if(NOT _cvt_cuda_choice STREQUAL "STANDIN")
  find_package(CUDAToolkit QUIET)
endif()

if(_cvt_cuda_choice STREQUAL "AUTO")
  set(_cvt_cuda_choice "STANDIN")
  if(CUDAToolkit_FOUND)
    try_run(_cvt_gpu_run _cvt_gpu_compile
      ${CMAKE_BINARY_DIR}/cuda_probe ${CMAKE_CURRENT_LIST_DIR}/cuda_probe.cpp
      CMAKE_FLAGS "-DINCLUDE_DIRECTORIES=${CUDAToolkit_INCLUDE_DIRS}"
      LINK_LIBRARIES CUDA::cudart
      RUN_OUTPUT_VARIABLE _cvt_gpu_output)
    if(_cvt_gpu_compile AND _cvt_gpu_run EQUAL 0)
      set(_cvt_cuda_choice "REAL")
    endif()
  endif()
elseif(_cvt_cuda_choice STREQUAL "REAL" AND NOT CUDAToolkit_FOUND)
  message(FATAL_ERROR "CVT_CUDA_RUNTIME=REAL but no CUDA toolkit was found")
endif()

set(CVT_CUDA_RUNTIME_IN_USE "${_cvt_cuda_choice}" CACHE INTERNAL "")
message(STATUS "CUDA runtime: ${CVT_CUDA_RUNTIME_IN_USE}")
add_library(cvt_cuda_runtime INTERFACE)
add_library(cvt::cuda_runtime ALIAS cvt_cuda_runtime)
if(CVT_CUDA_RUNTIME_IN_USE STREQUAL "REAL")
  # The driver API tells the bounds of an allocation, which the runtime does not.
  target_link_libraries(cvt_cuda_runtime INTERFACE CUDA::cudart CUDA::cuda_driver)
  target_compile_definitions(cvt_cuda_runtime INTERFACE CVT_REAL_CUDA=1)
else()
  # cuda/CMakeLists.txt adds the stand-in library itself.
  target_link_libraries(cvt_cuda_runtime INTERFACE cudart_standin)
  target_compile_definitions(cvt_cuda_runtime INTERFACE CVT_STANDIN_CUDA=1)
endif()
