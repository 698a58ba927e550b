# Compiler flags of a fuzz build (TAMRIX_FUZZ=ON), applied to every target of the tree so that the
# product code is instrumented for coverage and checked by AddressSanitizer and
# UndefinedBehaviorSanitizer. Only the fuzz targets themselves link libFuzzer's main.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang" OR CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "TAMRIX_FUZZ needs clang 16 or later: configure with -DCMAKE_CXX_COMPILER=clang++-16")
endif()
if(TAMRIX_SANITIZE OR TAMRIX_TSAN)
  message(FATAL_ERROR "TAMRIX_FUZZ brings its own sanitizers; leave TAMRIX_SANITIZE and TAMRIX_TSAN off")
endif()
# libstdc++ 12 declares std::expected only when __cpp_concepts says C++20 concepts (202002L);
# clang 16 implements what it needs there but still reports 201907L.
add_compile_options(-Wno-builtin-macro-redefined -U__cpp_concepts -D__cpp_concepts=202002L)
# -O1 keeps executions fast while the stacks stay readable (a Debug build adds no -O of its own).
add_compile_options(-O1 -fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined
                    -fno-omit-frame-pointer)
add_link_options(-fsanitize=address,undefined)
