# The package graph as the configured build has it, written to
# ${CMAKE_BINARY_DIR}/package-graph.txt for scripts/pkggraph and the package_graph test. A
# package is a folder added under src/ (in the order src/CMakeLists.txt adds it; a folder its
# CMakeLists.txt adds follows it); its name is the folder below src/ with "/" turned into "_"
# (src/provider/openai is provider_openai). One line a package:
#   <name>|<folder below src>|<packages it links, space-separated>|<third-party libraries>
# The links are those of the package's libraries as CMake holds them, whether they came through
# kestovan_package's DEPS and LIBS or a target_link_libraries call of the package's own.

function(kestovan_package_folders dir out)
  set(folders ${${out}})
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(sub IN LISTS subdirs)
    list(APPEND folders ${sub})
    kestovan_package_folders(${sub} folders)
  endforeach()
  set(${out} ${folders} PARENT_SCOPE)
endfunction()

function(kestovan_write_package_graph file)
  set(folders)
  kestovan_package_folders(${KESTOVAN_SRC_ROOT} folders)
  set(names)
  foreach(folder IN LISTS folders)
    file(RELATIVE_PATH rel ${KESTOVAN_SRC_ROOT} ${folder})
    string(REPLACE "/" "_" name ${rel})
    list(APPEND names ${name})
    set(rel_${name} ${rel})
    set(libs_${name})
    get_property(targets DIRECTORY ${folder} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(STATIC|SHARED|OBJECT|INTERFACE)_LIBRARY$")
        list(APPEND libs_${name} ${t})
        set(package_of_${t} ${name})
      endif()
    endforeach()
  endforeach()

  set(text "")
  foreach(name IN LISTS names)
    set(deps)
    set(third)
    foreach(t IN LISTS libs_${name})
      get_target_property(type ${t} TYPE)
      if(type STREQUAL "INTERFACE_LIBRARY")
        get_target_property(links ${t} INTERFACE_LINK_LIBRARIES)
      else()
        get_target_property(links ${t} LINK_LIBRARIES)
      endif()
      if(NOT links)
        continue()
      endif()
      foreach(item IN LISTS links)
        string(REGEX REPLACE "^\\$<LINK_ONLY:(.*)>$" "\\1" item "${item}")
        if(DEFINED package_of_${item})
          if(NOT package_of_${item} STREQUAL name)
            list(APPEND deps ${package_of_${item}})
          endif()
        else()
          list(APPEND third ${item})
        endif()
      endforeach()
    endforeach()
    list(REMOVE_DUPLICATES deps)
    list(REMOVE_DUPLICATES third)
    list(JOIN deps " " deps)
    list(JOIN third " " third)
    string(APPEND text "${name}|${rel_${name}}|${deps}|${third}\n")
  endforeach()
  file(CONFIGURE OUTPUT ${file} CONTENT "${text}" @ONLY)
endfunction()

kestovan_write_package_graph(${CMAKE_BINARY_DIR}/package-graph.txt)

if(KESTOVAN_TESTS AND NOT KESTOVAN_ONLY_CONCURRENCY)
  # The package order of src/CMakeLists.txt and docs/architecture.md, and proc's freedom from
  # libcurl.
  add_test(NAME package_graph
    COMMAND ${CMAKE_COMMAND} -DGRAPH=${CMAKE_BINARY_DIR}/package-graph.txt
            -DROOT=${PROJECT_SOURCE_DIR} -DMODE=check -P ${PROJECT_SOURCE_DIR}/scripts/pkggraph.cmake)
  # The check itself, on a fixture that breaks every rule.
  add_test(NAME package_graph_check
    COMMAND ${CMAKE_COMMAND} -DROOT=${PROJECT_SOURCE_DIR}
            -P ${PROJECT_SOURCE_DIR}/tests/pkggraph/check_test.cmake)
endif()
