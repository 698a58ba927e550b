# Text files compiled into the program, such as the shell completion scripts: each one stays an
# ordinary file in the source tree and becomes, at build time, an array initializer that a source
# file includes.
#
#   tamrix_embed_text(<target> USER <source.cpp> FILES <file>...)
#
# src/<dir>/<name> becomes <build>/embedded/<dir>/<name>.inc: the file's bytes as character
# literals followed by a terminating '\0', for
#
#   constexpr char kText[] = {
#   #include "<dir>/<name>.inc"
#   };
#   constexpr std::string_view kTextView(kText, sizeof kText - 1);
#
# A change of an embedded file regenerates its .inc and recompiles <source.cpp>.
#
# Run as a script (cmake -DIN=<file> -DOUT=<inc> -P EmbedText.cmake), it writes one .inc.

if(CMAKE_SCRIPT_MODE_FILE)
  file(READ "${IN}" hex HEX)
  string(REGEX REPLACE "([0-9a-f][0-9a-f])" "'\\\\x\\1'," bytes "${hex}")
  # Sixteen characters a line.
  string(REPEAT "'.x..'," 16 line)
  string(REGEX REPLACE "(${line})" "\\1\n" bytes "${bytes}")
  file(WRITE "${OUT}.tmp" "// Generated from ${IN} by cmake/EmbedText.cmake; edit that file instead.\n${bytes}'\\0'\n")
  file(RENAME "${OUT}.tmp" "${OUT}")
  return()
endif()

set(TAMRIX_EMBED_TEXT_SCRIPT ${CMAKE_CURRENT_LIST_FILE})

function(tamrix_embed_text target)
  cmake_parse_arguments(E "" "USER" "FILES" ${ARGN})
  set(outs)
  foreach(file ${E_FILES})
    get_filename_component(in ${file} ABSOLUTE)
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/src ${in})
    set(out ${PROJECT_BINARY_DIR}/embedded/${rel}.inc)
    add_custom_command(
      OUTPUT ${out}
      COMMAND ${CMAKE_COMMAND} -DIN=${in} -DOUT=${out} -P ${TAMRIX_EMBED_TEXT_SCRIPT}
      DEPENDS ${in} ${TAMRIX_EMBED_TEXT_SCRIPT}
      COMMENT "Embedding ${rel}"
      VERBATIM)
    list(APPEND outs ${out})
  endforeach()
  target_sources(${target} PRIVATE ${outs})
  target_include_directories(${target} PRIVATE ${PROJECT_BINARY_DIR}/embedded)
  # Generated before the source that includes them is compiled, and a change recompiles it.
  set_property(SOURCE ${E_USER} APPEND PROPERTY OBJECT_DEPENDS ${outs})
endfunction()
