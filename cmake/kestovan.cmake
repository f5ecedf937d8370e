# Build helpers shared by every package.

# Tooling: ccache and mold when present.
find_program(KESTOVAN_CCACHE ccache)
if(KESTOVAN_CCACHE)
  set(CMAKE_CXX_COMPILER_LAUNCHER ${KESTOVAN_CCACHE})
  set(CMAKE_C_COMPILER_LAUNCHER ${KESTOVAN_CCACHE})
endif()
find_program(KESTOVAN_MOLD mold)
if(KESTOVAN_MOLD)
  add_link_options(-fuse-ld=mold)
endif()

if(KESTOVAN_FUZZ)
  # Coverage-guided fuzzing: every library is instrumented for libFuzzer and checked by ASan and
  # UBSan; only the fuzz targets link libFuzzer's main (fuzz/CMakeLists.txt).
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "KESTOVAN_FUZZ needs clang (e.g. -DCMAKE_CXX_COMPILER=clang++-16)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer
                      -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KESTOVAN_SANITIZE STREQUAL "address")
  # GCC's null, alignment and object-size checks instrument every pointer use in every template
  # instantiation and more than double the compile time of a test file. Null dereferences still stop
  # the program (ASan reports the SEGV with its stack), ASan checks every access against its object's
  # bounds, and the clang fuzz tree keeps the full UBSan set.
  add_compile_options(-fsanitize=address,undefined -fno-sanitize=null,alignment,object-size
                      -fno-omit-frame-pointer -fno-sanitize-recover=undefined)
  add_link_options(-fsanitize=address,undefined)
elseif(KESTOVAN_SANITIZE STREQUAL "thread")
  add_compile_options(-fsanitize=thread -fno-omit-frame-pointer)
  add_link_options(-fsanitize=thread)
endif()

set(KESTOVAN_WARNINGS -Wall -Wextra -Wpedantic -Werror -Wno-missing-field-initializers)
# Test programs' own code is compiled without optimisation in the debug (sanitizer) trees: a batch
# of test files compiles in half the time at -O0 (measured 40 s against 19 s for eight cli tests),
# while the libraries under test keep the tree's -Og, where the tests spend their time.
set(KESTOVAN_TEST_CODE_OPTIONS $<$<CONFIG:Debug>:-O0>)
set(KESTOVAN_SRC_ROOT ${PROJECT_SOURCE_DIR}/src)

# In a TSan tree, the test files of a package that run threads of their own: those that start
# threads or tasks (std::thread, std::jthread, TaskGroup, std::async), say they test concurrency,
# or define child roles other files may start. The ASan tree runs every file; under TSan the rest
# would only repeat single-threaded checks. Other sources listed under TESTS
# (helpers) are always kept. An edit of a test file configures the tree again.
function(kestovan_concurrency_tests var)
  set(kept)
  foreach(f IN LISTS ${var})
    if(IS_ABSOLUTE ${f})
      set(abs ${f})
    else()
      set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
    endif()
    if(NOT f MATCHES "_test\\.cpp$")
      list(APPEND kept ${f})
      continue()
    endif()
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${abs})
    file(STRINGS ${abs} hits LIMIT_COUNT 1
         REGEX "std::thread|std::jthread|TaskGroup|std::async|[Cc]oncurren|[Tt]hreads|KESTOVAN_TEST_CHILD")
    if(hits)
      list(APPEND kept ${f})
    endif()
  endforeach()
  set(${var} ${kept} PARENT_SCOPE)
endfunction()

