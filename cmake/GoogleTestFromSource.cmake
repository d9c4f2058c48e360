# googletest is built from Debian's source package rather than linked from the
# prebuilt archives, so that gtest_main is compiled inside our tree with our
# sanitizer flags and its start-up line names the bare file "gtest_main.cc".
set(CVT_GTEST_SOURCE_DIR "/usr/src/googletest/googletest" CACHE PATH "googletest source tree")
if(NOT EXISTS "${CVT_GTEST_SOURCE_DIR}/src/gtest_main.cc")
  message(FATAL_ERROR "googletest sources not found in ${CVT_GTEST_SOURCE_DIR} (Debian package googletest)")
endif()
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(gtest_force_shared_crt OFF CACHE BOOL "" FORCE)
add_subdirectory(${CVT_GTEST_SOURCE_DIR} ${CMAKE_BINARY_DIR}/googletest EXCLUDE_FROM_ALL)
target_compile_options(gtest_main PRIVATE
  "-fmacro-prefix-map=${CVT_GTEST_SOURCE_DIR}/src/=")
