# cmake -P script: installs the build tree into a fresh prefix, checks what
# landed there, then builds and runs a small consumer program against the
# installed kit through its CMake package (shared and static) and through
# pkg-config. Any failed step ends the script with an error.
foreach(required BUILD_DIR WORK_DIR CONSUMER_DIR CXX_COMPILER GENERATOR PUBLIC_INCLUDE_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "InstallAndConsume: ${required} is not set")
  endif()
endforeach()

# Runs a command; on failure prints it with its output and stops.
function(step)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT status EQUAL 0)
    string(REPLACE ";" " " shown "${ARGN}")
    message(FATAL_ERROR "step failed (${status}): ${shown}\n${out}\n${err}")
  endif()
  set(output "${out}" PARENT_SCOPE)
endfunction()

function(expect_file pattern)
  file(GLOB_RECURSE found LIST_DIRECTORIES false "${prefix}/${pattern}")
  if(NOT found)
    message(FATAL_ERROR "not installed: ${pattern}")
  endif()
  list(GET found 0 first)
  set(found_file "${first}" PARENT_SCOPE)
endfunction()

function(expect_consumed program)
  step("${program}" "${WORK_DIR}/run-${ARGV1}")
  if(NOT output MATCHES "^consumed [0-9a-f-]+\n$")
    message(FATAL_ERROR "${program} printed: ${output}")
  endif()
endfunction()

set(prefix "${WORK_DIR}/prefix")
file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")
step("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

expect_file("bin/orvane-inbox")
expect_file("include/OrvaneShareKit/ShareInbox.hpp")
expect_file("include/OrvaneShareKit/Config.hpp")
expect_file("include/OrvaneShareKit/Platform/Url.hpp")
# The public headers and the generated Config.hpp, nothing of the kit's src/.
file(GLOB_RECURSE installed_headers LIST_DIRECTORIES false RELATIVE "${prefix}/include" "${prefix}/include/*")
file(GLOB_RECURSE public_headers LIST_DIRECTORIES false RELATIVE "${PUBLIC_INCLUDE_DIR}" "${PUBLIC_INCLUDE_DIR}/*.hpp")
list(APPEND public_headers OrvaneShareKit/Config.hpp)
list(SORT installed_headers)
list(SORT public_headers)
if(NOT installed_headers STREQUAL public_headers)
  message(FATAL_ERROR "installed headers: ${installed_headers}\npublic headers: ${public_headers}")
endif()
expect_file("libOrvaneShareKit.a")
expect_file("OrvaneShareKitConfig.cmake")
expect_file("OrvaneShareKit.pc")
get_filename_component(pkgconfig_dir "${found_file}" DIRECTORY)
expect_file("libOrvaneShareKit.so.*.*.*")
step(readelf -d "${found_file}")
if(NOT output MATCHES "\\(SONAME\\)[^\n]*\\[libOrvaneShareKit\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "no versioned SONAME on ${found_file}:\n${output}")
endif()

set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()

# The CMake package.
step("${CMAKE_COMMAND}" -S "${CONSUMER_DIR}" -B "${WORK_DIR}/cmake-build" -G "${GENERATOR}"
  "-DCMAKE_CXX_COMPILER=${CXX_COMPILER}" "-DCMAKE_PREFIX_PATH=${prefix}"
  "-DCMAKE_CXX_FLAGS=${flags}" "-DCMAKE_EXE_LINKER_FLAGS=${flags}")
step("${CMAKE_COMMAND}" --build "${WORK_DIR}/cmake-build")
step(readelf -d "${WORK_DIR}/cmake-build/consumer-shared")
if(NOT output MATCHES "\\(NEEDED\\)[^\n]*\\[libOrvaneShareKit\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "consumer-shared does not use the shared library:\n${output}")
endif()
expect_consumed("${WORK_DIR}/cmake-build/consumer-shared" cmake-shared)
expect_consumed("${WORK_DIR}/cmake-build/static/consumer-static" cmake-static)

# pkg-config.
set(pkgconfig "${CMAKE_COMMAND}" -E env "PKG_CONFIG_PATH=${pkgconfig_dir}" pkg-config)
step(${pkgconfig} --cflags --libs OrvaneShareKit)
separate_arguments(pc_flags UNIX_COMMAND "${output}")
step(${pkgconfig} --variable=libdir OrvaneShareKit)
string(STRIP "${output}" libdir)
separate_arguments(extra UNIX_COMMAND "${flags}")
step("${CXX_COMPILER}" -std=c++20 ${extra} "${CONSUMER_DIR}/main.cpp" ${pc_flags} "-Wl,-rpath,${libdir}"
  -o "${WORK_DIR}/consumer-pkgconfig")
expect_consumed("${WORK_DIR}/consumer-pkgconfig" pkgconfig)

message(STATUS "installed into ${prefix} and consumed three ways")
