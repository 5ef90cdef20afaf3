# What `cmake --install` puts under the prefix for the kit: the shared
# library (SONAME from the major version), the static archive of the same
# name, the public headers with the generated Config.hpp, a CMake package
# (OrvaneShareKit::OrvaneShareKit; the archive as the component "Static") and
# a pkg-config file. The programs install their own executables.
include(CMakePackageConfigHelpers)

set(ORVANE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneShareKit")

install(TARGETS OrvaneShareKit EXPORT OrvaneShareKitTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(TARGETS OrvaneShareKitStatic EXPORT OrvaneShareKitStaticTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}"
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/OrvaneShareKit/include/OrvaneShareKit"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" FILES_MATCHING PATTERN "*.hpp")
install(FILES "${PROJECT_BINARY_DIR}/OrvaneShareKit/include/OrvaneShareKit/Config.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/OrvaneShareKit")

install(EXPORT OrvaneShareKitTargets NAMESPACE OrvaneShareKit:: DESTINATION "${ORVANE_PACKAGE_DIR}")
install(EXPORT OrvaneShareKitStaticTargets NAMESPACE OrvaneShareKit:: DESTINATION "${ORVANE_PACKAGE_DIR}")
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/OrvaneShareKitConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/OrvaneShareKitConfig.cmake"
  INSTALL_DESTINATION "${ORVANE_PACKAGE_DIR}")
# The SONAME changes with the major version; so does compatibility.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/OrvaneShareKitConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/OrvaneShareKitConfig.cmake"
  "${PROJECT_BINARY_DIR}/OrvaneShareKitConfigVersion.cmake"
  DESTINATION "${ORVANE_PACKAGE_DIR}")

# The pkg-config file finds the prefix from its own place, so the tree may be
# installed anywhere (`cmake --install --prefix` decides only at install time).
function(orvane_pkgconfig_dir variable dir)
  if(IS_ABSOLUTE "${dir}")
    set(${variable} "${dir}" PARENT_SCOPE)
  else()
    set(${variable} "\${prefix}/${dir}" PARENT_SCOPE)
  endif()
endfunction()
set(ORVANE_PKGCONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}")
  set(ORVANE_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
else()
  file(RELATIVE_PATH ORVANE_PC_UP "/prefix/${ORVANE_PKGCONFIG_DIR}" "/prefix")
  string(REGEX REPLACE "/$" "" ORVANE_PC_UP "${ORVANE_PC_UP}")
  set(ORVANE_PC_PREFIX "\${pcfiledir}/${ORVANE_PC_UP}")
endif()
orvane_pkgconfig_dir(ORVANE_PC_LIBDIR "${CMAKE_INSTALL_LIBDIR}")
orvane_pkgconfig_dir(ORVANE_PC_INCLUDEDIR "${CMAKE_INSTALL_INCLUDEDIR}")
configure_file("${CMAKE_CURRENT_LIST_DIR}/OrvaneShareKit.pc.in" "${PROJECT_BINARY_DIR}/OrvaneShareKit.pc" @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/OrvaneShareKit.pc" DESTINATION "${ORVANE_PKGCONFIG_DIR}")
