# Removes every file that the last installs from the build tree BUILD_DIR put
# in place, and refreshes the desktop database of each applications folder
# they installed into. `cmake --install` lists what it installed in
# install_manifest.txt (a whole install) or install_manifest_<component>.txt
# (`--component`); with COMPONENT set, only that component's manifest is
# read. A manifest is removed once its files are, so that the next uninstall
# does not claim to remove them again. Folders are left in place: they may
# have been there before.
if(DEFINED COMPONENT)
  set(manifests "${BUILD_DIR}/install_manifest_${COMPONENT}.txt")
  if(NOT EXISTS "${manifests}")
    message(FATAL_ERROR "${manifests} is missing: ${COMPONENT} was not installed from this build tree")
  endif()
else()
  file(GLOB manifests "${BUILD_DIR}/install_manifest.txt" "${BUILD_DIR}/install_manifest_*.txt")
  if(NOT manifests)
    message(FATAL_ERROR "no install manifest in ${BUILD_DIR}: nothing was installed from this build tree")
  endif()
endif()

set(applications_folders "")
foreach(manifest IN LISTS manifests)
  file(STRINGS "${manifest}" installed)
  foreach(file IN LISTS installed)
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(STATUS "Removing ${file}")
      file(REMOVE "${file}")
    endif()
    if(file MATCHES "^(.*/applications)/[^/]+\\.desktop$")
      list(APPEND applications_folders "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  file(REMOVE "${manifest}")
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/DesktopDatabase.cmake")
list(REMOVE_DUPLICATES applications_folders)
foreach(applications IN LISTS applications_folders)
  if(IS_DIRECTORY "${applications}")
    orvane_refresh_desktop_database("${applications}")
  endif()
endforeach()
