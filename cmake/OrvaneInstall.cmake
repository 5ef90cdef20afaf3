# What `cmake --install` puts under the prefix for the kit, in two install
# components:
#   runtime      the shared library alone (SONAME from the major version)
#   development  the link-time name of the shared library, the static archive
#                of the same name, the public headers with the generated
#                Config.hpp, a CMake package (OrvaneShareKit::OrvaneShareKit;
#                the archive as the package component "Static") and the
#                pkg-config files
# The programs install their own components (extension, reference-app).
# Every install rule of the tree names its component, so that
# `cmake --install <build> --component <name>` gives exactly one of them.
include(CMakePackageConfigHelpers)

set(ORVANE_PACKAGE_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/OrvaneShareKit")

install(TARGETS OrvaneShareKit EXPORT OrvaneShareKitTargets
  LIBRARY DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT runtime NAMELINK_COMPONENT development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(TARGETS OrvaneShareKitStatic EXPORT OrvaneShareKitStaticTargets
  ARCHIVE DESTINATION "${CMAKE_INSTALL_LIBDIR}" COMPONENT development
  INCLUDES DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
install(DIRECTORY "${PROJECT_SOURCE_DIR}/OrvaneShareKit/include/OrvaneShareKit"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}" COMPONENT development
  FILES_MATCHING PATTERN "*.hpp" PATTERN "*.h")
install(FILES "${PROJECT_BINARY_DIR}/OrvaneShareKit/include/OrvaneShareKit/Config.hpp"
  DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}/OrvaneShareKit" COMPONENT development)

install(EXPORT OrvaneShareKitTargets NAMESPACE OrvaneShareKit:: DESTINATION "${ORVANE_PACKAGE_DIR}"
  COMPONENT development)
install(EXPORT OrvaneShareKitStaticTargets NAMESPACE OrvaneShareKit:: DESTINATION "${ORVANE_PACKAGE_DIR}"
  COMPONENT development)
configure_package_config_file("${CMAKE_CURRENT_LIST_DIR}/OrvaneShareKitConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/OrvaneShareKitConfig.cmake"
  INSTALL_DESTINATION "${ORVANE_PACKAGE_DIR}")
# The SONAME changes with the major version; so does compatibility.
write_basic_package_version_file("${PROJECT_BINARY_DIR}/OrvaneShareKitConfigVersion.cmake"
  VERSION "${PROJECT_VERSION}" COMPATIBILITY SameMajorVersion)
install(FILES "${PROJECT_BINARY_DIR}/OrvaneShareKitConfig.cmake"
  "${PROJECT_BINARY_DIR}/OrvaneShareKitConfigVersion.cmake"
  DESTINATION "${ORVANE_PACKAGE_DIR}" COMPONENT development)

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
# Two files, so that neither names a package of its own dependencies (which
# pkg-config would then need for --cflags too, and whose Cflags would add
# system include folders): OrvaneShareKit for the shared library, whose
# dependencies are its own business, and OrvaneShareKitStatic for the
# archive, named by its path (a -l would pick the shared library), followed by
# the system libraries it needs. The public headers include none of theirs.
set(ORVANE_PC_STATIC_LIBS "-lboost_json -lboost_url -licuuc -luuid")
foreach(pc OrvaneShareKit OrvaneShareKitStatic)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${pc}.pc.in" "${PROJECT_BINARY_DIR}/${pc}.pc" @ONLY)
  install(FILES "${PROJECT_BINARY_DIR}/${pc}.pc" DESTINATION "${ORVANE_PKGCONFIG_DIR}" COMPONENT development)
endforeach()

# `uninstall` removes what the last install of each component from this
# build tree put in place (`cmake --install` writes one manifest per
# component, and install_manifest.txt for a whole install);
# `uninstall-<component>` removes one component's files.
set(ORVANE_INSTALL_COMPONENTS runtime development extension extension-kde extension-nautilus reference-app python)
add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" "-DBUILD_DIR=${PROJECT_BINARY_DIR}"
          -P "${PROJECT_SOURCE_DIR}/packaging/Uninstall.cmake"
  COMMENT "Removing every file of the last install"
  VERBATIM)
foreach(component IN LISTS ORVANE_INSTALL_COMPONENTS)
  add_custom_target(uninstall-${component}
    COMMAND "${CMAKE_COMMAND}" "-DBUILD_DIR=${PROJECT_BINARY_DIR}" "-DCOMPONENT=${component}"
            -P "${PROJECT_SOURCE_DIR}/packaging/Uninstall.cmake"
    COMMENT "Removing every file of the last install of ${component}"
    VERBATIM)
endforeach()
