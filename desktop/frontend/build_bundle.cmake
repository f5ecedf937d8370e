# Builds the front end with Vite and compiles the built files into the C source of a GResource.
#
#   cmake -DFRONTEND_DIR=<desktop/frontend> -DNPM=<npm> -DCOMPILER=<glib-compile-resources>
#         -DDIST=<output folder> -DXML=<.gresource.xml> -DSOURCE=<generated .c> -P build_bundle.cmake
#
# The file names carry content hashes, so the list of files is only known after the build: the
# resource description is written here, not at configure time.
cmake_minimum_required(VERSION 3.25)

if(NOT EXISTS "${FRONTEND_DIR}/node_modules/.bin/vite")
  message(FATAL_ERROR "desktop/frontend: node_modules is missing (${FRONTEND_DIR}/node_modules); "
                      "run scripts/setup to install the front end's npm packages")
endif()

execute_process(
  COMMAND "${NPM}" run build --silent -- --outDir "${DIST}" --emptyOutDir --logLevel warn
  WORKING_DIRECTORY "${FRONTEND_DIR}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "desktop/frontend: the front end's build failed (npm run build: ${rc})")
endif()
if(NOT EXISTS "${DIST}/index.html")
  message(FATAL_ERROR "desktop/frontend: the build left no index.html in ${DIST}")
endif()

file(GLOB_RECURSE files RELATIVE "${DIST}" "${DIST}/*")
list(SORT files)
set(entries "")
foreach(f IN LISTS files)
  string(REPLACE "&" "&amp;" f "${f}")
  string(REPLACE "<" "&lt;" f "${f}")
  string(REPLACE ">" "&gt;" f "${f}")
  string(APPEND entries "    <file>${f}</file>\n")
endforeach()
file(WRITE "${XML}" "<?xml version=\"1.0\" encoding=\"UTF-8\"?>
<gresources>
  <gresource prefix=\"/dev/kestovan/desktop/app\">
${entries}  </gresource>
</gresources>
")

execute_process(
  COMMAND "${COMPILER}" "--sourcedir=${DIST}" "--target=${SOURCE}" --generate-source
          --c-name kestovan_desktop_bundle --manual-register "${XML}"
  RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "desktop/frontend: glib-compile-resources failed (${rc})")
endif()