# kestovan_package(NAME event SOURCES a.cpp TESTS a_test.cpp DEPS base provider LIBS fmt::fmt
#                  [CONCURRENCY])
# Declares the static library kestovan_<NAME> (an interface library when there are no SOURCES)
# and, when TESTS are given, the GoogleTest executable <NAME>_test registered with ctest.
# DEPS name other packages; LIBS name third-party targets.
# CONCURRENCY marks a package whose threaded test files also run under ThreadSanitizer.
function(kestovan_package)
  cmake_parse_arguments(P "CONCURRENCY" "NAME" "SOURCES;TESTS;DEPS;LIBS;TEST_LIBS" ${ARGN})
  if(KESTOVAN_ONLY_CONCURRENCY AND NOT P_CONCURRENCY)
    # In a TSan tree, only packages marked CONCURRENCY (and what they need) are built.
    set(build_tests OFF)
  else()
    set(build_tests ON)
  endif()
  if(KESTOVAN_ONLY_CONCURRENCY AND P_CONCURRENCY)
    kestovan_concurrency_tests(P_TESTS)
  endif()
  if(KESTOVAN_DEV_LENIENT)
    # While several people add files to one tree, tolerate files not written yet.
    set(declared_sources ${P_SOURCES})
    foreach(kind SOURCES TESTS)
      set(kept)
      foreach(f IN LISTS P_${kind})
        if(IS_ABSOLUTE ${f})
          set(abs ${f})
        else()
          set(abs ${CMAKE_CURRENT_SOURCE_DIR}/${f})
        endif()
        if(EXISTS ${abs})
          list(APPEND kept ${f})
        else()
          message(WARNING "${P_NAME}: ${f} does not exist yet")
        endif()
      endforeach()
      set(P_${kind} ${kept})
    endforeach()
    if(declared_sources AND NOT P_SOURCES)
      return()
    endif()
  endif()
  set(lib kestovan_${P_NAME})
  list(TRANSFORM P_DEPS PREPEND kestovan_ OUTPUT_VARIABLE dep_targets)
  if(P_SOURCES)
    add_library(${lib} STATIC ${P_SOURCES})
    target_include_directories(${lib} PUBLIC ${KESTOVAN_SRC_ROOT})
    target_compile_options(${lib} PRIVATE ${KESTOVAN_WARNINGS})
    target_link_libraries(${lib} PUBLIC ${dep_targets} ${P_LIBS})
    if(KESTOVAN_UNITY)
      # Library sources in batches too. A type of one source's unnamed namespace held by a named
      # type of another source in the batch is fine here: GCC's warning about it assumes headers.
      set_target_properties(${lib} PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
      target_compile_options(${lib} PRIVATE $<$<CXX_COMPILER_ID:GNU>:-Wno-subobject-linkage>)
    endif()
  else()
    # A header-only package.
    add_library(${lib} INTERFACE)
    target_include_directories(${lib} INTERFACE ${KESTOVAN_SRC_ROOT})
    target_link_libraries(${lib} INTERFACE ${dep_targets} ${P_LIBS})
  endif()
  if(KESTOVAN_TESTS AND P_TESTS AND build_tests)
    add_executable(${P_NAME}_test ${P_TESTS})
    if(KESTOVAN_UNITY)
      # Test files compiled in batches: the templates they share (GoogleTest's, the JSON
      # library's) are instantiated once per batch. Helpers of one test file live in an unnamed
      # namespace and must not clash with another's.
      set_target_properties(${P_NAME}_test PROPERTIES UNITY_BUILD ON UNITY_BUILD_BATCH_SIZE 8)
    endif()
    target_compile_options(${P_NAME}_test PRIVATE ${KESTOVAN_WARNINGS} ${KESTOVAN_TEST_CODE_OPTIONS})
    target_compile_definitions(${P_NAME}_test PRIVATE
      KESTOVAN_FIXTURES="${PROJECT_SOURCE_DIR}/tests/fixtures")
    target_link_libraries(${P_NAME}_test PRIVATE ${lib} ${P_TEST_LIBS} kestovan_testmain)
    gtest_discover_tests(${P_NAME}_test DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 300)
  endif()
endfunction()

if(KESTOVAN_DEV_LENIENT)
  # While several people add packages to one tree, tolerate package folders not set up yet.
  macro(add_subdirectory dir)
    if(EXISTS ${CMAKE_CURRENT_SOURCE_DIR}/${dir}/CMakeLists.txt)
      _add_subdirectory(${dir} ${ARGN})
    else()
      message(WARNING "${dir} has no CMakeLists.txt yet")
    endif()
  endmacro()
endif()
