# Writes the installable data that the built programs produce about themselves (cmake -P):
#   OUT/man/man1/*.1.gz                         `tamrix __man` (one page per command) and the
#                                               simulator's `--man`, gzip -9n
#   OUT/bash-completion/completions/tamrix      `tamrix completion bash`
#   OUT/zsh/vendor-completions/_tamrix          `tamrix completion zsh`
#   OUT/fish/vendor_completions.d/tamrix.fish   `tamrix completion fish`
#   OUT/doc/tamrix/changelog.gz, copyright      the package's changelog entry and copyright file
# Everything is made in OUT.new, which replaces OUT only once it is complete.
#
# Variables: TAMRIX, SIM (may be empty), OUT, SOURCE_DIR, PACKAGE_VERSION, MAINTAINER.
cmake_minimum_required(VERSION 3.25)

set(tmp "${OUT}.new")
file(REMOVE_RECURSE "${tmp}")
foreach(dir man/man1 bash-completion/completions zsh/vendor-completions fish/vendor_completions.d doc/tamrix)
  file(MAKE_DIRECTORY "${tmp}/${dir}")
endforeach()

# None of these commands reads the configuration, the token store or the environment.
function(run_to_file file)
  execute_process(COMMAND ${ARGN} OUTPUT_FILE "${file}" RESULT_VARIABLE rc ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${ARGN} failed (${rc}): ${err}")
  endif()
endfunction()

execute_process(COMMAND "${TAMRIX}" __man "${tmp}/man/man1" OUTPUT_QUIET RESULT_VARIABLE rc ERROR_VARIABLE err)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "tamrix __man failed (${rc}): ${err}")
endif()
if(SIM)
  run_to_file("${tmp}/man/man1/tamrix-gateway-sim.1" "${SIM}" --man)
endif()
run_to_file("${tmp}/bash-completion/completions/tamrix" "${TAMRIX}" completion bash)
run_to_file("${tmp}/zsh/vendor-completions/_tamrix" "${TAMRIX}" completion zsh)
run_to_file("${tmp}/fish/vendor_completions.d/tamrix.fish" "${TAMRIX}" completion fish)

# The changelog entry carries the build date of the binary itself (as its manual pages do), so
# that the package says one date and is the same on every rebuild of a commit.
run_to_file("${tmp}/version.json" "${TAMRIX}" --output json version)
file(READ "${tmp}/version.json" version_json)
file(REMOVE "${tmp}/version.json")
string(JSON BUILD_DATE GET "${version_json}" buildDate)
execute_process(COMMAND date -u -R -d "${BUILD_DATE}" OUTPUT_VARIABLE TAMRIX_CHANGELOG_DATE
                OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
set(TAMRIX_PACKAGE_VERSION "${PACKAGE_VERSION}")
set(TAMRIX_MAINTAINER "${MAINTAINER}")
configure_file("${SOURCE_DIR}/packaging/changelog.in" "${tmp}/doc/tamrix/changelog" @ONLY)
file(COPY "${SOURCE_DIR}/packaging/copyright" DESTINATION "${tmp}/doc/tamrix")

file(GLOB pages "${tmp}/man/man1/*.1")
execute_process(COMMAND gzip -9n ${pages} "${tmp}/doc/tamrix/changelog" COMMAND_ERROR_IS_FATAL ANY)

file(REMOVE_RECURSE "${OUT}")
file(RENAME "${tmp}" "${OUT}")
