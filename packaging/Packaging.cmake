# Desktop integration: the extension offered for audio, video, text and link
# files ("Open With"), and the reference main application as the handler of
# the link scheme. The entries name the installed executables by their full
# path, so they are written at install time for the prefix in force then
# (`cmake --install --prefix` included). An install that is not staged (no
# DESTDIR) refreshes the desktop database of the applications folder.

# Build-tree copies (for checking them with desktop-file-validate).
set(ORVANE_SHARE_EXECUTABLE "${CMAKE_INSTALL_FULL_BINDIR}/orvane-share")
set(ORVANE_INBOX_EXECUTABLE "${CMAKE_INSTALL_FULL_BINDIR}/orvane-inbox")
foreach(entry orvane-share orvane-inbox)
  configure_file("${CMAKE_CURRENT_LIST_DIR}/${entry}.desktop.in" "${PROJECT_BINARY_DIR}/packaging/${entry}.desktop" @ONLY)
endforeach()

install(CODE "
  set(ORVANE_LINK_SCHEME [==[${ORVANE_LINK_SCHEME}]==])
  set(bindir [==[${CMAKE_INSTALL_BINDIR}]==])
  set(datadir [==[${CMAKE_INSTALL_DATADIR}]==])
  foreach(dir bindir datadir)
    if(NOT IS_ABSOLUTE \"\${\${dir}}\")
      set(\${dir} \"\${CMAKE_INSTALL_PREFIX}/\${\${dir}}\")
    endif()
  endforeach()
  set(ORVANE_SHARE_EXECUTABLE \"\${bindir}/orvane-share\")
  set(ORVANE_INBOX_EXECUTABLE \"\${bindir}/orvane-inbox\")
  set(templates [==[${CMAKE_CURRENT_LIST_DIR}]==])
  # One staging folder per destination: installs to other prefixes may run
  # at the same time from this build tree.
  string(MD5 destination \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}\")
  set(staged [==[${PROJECT_BINARY_DIR}/packaging/install]==])
  set(staged \"\${staged}/\${destination}\")
  foreach(entry orvane-share orvane-inbox)
    configure_file(\"\${templates}/\${entry}.desktop.in\" \"\${staged}/\${entry}.desktop\" @ONLY)
    file(INSTALL \"\${staged}/\${entry}.desktop\" DESTINATION \"\${datadir}/applications\")
  endforeach()
  if(\"\$ENV{DESTDIR}\" STREQUAL \"\")
    find_program(update_desktop_database update-desktop-database)
    if(update_desktop_database)
      execute_process(COMMAND \"\${update_desktop_database}\" \"\${datadir}/applications\" RESULT_VARIABLE result)
      if(NOT result EQUAL 0)
        message(WARNING \"update-desktop-database \${datadir}/applications failed: \${result}\")
      endif()
    endif()
  endif()
")
