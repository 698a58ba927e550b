# Writes version_info.cpp (the version, commit and build date of this build) from its template.
# Runs on every build as a script:
#   cmake -DIN=... -DOUT=... -DSOURCE_DIR=... -DTAMRIX_VERSION_STRING=... [-DTAMRIX_COMMIT=...]
#         [-DTAMRIX_BUILD_DATE=...] [-DCONFIGURED_SOURCE_DATE_EPOCH=...] -P VersionInfo.cmake
# An empty TAMRIX_COMMIT means the commit checked out in SOURCE_DIR ("local" outside a git
# checkout). An empty TAMRIX_BUILD_DATE means the time SOURCE_DATE_EPOCH gives (from this run's
# environment, else the one seen when configuring), else the committer time of that commit, so
# that a rebuild of the same commit gives the same binary, manual pages and package; outside a
# git checkout, the time CMakeLists.txt was last changed. configure_file leaves OUT untouched
# when its text would not change, so only a changed value recompiles it.
foreach(var IN ITEMS IN OUT SOURCE_DIR TAMRIX_VERSION_STRING)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "VersionInfo.cmake: ${var} is not set")
  endif()
endforeach()

find_program(GIT_EXECUTABLE git)
# The output of git in SOURCE_DIR, or "" when there is no git or no checkout.
function(git_output out)
  set(${out} "" PARENT_SCOPE)
  if(GIT_EXECUTABLE)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} ${ARGN}
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE text
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE rc)
    if(rc EQUAL 0)
      set(${out} "${text}" PARENT_SCOPE)
    endif()
  endif()
endfunction()

if("${TAMRIX_BUILD_DATE}" STREQUAL "")
  set(epoch "$ENV{SOURCE_DATE_EPOCH}")
  if(epoch STREQUAL "")
    set(epoch "${CONFIGURED_SOURCE_DATE_EPOCH}")
  endif()
  if(epoch STREQUAL "")
    git_output(epoch log -1 --format=%ct HEAD)
  endif()
  if(epoch STREQUAL "")
    file(TIMESTAMP "${SOURCE_DIR}/CMakeLists.txt" epoch "%s" UTC)
  endif()
  if(NOT epoch MATCHES "^[0-9]+$")
    message(FATAL_ERROR "VersionInfo.cmake: SOURCE_DATE_EPOCH (\"${epoch}\") must be a number of seconds")
  endif()
  # string(TIMESTAMP) formats the time SOURCE_DATE_EPOCH holds.
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
  string(TIMESTAMP TAMRIX_BUILD_DATE "%Y-%m-%dT%H:%M:%SZ" UTC)
endif()

if("${TAMRIX_COMMIT}" STREQUAL "")
  git_output(TAMRIX_COMMIT rev-parse --short=12 HEAD)
  if(TAMRIX_COMMIT STREQUAL "")
    set(TAMRIX_COMMIT local)
  endif()
endif()

# The values end up in C++ string literals.
foreach(var IN ITEMS TAMRIX_VERSION_STRING TAMRIX_COMMIT TAMRIX_BUILD_DATE)
  if("${${var}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "VersionInfo.cmake: ${var} (\"${${var}}\") must not contain quotes, backslashes or line breaks")
  endif()
endforeach()

configure_file(${IN} ${OUT} @ONLY)
