# End-to-end tests written for `node --test`, each file in a process of its own: by default every
# *.test.mjs file of the calling folder, against the built kestovan-cli with the scripted vendor
# as its model.
#
#   kestovan_node_tests(NAME <ctest name> CONCURRENCY <files at a time> [TARGET <build target>]
#                       [PROGRAMS <targets>...] [FILES <files>...] [ENVIRONMENT <NAME=value>...])
#
# TARGET, when given, is made: it builds nothing itself but makes the programs under test part of
# what it builds. PROGRAMS are those programs; left out, they are kestovan-cli and
# kestovan-testvendor, found by the tests through KESTOVAN_CLI_PATH and KESTOVAN_TESTVENDOR_PATH
# (other programs pass their paths in ENVIRONMENT). The tests find the pinned npm packages
# through KESTOVAN_NPM_DIR. A test that hangs fails on its own after five minutes, before
# ctest's limit ends the whole run.
find_program(KESTOVAN_NODE node REQUIRED)

function(kestovan_node_tests)
  cmake_parse_arguments(ARG "" "NAME;TARGET;CONCURRENCY" "PROGRAMS;FILES;ENVIRONMENT" ${ARGN})
  set(tests ${ARG_FILES})
  if(NOT tests)
    file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.test.mjs)
  endif()
  set(env "KESTOVAN_NPM_DIR=${CMAKE_SOURCE_DIR}/third_party/npm")
  set(programs ${ARG_PROGRAMS})
  if(NOT programs)
    set(programs kestovan-cli kestovan-testvendor)
    list(APPEND env
      "KESTOVAN_CLI_PATH=$<TARGET_FILE:kestovan-cli>"
      "KESTOVAN_TESTVENDOR_PATH=$<TARGET_FILE:kestovan-testvendor>")
  endif()
  if(ARG_TARGET)
    add_custom_target(${ARG_TARGET} ALL)
    add_dependencies(${ARG_TARGET} ${programs})
  endif()
  add_test(NAME ${ARG_NAME}
    COMMAND ${KESTOVAN_NODE} --test --test-concurrency=${ARG_CONCURRENCY} --test-timeout=300000
            ${tests}
    WORKING_DIRECTORY ${CMAKE_CURRENT_SOURCE_DIR})
  list(APPEND env ${ARG_ENVIRONMENT})
  set_tests_properties(${ARG_NAME} PROPERTIES TIMEOUT 600 ENVIRONMENT "${env}")
endfunction()
