#include "cli/entry.hpp"

#include <cstdio>

namespace tamrix::cli {

int RunMain(int, char**) {
  std::fputs("tamrix: not built yet\n", stderr);
  return 1;
}

}  // namespace tamrix::cli
