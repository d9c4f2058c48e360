# cmake --install: the library, its headers, a CMake package
# (find_package(CVTransport), target CVTransport::CVTransport) and a
# pkg-config file (cvtransport), all relocatable. Components:
#   Runtime      the shared libraries a program needs to run
#   Development  headers, the library's link name, the package files
#   CudaStandin  headers, link name and package files of the stand-in CUDA
#                runtime, for consumers without a GPU (installed only when the
#                library was built against the stand-in)
include(CMakePackageConfigHelpers)

set(CVT_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/CVTransport)
set(CVT_PKGCONFIG_DIR ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
set(cvt_package_build_dir ${PROJECT_BINARY_DIR}/package)

install(TARGETS CVTransport EXPORT CVTransportTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT Development)
install(FILES
    ${PROJECT_SOURCE_DIR}/transport/include/corvane/transport/transport.h
    ${PROJECT_BINARY_DIR}/transport/include/corvane/transport/export.h
    ${PROJECT_BINARY_DIR}/transport/include/corvane/transport/version.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/corvane/transport COMPONENT Development)
install(EXPORT CVTransportTargets NAMESPACE CVTransport::
  DESTINATION ${CVT_PACKAGE_DIR} COMPONENT Development)

configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/CVTransportConfig.cmake.in
  ${cvt_package_build_dir}/CVTransportConfig.cmake
  INSTALL_DESTINATION ${CVT_PACKAGE_DIR})
# A new major version may break the interface; minor versions only add to it.
write_basic_package_version_file(${cvt_package_build_dir}/CVTransportConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES
    ${cvt_package_build_dir}/CVTransportConfig.cmake
    ${cvt_package_build_dir}/CVTransportConfigVersion.cmake
  DESTINATION ${CVT_PACKAGE_DIR} COMPONENT Development)

# pkg-config files find their prefix from where they lie (${pcfiledir}), so
# that an installed tree can be moved or installed with --prefix.
function(cvt_pkgconfig_dir_variable variable install_dir)
  if(IS_ABSOLUTE "${install_dir}")
    set(${variable} "${install_dir}" PARENT_SCOPE)
  else()
    set(${variable} "\${prefix}/${install_dir}" PARENT_SCOPE)
  endif()
endfunction()
if(IS_ABSOLUTE "${CVT_PKGCONFIG_DIR}")
  set(CVT_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  string(REGEX REPLACE "[^/]+" ".." cvt_pc_up "${CVT_PKGCONFIG_DIR}")
  set(CVT_PC_PREFIX "\${pcfiledir}/${cvt_pc_up}")
endif()
cvt_pkgconfig_dir_variable(CVT_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
cvt_pkgconfig_dir_variable(CVT_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file(${CMAKE_CURRENT_LIST_DIR}/cvtransport.pc.in ${cvt_package_build_dir}/cvtransport.pc @ONLY)
install(FILES ${cvt_package_build_dir}/cvtransport.pc
  DESTINATION ${CVT_PKGCONFIG_DIR} COMPONENT Development)

if(CVT_CUDA_RUNTIME_IN_USE STREQUAL "STANDIN")
  # The library needs the stand-in to run, so its shared library belongs to
  # Runtime; what a program needs to allocate GPU memory from it itself is
  # the optional component.
  install(TARGETS cudart_standin EXPORT CVTransportCudaStandinTargets
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT Runtime NAMELINK_COMPONENT CudaStandin)
  install(DIRECTORY ${PROJECT_SOURCE_DIR}/cuda/include/
    DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/cvt_cuda_standin COMPONENT CudaStandin)
  install(EXPORT CVTransportCudaStandinTargets NAMESPACE CVTransport::
    DESTINATION ${CVT_PACKAGE_DIR} COMPONENT CudaStandin)
  configure_file(${CMAKE_CURRENT_LIST_DIR}/cvtransport-cuda-standin.pc.in
    ${cvt_package_build_dir}/cvtransport-cuda-standin.pc @ONLY)
  install(FILES ${cvt_package_build_dir}/cvtransport-cuda-standin.pc
    DESTINATION ${CVT_PKGCONFIG_DIR} COMPONENT CudaStandin)
endif()
