# cmake -P script: installs the build tree's components into fresh prefixes,
# checks that each component holds exactly its files, then builds and runs a
# small consumer program against the installed runtime and development files
# through the CMake package (shared and static) and through pkg-config
# (shared and static, with nothing but the kit's prefix to look in). Any
# failed step ends the script with an error.
foreach(required BUILD_DIR WORK_DIR CONSUMER_DIR CXX_COMPILER C_COMPILER GENERATOR PUBLIC_INCLUDE_DIR)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "InstallAndConsume: ${required} is not set")
  endif()
endforeach()

include("${CMAKE_CURRENT_LIST_DIR}/Step.cmake")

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

# Every file below `folder`, relative to it, sorted.
function(files_below variable folder)
  file(GLOB_RECURSE found LIST_DIRECTORIES false RELATIVE "${folder}" "${folder}/*")
  list(SORT found)
  set(${variable} "${found}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
file(MAKE_DIRECTORY "${WORK_DIR}")

# Installs from the build tree are serialised with the extension's install
# tests (they share the tree's install manifests, which an uninstall reads).
# The manifests of these installs are removed at once, so that no uninstall
# in the suite reaches into these prefixes.
file(LOCK "${BUILD_DIR}/tests-install.lock" GUARD PROCESS)
function(install_components prefix)
  foreach(component IN LISTS ARGN)
    step("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}" --component "${component}")
    file(REMOVE "${BUILD_DIR}/install_manifest_${component}.txt")
  endforeach()
endfunction()

# Each component alone: exactly its files. A rule without a component would
# land in "Unspecified".
install_components("${WORK_DIR}/unspecified" Unspecified)
files_below(found "${WORK_DIR}/unspecified")
if(found)
  message(FATAL_ERROR "installed outside every component: ${found}")
endif()
install_components("${WORK_DIR}/runtime" runtime)
files_below(found "${WORK_DIR}/runtime")
if(NOT found MATCHES "^lib[^;]*/libOrvaneShareKit\\.so\\.[0-9]+;lib[^;]*/libOrvaneShareKit\\.so\\.[0-9]+\\.[0-9]+\\.[0-9]+$")
  message(FATAL_ERROR "the runtime component is not the shared library alone: ${found}")
endif()
install_components("${WORK_DIR}/reference-app" reference-app)
files_below(found "${WORK_DIR}/reference-app")
list(FILTER found EXCLUDE REGEX "^share/applications/")
if(NOT found STREQUAL "bin/orvane-inbox;share/man/man1/orvane-inbox.1")
  message(FATAL_ERROR "the reference-app component holds: ${found}")
endif()

set(prefix "${WORK_DIR}/prefix")
install_components("${prefix}" development)
files_below(found "${prefix}")
list(FILTER found INCLUDE REGEX "\\.so\\.")
if(found)
  message(FATAL_ERROR "the development component holds the runtime library: ${found}")
endif()
install_components("${prefix}" runtime)
file(LOCK "${BUILD_DIR}/tests-install.lock" RELEASE)

expect_file("include/OrvaneShareKit/ShareInbox.hpp")
expect_file("include/OrvaneShareKit/Config.hpp")
expect_file("include/OrvaneShareKit/Platform/Url.hpp")
# The public headers and the generated Config.hpp, nothing of the kit's src/.
file(GLOB_RECURSE installed_headers LIST_DIRECTORIES false RELATIVE "${prefix}/include" "${prefix}/include/*")
file(GLOB_RECURSE public_headers LIST_DIRECTORIES false RELATIVE "${PUBLIC_INCLUDE_DIR}"
  "${PUBLIC_INCLUDE_DIR}/*.hpp" "${PUBLIC_INCLUDE_DIR}/*.h")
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

# pkg-config, with the kit's own folder as the only place to look: neither
# file may need another package, nor name a system include folder.
set(pkgconfig "${CMAKE_COMMAND}" -E env "PKG_CONFIG_LIBDIR=${pkgconfig_dir}" --unset=PKG_CONFIG_PATH pkg-config)
step(${pkgconfig} --variable=libdir OrvaneShareKit)
string(STRIP "${output}" libdir)
separate_arguments(extra UNIX_COMMAND "${flags}")
foreach(pc OrvaneShareKit OrvaneShareKitStatic)
  step(${pkgconfig} --cflags --libs ${pc})
  if(output MATCHES "-I/usr/include")
    message(FATAL_ERROR "${pc}.pc names a system include folder: ${output}")
  endif()
  separate_arguments(pc_flags UNIX_COMMAND "${output}")
  step("${CXX_COMPILER}" -std=c++20 ${extra} "${CONSUMER_DIR}/main.cpp" ${pc_flags} "-Wl,-rpath,${libdir}"
    -o "${WORK_DIR}/consumer-${pc}")
  expect_consumed("${WORK_DIR}/consumer-${pc}" ${pc})
endforeach()
# The C interface, compiled as C against the installed header and library.
step(${pkgconfig} --cflags --libs OrvaneShareKit)
separate_arguments(pc_flags UNIX_COMMAND "${output}")
step("${C_COMPILER}" -std=c11 -Wall -Wextra -Werror -pedantic ${extra} "${CONSUMER_DIR}/main.c" ${pc_flags}
  "-Wl,-rpath,${libdir}" -o "${WORK_DIR}/consumer-c")
expect_consumed("${WORK_DIR}/consumer-c" c)
step(readelf -d "${WORK_DIR}/consumer-OrvaneShareKit")
if(NOT output MATCHES "\\(NEEDED\\)[^\n]*\\[libOrvaneShareKit\\.so\\.[0-9]+\\]")
  message(FATAL_ERROR "the pkg-config consumer does not use the shared library:\n${output}")
endif()
step(readelf -d "${WORK_DIR}/consumer-OrvaneShareKitStatic")
if(output MATCHES "libOrvaneShareKit")
  message(FATAL_ERROR "the static pkg-config consumer uses the shared library:\n${output}")
endif()

message(STATUS "installed into ${prefix} and consumed five ways")
