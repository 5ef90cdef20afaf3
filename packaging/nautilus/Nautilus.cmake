# GNOME Files' native menu entry: a module of its extension interface
# (libnautilus-extension 4, GNOME Files 43), built when the development files
# are there and ORVANE_BUILD_NAUTILUS_EXTENSION is on. GNOME Files loads
# modules from one folder only, the extension folder its library names
# (<libdir>/nautilus/extensions-4 of its own prefix): the module goes to the
# same folder below the install prefix, which only an install to that prefix
# (/usr on Debian) reaches. It starts the orvane-share of its own install
# tree, found from the module's place.
option(ORVANE_BUILD_NAUTILUS_EXTENSION "Build the GNOME Files menu module (needs libnautilus-extension-4)" ON)
if(NOT ORVANE_BUILD_NAUTILUS_EXTENSION)
  return()
endif()
pkg_check_modules(NAUTILUS_EXTENSION IMPORTED_TARGET GLOBAL libnautilus-extension-4)
if(NOT NAUTILUS_EXTENSION_FOUND)
  message(STATUS "libnautilus-extension-4 not found: the GNOME Files menu module is not built")
  return()
endif()
pkg_get_variable(ORVANE_NAUTILUS_EXTENSION_DIR libnautilus-extension-4 extensiondir)
pkg_get_variable(ORVANE_NAUTILUS_PREFIX libnautilus-extension-4 prefix)
# The folder below the install prefix: the library's own folder relative to
# the library's prefix.
file(RELATIVE_PATH ORVANE_NAUTILUS_MODULE_DIR "${ORVANE_NAUTILUS_PREFIX}" "${ORVANE_NAUTILUS_EXTENSION_DIR}")
if(IS_ABSOLUTE "${CMAKE_INSTALL_BINDIR}")
  set(share_from_module "${CMAKE_INSTALL_BINDIR}/orvane-share")
else()
  file(RELATIVE_PATH share_from_module "/prefix/${ORVANE_NAUTILUS_MODULE_DIR}" "/prefix/${CMAKE_INSTALL_BINDIR}/orvane-share")
endif()

set(config "${PROJECT_BINARY_DIR}/packaging/nautilus/orvane-share-nautilus-config.h")
add_custom_command(OUTPUT "${config}"
  COMMAND "${CMAKE_COMMAND}" "-DTYPES=${ORVANE_MEDIA_TYPES_FILE}" "-DSHARE=${share_from_module}"
          "-DOUTPUT=${config}" -P "${CMAKE_CURRENT_LIST_DIR}/Config.cmake"
  DEPENDS "${ORVANE_MEDIA_TYPES_FILE}" "${CMAKE_CURRENT_LIST_DIR}/Config.cmake"
          "${CMAKE_CURRENT_LIST_DIR}/../InstallValues.cmake"
  COMMENT "Configuring the GNOME Files menu module"
  VERBATIM)
add_library(orvane-share-nautilus MODULE "${CMAKE_CURRENT_LIST_DIR}/orvane-share-nautilus.c" "${config}")
target_include_directories(orvane-share-nautilus PRIVATE "${PROJECT_BINARY_DIR}/packaging/nautilus")
target_link_libraries(orvane-share-nautilus PRIVATE PkgConfig::NAUTILUS_EXTENSION ${CMAKE_DL_LIBS})
target_compile_options(orvane-share-nautilus PRIVATE -Wall -Wextra -Wpedantic $<$<BOOL:${ORVANE_WERROR}>:-Werror>)
set_target_properties(orvane-share-nautilus PROPERTIES
  C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF
  C_VISIBILITY_PRESET hidden PREFIX "lib" OUTPUT_NAME "orvane-share-nautilus"
  LIBRARY_OUTPUT_DIRECTORY "${PROJECT_BINARY_DIR}/packaging/nautilus")
target_link_options(orvane-share-nautilus PRIVATE "LINKER:--no-undefined" "LINKER:--as-needed")
install(TARGETS orvane-share-nautilus LIBRARY DESTINATION "${ORVANE_NAUTILUS_MODULE_DIR}" COMPONENT extension-nautilus)
