# The values the install-time and build-time scripts of packaging/ write into
# the files they make: install folders made absolute, and texts quoted for
# the file each goes into. Included by those scripts (never by the project).

# Sets ORVANE_<dir> to ORVANE_INSTALL_<dir> made absolute against the prefix
# in force, for each <dir> given (BINDIR, DATADIR, ...).
function(orvane_absolute_install_dirs)
  foreach(dir IN LISTS ARGN)
    set(value "${ORVANE_INSTALL_${dir}}")
    if(NOT IS_ABSOLUTE "${value}")
      set(value "${CMAKE_INSTALL_PREFIX}/${value}")
    endif()
    set(ORVANE_${dir} "${value}" PARENT_SCOPE)
  endforeach()
endfunction()

# A desktop entry's Exec argument: quoted as the Desktop Entry Specification
# says (\ " ` $ escaped inside double quotes, % doubled), then escaped as a
# key-file string value (backslashes doubled, line breaks as \n).
function(orvane_desktop_exec_argument variable text)
  string(REPLACE "%" "%%" text "${text}")
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  string(REPLACE "`" "\\`" text "${text}")
  string(REPLACE "$" "\\$" text "${text}")
  set(text "\"${text}\"")
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# A word for a POSIX shell (and for GLib's shell parser, which Nemo uses):
# single quotes, a single quote written as '\''.
function(orvane_shell_word variable text)
  string(REPLACE "'" "'\\''" text "${text}")
  set(${variable} "'${text}'" PARENT_SCOPE)
endfunction()

# The same word as a key-file string value.
function(orvane_key_file_value variable text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\n" "\\n" text "${text}")
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# A C string literal: backslashes and double quotes escaped.
function(orvane_c_string variable text)
  string(REPLACE "\\" "\\\\" text "${text}")
  string(REPLACE "\"" "\\\"" text "${text}")
  set(${variable} "\"${text}\"" PARENT_SCOPE)
endfunction()
