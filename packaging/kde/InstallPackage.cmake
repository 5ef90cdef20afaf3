# Install-time part of packaging/kde: writes the share framework's package
# for the prefix in force and installs it. Runs inside cmake_install.cmake,
# after the variables ORVANE_* were set there.

include("${CMAKE_CURRENT_LIST_DIR}/../InstallValues.cmake")
orvane_absolute_install_dirs(BINDIR LIBEXECDIR DATADIR)

orvane_shell_word(ORVANE_SHARE_JOB_SH "${ORVANE_LIBEXECDIR}/orvane-share-kde")
orvane_shell_word(ORVANE_SHARE_SH "${ORVANE_BINDIR}/orvane-share")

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
