# Desktop integration. What `cmake --install` adds under the prefix's data
# folder:
#   applications/orvane-share.desktop    the extension (no content types: an
#                                        entry in applications/ that lists
#                                        types becomes their default handler)
#   applications/orvane-inbox.desktop    the reference main application, the
#                                        handler of the link scheme
#   nemo/actions/orvane-share.nemo_action                 Nemo, audio and video
#   kio/servicemenus/orvane-share.desktop (executable)    Dolphin, Konqueror
#   Thunar/sendto/orvane-share.desktop                    Thunar "Send To"
#   nautilus/scripts/Share with Orvane   GNOME Files, which reads scripts from
#                                        the user's data folder only: installed
#                                        when the data folder is
#                                        $HOME/.local/share
# The audio and video types come from the shared-mime-info database at build
# time (media-types.txt). The entries name the installed executable by its
# full path, so they are written at install time for the prefix in force then.
# The extension's entries belong to the install component "extension", the
# reference main application's entry to "reference-app". An install that is
# not staged (no DESTDIR) refreshes the desktop database of the applications
# folder; `cmake --build <build> --target uninstall` removes every file the
# last installs put in place and refreshes it again.

add_executable(orvane-media-types "${CMAKE_CURRENT_LIST_DIR}/media-types.cpp")
orvane_warnings(orvane-media-types)
target_link_libraries(orvane-media-types PRIVATE OrvaneShareHost)
# The build machine's database alone, never the building user's own types:
# the system data folders GIO reads (XDG_DATA_DIRS at the first configure, or
# its default), kept in the cache so that a later re-run of CMake (one a test
# triggers from a throwaway desktop, say) cannot move them. The list is made
# again whenever one of their databases changes (update-mime-database
# rewrites mime.cache, and its "version" file even when the cache stays the
# same).
set(ORVANE_MEDIA_TYPES_FILE "${PROJECT_BINARY_DIR}/packaging/media-types.txt")
if(NOT DEFINED CACHE{ORVANE_MIME_DATA_DIRS})
  set(mime_data_dirs "$ENV{XDG_DATA_DIRS}")
  if(mime_data_dirs STREQUAL "")
    set(mime_data_dirs "/usr/local/share/:/usr/share/")
  endif()
  set(ORVANE_MIME_DATA_DIRS "${mime_data_dirs}" CACHE INTERNAL
      "System data folders whose MIME database gives the media types offered")
endif()
string(REPLACE ":" ";" mime_data_dirs "${ORVANE_MIME_DATA_DIRS}")
set(ORVANE_MIME_DATABASE_FILES "")
foreach(dir IN LISTS mime_data_dirs)
  foreach(file mime.cache version)
    if(IS_ABSOLUTE "${dir}" AND EXISTS "${dir}/mime/${file}")
      cmake_path(SET database NORMALIZE "${dir}/mime/${file}")
      list(APPEND ORVANE_MIME_DATABASE_FILES "${database}")
    endif()
  endforeach()
endforeach()
add_custom_command(OUTPUT "${ORVANE_MEDIA_TYPES_FILE}"
  COMMAND "${CMAKE_COMMAND}" -E make_directory "${PROJECT_BINARY_DIR}/packaging/no-user-data"
  COMMAND "${CMAKE_COMMAND}" -E env "XDG_DATA_HOME=${PROJECT_BINARY_DIR}/packaging/no-user-data"
          "XDG_DATA_DIRS=${ORVANE_MIME_DATA_DIRS}"
          "$<TARGET_FILE:orvane-media-types>" > "${ORVANE_MEDIA_TYPES_FILE}.partial"
  COMMAND "${CMAKE_COMMAND}" -E rename "${ORVANE_MEDIA_TYPES_FILE}.partial" "${ORVANE_MEDIA_TYPES_FILE}"
  DEPENDS orvane-media-types ${ORVANE_MIME_DATABASE_FILES}
  COMMENT "Listing the audio and video types of the shared-mime-info database"
  VERBATIM)
add_custom_target(orvane-media-types-list ALL DEPENDS "${ORVANE_MEDIA_TYPES_FILE}")

include("${CMAKE_CURRENT_LIST_DIR}/nautilus/Nautilus.cmake")

# The entries of each install component: the extension's (its desktop entry
# and the file-manager entries that need no library) and the reference main
# application's (its desktop entry, the scheme's handler). A main application
# installs the extension alone and registers its own handler.
foreach(component extension reference-app)
  install(CODE "
    set(ORVANE_DESKTOP_COMPONENT [==[${component}]==])
    set(ORVANE_LINK_SCHEME [==[${ORVANE_LINK_SCHEME}]==])
    set(ORVANE_INSTALL_BINDIR [==[${CMAKE_INSTALL_BINDIR}]==])
    set(ORVANE_INSTALL_DATADIR [==[${CMAKE_INSTALL_DATADIR}]==])
    set(ORVANE_MEDIA_TYPES_FILE [==[${ORVANE_MEDIA_TYPES_FILE}]==])
    set(ORVANE_PACKAGING_TEMPLATES [==[${CMAKE_CURRENT_LIST_DIR}]==])
    set(ORVANE_PACKAGING_STAGING [==[${PROJECT_BINARY_DIR}/packaging/install]==])
  " COMPONENT ${component})
  install(SCRIPT "${CMAKE_CURRENT_LIST_DIR}/InstallDesktop.cmake" COMPONENT ${component})
endforeach()
