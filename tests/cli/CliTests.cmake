# Included from tests/CMakeLists.txt: the command-line tests run the real
# executable, and the install test builds a consumer against an installed copy
# of the kit.
target_compile_definitions(OrvaneInboxTest PRIVATE ORVANE_INBOX_EXECUTABLE="$<TARGET_FILE:orvane-inbox>"
  ORVANE_PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(OrvaneInboxTest orvane-inbox)

add_test(NAME InstallAndConsumeTest
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-and-consume
    -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/cli/consumer
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DSANITIZE=${ORVANE_SANITIZE}
    -DGENERATOR=${CMAKE_GENERATOR}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cli/InstallAndConsume.cmake)
set_tests_properties(InstallAndConsumeTest PROPERTIES TIMEOUT 600)
