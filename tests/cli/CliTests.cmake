# Included from tests/CMakeLists.txt: the command-line tests run the real
# executable, the install test builds a consumer against an installed copy of
# the kit, and the symbol test holds the shared library to its public
# interface.
target_compile_definitions(OrvaneInboxTest PRIVATE ORVANE_INBOX_EXECUTABLE="$<TARGET_FILE:orvane-inbox>"
  ORVANE_PROJECT_VERSION="${PROJECT_VERSION}")
add_dependencies(OrvaneInboxTest orvane-inbox)

add_test(NAME InstallAndConsumeTest
  COMMAND ${CMAKE_COMMAND}
    -DBUILD_DIR=${CMAKE_BINARY_DIR}
    -DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/install-and-consume
    -DCONSUMER_DIR=${CMAKE_CURRENT_SOURCE_DIR}/cli/consumer
    -DPUBLIC_INCLUDE_DIR=${PROJECT_SOURCE_DIR}/OrvaneShareKit/include
    -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
    -DC_COMPILER=${CMAKE_C_COMPILER}
    -DSANITIZE=${ORVANE_SANITIZE}
    -DGENERATOR=${CMAKE_GENERATOR}
    -P ${CMAKE_CURRENT_SOURCE_DIR}/cli/InstallAndConsume.cmake)
set_tests_properties(InstallAndConsumeTest PROPERTIES TIMEOUT 600)

add_test(NAME ExportedSymbolsTest
  COMMAND ${CMAKE_COMMAND} -DLIBRARY=$<TARGET_FILE:OrvaneShareKit> -P ${CMAKE_CURRENT_SOURCE_DIR}/cli/ExportedSymbols.cmake)
