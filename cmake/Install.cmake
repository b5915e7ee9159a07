# What `cmake --install` puts under the prefix:
#   lib/libtarnwell.so.5.9.1, its SONAME link libtarnwell.so.5 and the development link libtarnwell.so
#   include/Tarnwell.h, include/tarnwell/WinTypes.h
#   lib/cmake/Tarnwell/   TarnwellConfig.cmake, TarnwellConfigVersion.cmake, TarnwellTargets*.cmake
#   lib/pkgconfig/tarnwell.pc
# Both package files locate the prefix from where they are installed, so an installed tree can move.
include(CMakePackageConfigHelpers)

install(TARGETS tarnwell EXPORT TarnwellTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_COMPONENT Development COMPONENT Runtime)
install(FILES ${PROJECT_SOURCE_DIR}/include/Tarnwell.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT Development)
install(FILES ${PROJECT_SOURCE_DIR}/include/tarnwell/WinTypes.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/tarnwell
  COMPONENT Development)

set(TW_CMAKE_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Tarnwell)
install(EXPORT TarnwellTargets NAMESPACE Tarnwell:: DESTINATION ${TW_CMAKE_PACKAGE_DIR} COMPONENT Development)
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/TarnwellConfig.cmake.in
  ${PROJECT_BINARY_DIR}/TarnwellConfig.cmake INSTALL_DESTINATION ${TW_CMAKE_PACKAGE_DIR})
# Releases keep the interfaces' slots within a major version (the SONAME's number).
write_basic_package_version_file(${PROJECT_BINARY_DIR}/TarnwellConfigVersion.cmake COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/TarnwellConfig.cmake ${PROJECT_BINARY_DIR}/TarnwellConfigVersion.cmake
  DESTINATION ${TW_CMAKE_PACKAGE_DIR} COMPONENT Development)

# pkg-config: the prefix is found from the .pc file's own folder (${pcfiledir}).
file(RELATIVE_PATH TW_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" TW_PC_TO_PREFIX "${TW_PC_TO_PREFIX}")
set(TW_PC_PREFIX "\${pcfiledir}/${TW_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/tarnwell.pc.in ${PROJECT_BINARY_DIR}/tarnwell.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/tarnwell.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT Development)
