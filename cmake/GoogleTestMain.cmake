# Provides the target gtest_main the tests link. The system's prebuilt
# googletest serves when it fits; otherwise googletest is built from its
# sources inside this tree. It fits when its main() announces itself as the
# bare "gtest_main.cc" (test_rdma's first line is checked against that) and
# the build has no sanitizer, whose flags googletest must be compiled with.
set(CVT_GTEST_SOURCE_DIR "/usr/src/googletest/googletest" CACHE PATH "googletest source tree")

set(_cvt_gtest_from_system FALSE)
if(NOT CVT_ASAN AND NOT CVT_TSAN)
  find_package(GTest QUIET)
  if(TARGET GTest::gtest_main)
    # Probed once per build directory, as every configure of the scripts'
    # builds would otherwise compile and run the probe again.
    if(NOT DEFINED CVT_SYSTEM_GTEST_MAIN_FITS)
      try_run(_cvt_gtest_main_run _cvt_gtest_main_compile
        ${CMAKE_BINARY_DIR}/gtest_main_probe ${CMAKE_CURRENT_LIST_DIR}/gtest_main_probe.cpp
        LINK_LIBRARIES GTest::gtest_main
        RUN_OUTPUT_VARIABLE _cvt_gtest_main_output)
      set(_cvt_fits FALSE)
      if(_cvt_gtest_main_compile AND _cvt_gtest_main_run EQUAL 0
         AND _cvt_gtest_main_output MATCHES "^Running main\\(\\) from gtest_main\\.cc\n")
        set(_cvt_fits TRUE)
      endif()
      set(CVT_SYSTEM_GTEST_MAIN_FITS ${_cvt_fits} CACHE INTERNAL
        "The system's gtest_main prints the bare file name test_rdma is checked against")
    endif()
    set(_cvt_gtest_from_system ${CVT_SYSTEM_GTEST_MAIN_FITS})
  endif()
endif()

if(_cvt_gtest_from_system)
  message(STATUS "googletest: the system's")
  add_library(gtest_main ALIAS GTest::gtest_main)
  return()
endif()

if(NOT EXISTS "${CVT_GTEST_SOURCE_DIR}/src/gtest_main.cc")
  message(FATAL_ERROR
    "CVT_BUILD_TESTS needs googletest: the system's does not fit this build and its sources are "
    "not in CVT_GTEST_SOURCE_DIR=${CVT_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()
message(STATUS "googletest: built from ${CVT_GTEST_SOURCE_DIR}")
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${CVT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_compile_options(gtest_main PRIVATE
  "-fmacro-prefix-map=${CVT_GTEST_SOURCE_DIR}/src/=")
