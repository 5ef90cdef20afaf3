# Refreshing the desktop database of an applications folder, shared by the
# install and the uninstall scripts. Not for staged installs (DESTDIR): the
# folder there is not the one the desktop reads.
function(orvane_refresh_desktop_database applications)
  if(NOT "$ENV{DESTDIR}" STREQUAL "")
    return()
  endif()
  find_program(update_desktop_database update-desktop-database)
  if(update_desktop_database)
    execute_process(COMMAND "${update_desktop_database}" "${applications}" RESULT_VARIABLE result)
    if(NOT result EQUAL 0)
      message(WARNING "update-desktop-database ${applications} failed: ${result}")
    endif()
  endif()
endfunction()
