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

# Takes the first line off the variable TEXT into LINE. The manifests are
# read line by line, never as CMake lists: a list would split a path at ";"
# and join lines across "[" and "]".
macro(orvane_take_line text line)
  string(FIND "${${text}}" "\n" orvane_end)
  if(orvane_end EQUAL -1)
    set(${line} "${${text}}")
    set(${text} "")
  else()
    string(SUBSTRING "${${text}}" 0 ${orvane_end} ${line})
    math(EXPR orvane_end "${orvane_end} + 1")
    string(SUBSTRING "${${text}}" ${orvane_end} -1 ${text})
  endif()
endmacro()

# CMake writes a path holding ";" as several lines, the first of them a
# path of its own: nothing is removed from a manifest with a line that is
# not an absolute path.
foreach(manifest IN LISTS manifests)
  file(READ "${manifest}" installed)
  while(NOT installed STREQUAL "")
    orvane_take_line(installed file)
    if(NOT file STREQUAL "" AND NOT IS_ABSOLUTE "${file}")
      message(FATAL_ERROR "${manifest} names '${file}', not an absolute path: remove the files it lists by hand")
    endif()
  endwhile()
endforeach()

# The applications folders to refresh, one a line.
set(applications_folders "")
foreach(manifest IN LISTS manifests)
  file(READ "${manifest}" installed)
  while(NOT installed STREQUAL "")
    orvane_take_line(installed file)
    if(file STREQUAL "")
      continue()
    endif()
    if(IS_SYMLINK "${file}" OR EXISTS "${file}")
      message(STATUS "Removing ${file}")
      file(REMOVE "${file}")
    endif()
    if(file MATCHES "^(.*/applications)/[^/]+\\.desktop$")
      set(applications "${CMAKE_MATCH_1}")
      string(FIND "\n${applications_folders}" "\n${applications}\n" known)
      if(known EQUAL -1)
        string(APPEND applications_folders "${applications}\n")
      endif()
    endif()
  endwhile()
  file(REMOVE "${manifest}")
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/DesktopDatabase.cmake")
while(NOT applications_folders STREQUAL "")
  orvane_take_line(applications_folders applications)
  if(IS_DIRECTORY "${applications}")
    orvane_refresh_desktop_database("${applications}")
  endif()
endwhile()
