# Interface target carrying the project's warning flags.
add_library(tamrix_warnings INTERFACE)
target_compile_options(tamrix_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(TAMRIX_WERROR)
  target_compile_options(tamrix_warnings INTERFACE -Werror)
endif()
