# cmake -P script: each program's manual page (MAN_DIR/<program>.1) is in
# step with its --help: the same options, the same commands (the entries of
# the page's COMMANDS section against the command lines of the usage), the
# same exit statuses; and groff renders the page without a warning.
# PROGRAMS lists name=executable pairs.
cmake_minimum_required(VERSION 3.25)

include("${CMAKE_CURRENT_LIST_DIR}/Step.cmake")

# The sorted, distinct long options named in `text`.
function(options_of variable text)
  string(REGEX MATCHALL "--[a-z][a-z-]*" found "${text}")
  list(REMOVE_DUPLICATES found)
  list(SORT found)
  set(${variable} "${found}" PARENT_SCOPE)
endfunction()

# The text of section `name` of the page: from ".SH name" to the next ".SH".
function(section variable page name)
  string(FIND "${page}" "\n.SH ${name}\n" start)
  if(start EQUAL -1)
    set(${variable} "" PARENT_SCOPE)
    return()
  endif()
  string(SUBSTRING "${page}" ${start} -1 rest)
  string(SUBSTRING "${rest}" 1 -1 rest)
  string(FIND "${rest}" "\n.SH " end)
  string(SUBSTRING "${rest}" 0 ${end} text)
  set(${variable} "${text}" PARENT_SCOPE)
endfunction()

# The first word of every entry (".TP" then a line) of `text`, sorted.
function(entries_of variable text)
  string(REGEX MATCHALL "\n\\.TP\n\\.[BI]R? [^ \n]+" found "${text}")
  set(words "")
  foreach(entry IN LISTS found)
    string(REGEX REPLACE "^\n\\.TP\n\\.[BI]R? " "" word "${entry}")
    string(REGEX REPLACE "\\\\f.$" "" word "${word}")
    list(APPEND words "${word}")
  endforeach()
  list(SORT words)
  set(${variable} "${words}" PARENT_SCOPE)
endfunction()

set(failures "")
foreach(pair IN LISTS PROGRAMS)
  string(REGEX REPLACE "=.*" "" name "${pair}")
  string(REGEX REPLACE "^[^=]*=" "" executable "${pair}")
  step("${executable}" --help)
  set(help "${output}")
  file(READ "${MAN_DIR}/${name}.1" page)
  # Roff's \- is the dash a user types; examples and cross references may
  # name other programs' options.
  string(REPLACE "\\-" "-" page "${page}")
  string(FIND "${page}" "\n.SH EXAMPLES\n" examples)
  string(SUBSTRING "${page}" 0 ${examples} described)

  options_of(help_options "${help}")
  options_of(page_options "${described}")
  message(STATUS "${name}: options ${help_options}")
  if(NOT help_options OR NOT help_options STREQUAL page_options)
    list(APPEND failures "${name}: options of --help: ${help_options}\n  of the page: ${page_options}")
  endif()

  # Commands: the lines "  command ..." after "Commands:" in the usage.
  string(FIND "${help}" "\nCommands:\n" commands_start)
  if(NOT commands_start EQUAL -1)
    string(SUBSTRING "${help}" ${commands_start} -1 commands)
    string(REGEX MATCHALL "\n  [a-z][a-z-]*" help_commands "${commands}")
    list(TRANSFORM help_commands REPLACE "^\n  " "")
    list(REMOVE_DUPLICATES help_commands)
    list(SORT help_commands)
    section(page_commands_text "${page}" "COMMANDS")
    entries_of(page_commands "\n${page_commands_text}")
    message(STATUS "${name}: commands ${help_commands}")
    if(NOT help_commands OR NOT help_commands STREQUAL page_commands)
      list(APPEND failures "${name}: commands of --help: ${help_commands}\n  of the page: ${page_commands}")
    endif()
  endif()

  # Exit statuses: the numbers of the usage's last paragraph against the
  # entries of EXIT STATUS.
  string(FIND "${help}" "Exit status:" exit_start)
  string(SUBSTRING "${help}" ${exit_start} -1 exit_text)
  string(REGEX MATCHALL "(^|[ \n])[0-9]( |$)" help_statuses "${exit_text}")
  list(TRANSFORM help_statuses STRIP)
  list(SORT help_statuses)
  section(page_exit_text "${page}" "EXIT STATUS")
  entries_of(page_statuses "\n${page_exit_text}")
  message(STATUS "${name}: exit statuses ${help_statuses}")
  if(NOT help_statuses OR NOT help_statuses STREQUAL page_statuses)
    list(APPEND failures "${name}: exit statuses of --help: ${help_statuses}\n  of the page: ${page_statuses}")
  endif()

  step(groff -man -ww -z -Tutf8 "${MAN_DIR}/${name}.1")
  if(NOT errors STREQUAL "")
    list(APPEND failures "${name}: groff warns:\n${errors}")
  endif()
endforeach()

if(failures)
  list(JOIN failures "\n" shown)
  message(FATAL_ERROR "${shown}")
endif()
