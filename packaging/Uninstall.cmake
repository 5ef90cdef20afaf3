# Removes every file listed in the install manifest MANIFEST (the last
# `cmake --install` from this build tree) and refreshes the desktop database
# of the applications folder it installed into. Folders are left in place:
# they may have been there before.
if(NOT EXISTS "${MANIFEST}")
  message(FATAL_ERROR "${MANIFEST} is missing: nothing was installed from this build tree")
endif()
file(STRINGS "${MANIFEST}" installed)
set(applications "")
foreach(file IN LISTS installed)
  if(IS_SYMLINK "${file}" OR EXISTS "${file}")
    message(STATUS "Removing ${file}")
    file(REMOVE "${file}")
  endif()
  if(file MATCHES "^(.*/applications)/orvane-share\\.desktop$")
    set(applications "${CMAKE_MATCH_1}")
  endif()
endforeach()
if(applications AND IS_DIRECTORY "${applications}")
  include("${CMAKE_CURRENT_LIST_DIR}/DesktopDatabase.cmake")
  orvane_refresh_desktop_database("${applications}")
endif()
