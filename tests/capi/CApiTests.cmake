# Included from tests/CMakeLists.txt: the C interface from a program compiled
# as C, and the Python module over it, both against the build tree's shared
# library.
add_executable(CInterfaceTest capi/CInterfaceTest.c)
set_target_properties(CInterfaceTest PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
target_compile_options(CInterfaceTest PRIVATE -Wall -Wextra -Werror -pedantic)
target_compile_definitions(CInterfaceTest PRIVATE ORVANE_EXPECTED_VERSION="${PROJECT_VERSION}")
target_link_libraries(CInterfaceTest PRIVATE OrvaneShareKit)
add_dependencies(CInterfaceTest orvane-inbox)
add_test(NAME CInterfaceTest
  COMMAND sh -c "rm -rf \"$1\" && exec \"$0\" \"$2\" \"$1\""
    $<TARGET_FILE:CInterfaceTest> ${CMAKE_CURRENT_BINARY_DIR}/c-interface $<TARGET_FILE:orvane-inbox>)
set_tests_properties(CInterfaceTest PROPERTIES LABELS unit TIMEOUT 120)

# A main application of its own on the C interface, the receiver of the
# stand-in receiver test.
if(ORVANE_BUILD_EXTENSION)
  add_executable(orvane-stand-in capi/StandInReceiver.c)
  set_target_properties(orvane-stand-in PROPERTIES C_STANDARD 11 C_STANDARD_REQUIRED ON C_EXTENSIONS OFF)
  target_compile_options(orvane-stand-in PRIVATE -Wall -Wextra -Werror -pedantic)
  target_link_libraries(orvane-stand-in PRIVATE OrvaneShareKit)
  orvane_add_test(StandInReceiverTest capi/StandInReceiverTest.cpp)
  target_link_libraries(StandInReceiverTest PRIVATE OrvaneProgramsSupport)
  add_dependencies(StandInReceiverTest orvane-stand-in orvane-share orvane-media-types-list)
  target_compile_definitions(StandInReceiverTest PRIVATE ORVANE_STAND_IN_EXECUTABLE="$<TARGET_FILE:orvane-stand-in>")
endif()

find_package(Python3 COMPONENTS Interpreter)
if(NOT Python3_FOUND)
  message(STATUS "No Python 3 interpreter: the Python module's tests are not run")
  return()
endif()
# The interpreter is not instrumented: the sanitizer's runtime must come
# first for the instrumented library to load into it.
set(python_environment
  "PYTHONPATH=${PROJECT_BINARY_DIR}/python"
  "PYTHONDONTWRITEBYTECODE=1"
  "ORVANE_INBOX=$<TARGET_FILE:orvane-inbox>"
  "ORVANE_BUILD_DIR=${PROJECT_BINARY_DIR}"
  "ORVANE_CMAKE_COMMAND=${CMAKE_COMMAND}"
  "ORVANE_LINK_SCHEME=${ORVANE_LINK_SCHEME}"
  "ORVANE_APP_GROUP=${ORVANE_APP_GROUP}"
  "ORVANE_PROJECT_VERSION=${PROJECT_VERSION}")
if(ORVANE_BUILD_EXTENSION)
  list(APPEND python_environment "ORVANE_SHARE=$<TARGET_FILE:orvane-share>")
endif()
if(ORVANE_SANITIZE MATCHES "address")
  # The C++ runtime too, or the sanitizer finds no exception machinery to
  # intercept when the library brings it in later.
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libasan.so
    OUTPUT_VARIABLE asan_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=libstdc++.so.6
    OUTPUT_VARIABLE cxx_runtime OUTPUT_STRIP_TRAILING_WHITESPACE)
  list(APPEND python_environment "LD_PRELOAD=${asan_runtime}:${cxx_runtime}" "ASAN_OPTIONS=detect_leaks=0")
endif()
add_test(NAME PythonModuleTest
  COMMAND ${Python3_EXECUTABLE} -m unittest -v test_orvane_share_kit
  WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR}/python)
set_tests_properties(PythonModuleTest PROPERTIES LABELS process TIMEOUT 300 ENVIRONMENT "${python_environment}")
