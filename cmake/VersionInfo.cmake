# Writes version_info.cpp (the version, commit and build date of this build) from its template.
# Runs on every build as a script:
#   cmake -DIN=... -DOUT=... -DSOURCE_DIR=... -DTAMRIX_VERSION_STRING=... -DTAMRIX_COMMIT=...
#         -DTAMRIX_BUILD_DATE=... -P VersionInfo.cmake
# An empty TAMRIX_COMMIT means the commit checked out in SOURCE_DIR ("local" outside a git
# checkout). configure_file leaves OUT untouched when its text would not change, so only a
# changed value recompiles it.
foreach(var IN ITEMS IN OUT SOURCE_DIR TAMRIX_VERSION_STRING TAMRIX_BUILD_DATE)
  if(NOT DEFINED ${var} OR "${${var}}" STREQUAL "")
    message(FATAL_ERROR "VersionInfo.cmake: ${var} is not set")
  endif()
endforeach()

if("${TAMRIX_COMMIT}" STREQUAL "")
  set(TAMRIX_COMMIT local)
  find_program(GIT_EXECUTABLE git)
  if(GIT_EXECUTABLE)
    execute_process(
      COMMAND ${GIT_EXECUTABLE} rev-parse --short=12 HEAD
      WORKING_DIRECTORY ${SOURCE_DIR}
      OUTPUT_VARIABLE head
      OUTPUT_STRIP_TRAILING_WHITESPACE
      ERROR_QUIET
      RESULT_VARIABLE rc)
    if(rc EQUAL 0 AND NOT head STREQUAL "")
      set(TAMRIX_COMMIT ${head})
    endif()
  endif()
endif()

# The values end up in C++ string literals.
foreach(var IN ITEMS TAMRIX_VERSION_STRING TAMRIX_COMMIT TAMRIX_BUILD_DATE)
  if("${${var}}" MATCHES "[\"\\\\\n]")
    message(FATAL_ERROR "VersionInfo.cmake: ${var} (\"${${var}}\") must not contain quotes, backslashes or line breaks")
  endif()
endforeach()

configure_file(${IN} ${OUT} @ONLY)
