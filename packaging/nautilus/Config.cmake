# Build-time part of the GNOME Files module: writes its configuration header
# from the list of media types. Run with -DTYPES=<media-types.txt>
# -DSHARE=<orvane-share relative to the module's folder> -DOUTPUT=<header>.
file(STRINGS "${TYPES}" types)
if(NOT types)
  message(FATAL_ERROR "${TYPES} lists no type")
endif()
include("${CMAKE_CURRENT_LIST_DIR}/../InstallValues.cmake")
set(header "/* Generated from the build's list of media types. */\n#pragma once\n\n")
string(APPEND header "static const char *const orvane_media_types[] = {\n")
foreach(type IN LISTS types)
  orvane_c_string(quoted "${type}")
  string(APPEND header "    ${quoted},\n")
endforeach()
string(APPEND header "    0,\n};\n\n")
orvane_c_string(quoted "${SHARE}")
string(APPEND header "#define ORVANE_SHARE_FROM_MODULE ${quoted}\n")
file(WRITE "${OUTPUT}.partial" "${header}")
file(RENAME "${OUTPUT}.partial" "${OUTPUT}")
