# Interface target carrying the project's warning flags.
add_library(tamrix_warnings INTERFACE)
target_compile_options(tamrix_warnings INTERFACE -Wall -Wextra -Wpedantic -Wshadow)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  # g++ 12 reports -Wrestrict and -Wmaybe-uninitialized false positives inside libstdc++'s string
  # and nlohmann-json once inlining is on (-O2); they say nothing about this code.
  target_compile_options(tamrix_warnings INTERFACE -Wno-restrict -Wno-maybe-uninitialized)
endif()
if(TAMRIX_WERROR)
  target_compile_options(tamrix_warnings INTERFACE -Werror)
endif()
