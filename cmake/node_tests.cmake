# End-to-end tests written for `node --test`: every *.test.mjs file of the calling folder, each in a
# process of its own, against the built kestovan-cli with the scripted vendor as its model.
#
#   kestovan_node_tests(NAME <ctest name> TARGET <build target> CONCURRENCY <files at a time>
#                       [ENVIRONMENT <NAME=value>...])
#
# The target builds nothing itself; it makes the programs under test part of what it builds. The
# tests find the programs and the pinned npm packages through KESTOVAN_CLI_PATH,
# KESTOVAN_TESTVENDOR_PATH and KESTOVAN_NPM_DIR. A test that hangs fails on its own after five
# minutes, before ctest's limit ends the whole run.
find_program(KESTOVAN_NODE node REQUIRED)

function(kestovan_node_tests)
  cmake_parse_arguments(ARG "" "NAME;TARGET;CONCURRENCY" "ENVIRONMENT" ${ARGN})
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs)
  add_custom_target(${ARG_TARGET} ALL)
  add_dependencies(${ARG_TARGET} kestovan-cli kestovan-testvendor)
  add_test(NAME ${ARG_NAME}
    COMMAND ${KESTOVAN_NODE} --test --test-concurrency=${ARG_CONCURRENCY} --test-timeout=300000
            ${tests}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  set(env
    "KESTOVAN_CLI_PATH=$<TARGET_FILE:kestovan-cli>"
    "KESTOVAN_TESTVENDOR_PATH=$<TARGET_FILE:kestovan-testvendor>"
    "KESTOVAN_NPM_DIR=${CMAKE_SOURCE_DIR}/third_party/npm"
    ${ARG_ENVIRONMENT})
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 600 ENVIRONMENT "${env}")
endfunction()
