# Writes the build record of the source tree: the git revision it was built from and whether the
# working tree had changes. Run on every build (cmake -P); the header is replaced only when its
# content changes, so an unchanged tree recompiles nothing.
#
#   cmake -DSOURCE_DIR=<tree> -DOUTPUT=<header> [-DBUILTIN_REVISION=<text>] -P source_revision.cmake
#
# Without git, outside a work tree, or inside a work tree that is not SOURCE_DIR's own (a tree
# unpacked within another repository), the revision is forty zeros and the tree is not modified.
# BUILTIN_REVISION is the release setting KESTOVAN_SOURCE_REVISION, written as given; the program
# checks it.

if(NOT SOURCE_DIR OR NOT OUTPUT)
  message(FATAL_ERROR "source_revision.cmake needs SOURCE_DIR and OUTPUT")
endif()

set(revision "0000000000000000000000000000000000000000")
set(modified "false")

find_program(GIT_PROGRAM git)
if(GIT_PROGRAM)
  execute_process(
    COMMAND ${GIT_PROGRAM} -C ${SOURCE_DIR} rev-parse --show-toplevel HEAD
    RESULT_VARIABLE rc
    OUTPUT_VARIABLE out
    ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(rc EQUAL 0)
    string(REPLACE "\n" ";" lines "${out}")
    list(LENGTH lines n)
    if(n EQUAL 2)
      list(GET lines 0 top)
      list(GET lines 1 head)
      file(REAL_PATH "${top}" top_real)
      file(REAL_PATH "${SOURCE_DIR}" source_real)
      string(TOLOWER "${head}" head)
      if(top_real STREQUAL source_real AND head MATCHES "^[0-9a-f]+$")
        string(LENGTH "${head}" len)
        if(len EQUAL 40)
          set(revision "${head}")
          execute_process(
            COMMAND ${GIT_PROGRAM} --no-optional-locks -C ${SOURCE_DIR} status --porcelain
            RESULT_VARIABLE rc
            OUTPUT_VARIABLE status
            ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
          if(rc EQUAL 0 AND NOT status STREQUAL "")
            set(modified "true")
          endif()
        endif()
      endif()
    endif()
  endif()
endif()

# A C++ string literal of the built-in setting: every byte outside printable ASCII, and the quote
# and backslash, as a hexadecimal escape.
set(builtin "")
if(DEFINED BUILTIN_REVISION)
  string(LENGTH "${BUILTIN_REVISION}" blen)
  if(blen GREATER 0)
    math(EXPR last "${blen} - 1")
    foreach(i RANGE 0 ${last})
      string(SUBSTRING "${BUILTIN_REVISION}" ${i} 1 ch)
      if(ch MATCHES "^[0-9A-Za-z +._-]$")
        string(APPEND builtin "${ch}")
      else()
        # Anything else is written as an escape the compiler reads back exactly.
        string(HEX "${ch}" hex)
        string(LENGTH "${hex}" hlen)
        set(j 0)
        while(j LESS hlen)
          string(SUBSTRING "${hex}" ${j} 2 byte)
          string(APPEND builtin "\\x${byte}\"\"")
          math(EXPR j "${j} + 2")
        endwhile()
      endif()
    endforeach()
  endif()
endif()

set(content "// The build record of the source tree, written by cmake/source_revision.cmake. Do not edit.
#pragma once

#include <string_view>

namespace kestovan::remote::protocol::buildrecord {

// The release setting KESTOVAN_SOURCE_REVISION (empty when not set).
inline constexpr std::string_view kBuiltinRevision = \"${builtin}\";
// \"vcs.revision\" and \"vcs.modified\" of the tree the program was built from.
inline constexpr std::string_view kVcsRevision = \"${revision}\";
inline constexpr std::string_view kVcsModified = \"${modified}\";

}  // namespace kestovan::remote::protocol::buildrecord
")

set(current "")
if(EXISTS "${OUTPUT}")
  file(READ "${OUTPUT}" current)
endif()
if(NOT current STREQUAL content)
  get_filename_component(dir "${OUTPUT}" DIRECTORY)
  file(MAKE_DIRECTORY "${dir}")
  # Written beside the header and renamed over it, so a reader never sees half a file.
  file(WRITE "${OUTPUT}.tmp" "${content}")
  file(RENAME "${OUTPUT}.tmp" "${OUTPUT}")
endif()
