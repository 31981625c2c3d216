# project_version.cmake - the check of the project version, which names every release.
#
# The DLL's version resource holds each of its numbers in 16 bits, and the zip's name and
# boxreduce --version take it as it is written: three numbers, nothing else. Run as a
# script, cmake -DVERSION=... -P project_version.cmake checks VERSION (the tests' way in).

function(boxreduce_check_version version)
  if(NOT version MATCHES "^([0-9]+)\\.([0-9]+)\\.([0-9]+)$"
      OR CMAKE_MATCH_1 GREATER 65535 OR CMAKE_MATCH_2 GREATER 65535 OR CMAKE_MATCH_3 GREATER 65535)
    set(given "'${version}'")
    if(given STREQUAL "''")
      set(given "missing")
    endif()
    message(FATAL_ERROR "The project version in CMakeLists.txt, project(boxReduce VERSION ...), "
      "must be MAJOR.MINOR.PATCH, each a number from 0 to 65535; it is ${given}.")
  endif()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  boxreduce_check_version("${VERSION}")
endif()
