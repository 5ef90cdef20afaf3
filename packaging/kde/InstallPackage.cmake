# Install-time part of packaging/kde: writes the share framework's package
# for the prefix in force and installs it. Runs inside cmake_install.cmake,
# after the variables ORVANE_* were set there.

foreach(dir BINDIR LIBEXECDIR DATADIR)
  set(value "${ORVANE_INSTALL_${dir}}")
  if(NOT IS_ABSOLUTE "${value}")
    set(value "${CMAKE_INSTALL_PREFIX}/${value}")
  endif()
  set(ORVANE_${dir} "${value}")
endforeach()

# A word for a POSIX shell: single quotes, a single quote written as '\''.
function(orvane_kde_shell_word variable text)
  string(REPLACE "'" "'\\''" text "${text}")
  set(${variable} "'${text}'" PARENT_SCOPE)
endfunction()
orvane_kde_shell_word(ORVANE_SHARE_JOB_SH "${ORVANE_LIBEXECDIR}/orvane-share-kde")
orvane_kde_shell_word(ORVANE_SHARE_SH "${ORVANE_BINDIR}/orvane-share")

# One staging folder per destination: installs to other prefixes may run at
# the same time from this build tree.
string(MD5 destination "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
set(staged "${ORVANE_KDE_STAGING}/${destination}")
set(package "${ORVANE_DATADIR}/kpackage/Purpose/${ORVANE_EXTENSION_ID}")

configure_file("${ORVANE_KDE_TEMPLATES}/metadata.json.in" "${staged}/metadata.json" @ONLY)
configure_file("${ORVANE_KDE_TEMPLATES}/main.sh.in" "${staged}/main.sh" @ONLY)
file(INSTALL "${staged}/metadata.json" DESTINATION "${package}"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
# The framework runs the main file itself: it must be executable.
file(INSTALL "${staged}/main.sh" DESTINATION "${package}/contents/code"
     FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
