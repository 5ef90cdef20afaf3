# Install-time part of Packaging.cmake: writes the desktop entries of one
# install component (ORVANE_DESKTOP_COMPONENT) for the prefix in force and
# installs them. Runs inside cmake_install.cmake, after the variables ORVANE_*
# were set there.

include("${CMAKE_CURRENT_LIST_DIR}/InstallValues.cmake")
orvane_absolute_install_dirs(BINDIR DATADIR)

set(share "${ORVANE_BINDIR}/orvane-share")
set(inbox "${ORVANE_BINDIR}/orvane-inbox")
orvane_desktop_exec_argument(ORVANE_SHARE_EXEC "${share}")
orvane_desktop_exec_argument(ORVANE_INBOX_EXEC "${inbox}")
orvane_shell_word(ORVANE_SHARE_SH "${share}")
orvane_key_file_value(ORVANE_SHARE_NEMO_EXEC "${ORVANE_SHARE_SH}")

# entry: template, file name, folder below the data folder, executable or not
if(ORVANE_DESKTOP_COMPONENT STREQUAL "extension")
  set(entries
    "orvane-share.desktop.in|orvane-share.desktop|applications|no"
    "nemo.nemo_action.in|orvane-share.nemo_action|nemo/actions|no"
    "kio-servicemenu.desktop.in|orvane-share.desktop|kio/servicemenus|yes"
    "thunar-sendto.desktop.in|orvane-share.desktop|Thunar/sendto|no")
  if(DEFINED ENV{HOME} AND "${ORVANE_DATADIR}" STREQUAL "$ENV{HOME}/.local/share")
    list(APPEND entries "nautilus-script.in|Share with Orvane|nautilus/scripts|yes")
  endif()
  if(NOT EXISTS "${ORVANE_MEDIA_TYPES_FILE}")
    message(FATAL_ERROR "${ORVANE_MEDIA_TYPES_FILE} is missing: build before installing")
  endif()
  file(STRINGS "${ORVANE_MEDIA_TYPES_FILE}" media)
  if(NOT media)
    message(FATAL_ERROR "${ORVANE_MEDIA_TYPES_FILE} lists no type")
  endif()
  list(JOIN media ";" ORVANE_MEDIA_TYPES)
  set(ORVANE_MEDIA_TYPES "${ORVANE_MEDIA_TYPES};")
elseif(ORVANE_DESKTOP_COMPONENT STREQUAL "reference-app")
  set(entries "orvane-inbox.desktop.in|orvane-inbox.desktop|applications|no")
else()
  message(FATAL_ERROR "no desktop entries for the component '${ORVANE_DESKTOP_COMPONENT}'")
endif()

# One staging folder per destination: installs to other prefixes may run at
# the same time from this build tree.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(staged "${ORVANE_PACKAGING_STAGING}/${destination}")

foreach(entry IN LISTS entries)
  string(REPLACE "|" ";" fields "${entry}")
  list(GET fields 0 template)
  list(GET fields 1 name)
  list(GET fields 2 folder)
  list(GET fields 3 executable)
  configure_file("${ORVANE_PACKAGING_TEMPLATES}/${template}" "${staged}/${folder}/${name}" @ONLY)
  set(permissions OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
  if(executable)
    list(APPEND permissions OWNER_EXECUTE GROUP_EXECUTE WORLD_EXECUTE)
  endif()
  file(INSTALL "${staged}/${folder}/${name}" DESTINATION "${ORVANE_DATADIR}/${folder}"
       FILE_PERMISSIONS ${permissions})
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/DesktopDatabase.cmake")
orvane_refresh_desktop_database("${ORVANE_DATADIR}/applications")
