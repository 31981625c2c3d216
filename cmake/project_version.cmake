# project_version.cmake - the project version, which names every build, and the commit it is built from.
#
# A release is MAJOR.MINOR.PATCH; every build between two releases carries the version of
# the next one with "-dev" (1.0.1-dev), so that it never passes for a release. The DLL's
# version resource holds each number in 16 bits. Run as a script,
#   cmake -DVERSION=... [-DCHANGELOG=FILE] [-DRELEASE=ON] -P project_version.cmake
# checks VERSION; with CHANGELOG, a release version must have a dated section there; with
# RELEASE=ON the version must be a release. make-dist.sh and the tests come in this way.

# boxreduce_check_version(VERSION OUT_NUMBERS): stops unless VERSION is MAJOR.MINOR.PATCH or
# MAJOR.MINOR.PATCH-dev; OUT_NUMBERS receives the three numbers.
function(boxreduce_check_version version outNumbers)
  if(NOT version MATCHES "^(([0-9]+)\\.([0-9]+)\\.([0-9]+))(-dev)?$"
      OR CMAKE_MATCH_2 GREATER 65535 OR CMAKE_MATCH_3 GREATER 65535 OR CMAKE_MATCH_4 GREATER 65535)
    set(given "'${version}'")
    if(given STREQUAL "''")
      set(given "missing")
    endif()
    message(FATAL_ERROR "The version in CMakeLists.txt, BOXREDUCE_VERSION, must be MAJOR.MINOR.PATCH "
      "for a release or MAJOR.MINOR.PATCH-dev between releases, each number from 0 to 65535; it is ${given}.")
  endif()
  set(${outNumbers} "${CMAKE_MATCH_1}" PARENT_SCOPE)
endfunction()

# boxreduce_check_release(VERSION CHANGELOG MUST_BE_RELEASE): a release version (no "-dev")
# must have its section in CHANGELOG dated, "## [1.0.1] - 2027-01-31"; with MUST_BE_RELEASE,
# a version with "-dev" is refused.
function(boxreduce_check_release version changelog mustBeRelease)
  if(version MATCHES "-dev$")
    if(mustBeRelease)
      message(FATAL_ERROR "${version} is a build between releases, not a release: a release is a "
        "commit that sets BOXREDUCE_VERSION without -dev and dates its section in CHANGELOG.md.")
    endif()
    return()
  endif()
  file(STRINGS "${changelog}" headings REGEX "^## ")
  string(REPLACE "." "\\." versionPattern "${version}")
  foreach(heading IN LISTS headings)
    if(heading MATCHES "^## \\[${versionPattern}\\] - [0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9]$")
      return()
    endif()
  endforeach()
  message(FATAL_ERROR "${version} names a release, but ${changelog} has no dated section for it "
    "(## [${version}] - YYYY-MM-DD).")
endfunction()

# boxreduce_source_commit(OUT): the commit the source tree is checked out at, its first 12
# hex digits, when the source is the top of a git checkout; empty otherwise (a source archive,
# no git). Reconfigures whenever HEAD moves, so that the version resource names the commit built.
function(boxreduce_source_commit out)
  set(${out} "" PARENT_SCOPE)
  find_package(Git QUIET)
  if(NOT GIT_FOUND)
    return()
  endif()
  execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --show-toplevel HEAD --git-path HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} RESULT_VARIABLE failed
    OUTPUT_VARIABLE answer ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(failed)
    return()
  endif()
  string(REPLACE "\n" ";" answer "${answer}")
  list(GET answer 0 top)
  list(GET answer 1 commit)
  list(GET answer 2 headFile)
  # A source tree copied into some other checkout is not that checkout's commit.
  file(REAL_PATH "${top}" top)
  file(REAL_PATH "${PROJECT_SOURCE_DIR}" source)
  if(NOT top STREQUAL source OR NOT commit MATCHES "^[0-9a-f]+$")
    return()
  endif()
  string(SUBSTRING "${commit}" 0 12 commit)
  set(${out} "${commit}" PARENT_SCOPE)

  # HEAD, and the branch file it names, change on every commit or checkout.
  set(watched "${headFile}")
  execute_process(COMMAND ${GIT_EXECUTABLE} symbolic-ref -q HEAD
    WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE branch ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
  foreach(ref ${branch} packed-refs)
    execute_process(COMMAND ${GIT_EXECUTABLE} rev-parse --git-path ${ref}
      WORKING_DIRECTORY ${PROJECT_SOURCE_DIR} OUTPUT_VARIABLE refFile ERROR_QUIET OUTPUT_STRIP_TRAILING_WHITESPACE)
    list(APPEND watched "${refFile}")
  endforeach()
  foreach(file ${watched})
    cmake_path(ABSOLUTE_PATH file BASE_DIRECTORY ${PROJECT_SOURCE_DIR})
    # A file that does not exist would make every build configure again.
    if(EXISTS "${file}")
      set_property(DIRECTORY ${PROJECT_SOURCE_DIR} APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${file}")
    endif()
  endforeach()
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  boxreduce_check_version("${VERSION}" numbers)
  if(DEFINED CHANGELOG OR RELEASE)
    if(NOT DEFINED CHANGELOG)
      set(CHANGELOG "${CMAKE_CURRENT_LIST_DIR}/../CHANGELOG.md")
    endif()
    boxreduce_check_release("${VERSION}" "${CHANGELOG}" "${RELEASE}")
  endif()
endif()
