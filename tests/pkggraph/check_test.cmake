# The package graph check (scripts/pkggraph.cmake) on a fixture graph and architecture map that
# break every rule once: it must fail and name each offence.
#   cmake -DROOT=<source root> -P check_test.cmake
cmake_minimum_required(VERSION 3.25)
set(fixtures "${ROOT}/tests/fixtures/pkggraph")
execute_process(
  COMMAND ${CMAKE_COMMAND} -DGRAPH=${fixtures}/package-graph.txt -DDOC=${fixtures}/architecture.md
          -DMODE=check -P ${ROOT}/scripts/pkggraph.cmake
  RESULT_VARIABLE rc
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
if(rc EQUAL 0)
  message(FATAL_ERROR "the check passed a graph that breaks every rule:\n${out}${err}")
endif()
# The offences, without CMake's closing error report (as text: a CMake list would take the "["
# of one offence for a bracket).
string(FIND "${err}" "CMake Error" cut)
string(SUBSTRING "${err}" 0 ${cut} found)
string(STRIP "${found}" found)
file(READ "${fixtures}/expected.txt" expected)
string(STRIP "${expected}" expected)
if(NOT found STREQUAL expected)
  message(NOTICE "the check reported:\n${found}\nwanted:\n${expected}")
  message(FATAL_ERROR "the package graph check names other offences than expected")
endif()
