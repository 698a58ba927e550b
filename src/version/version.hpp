// Build values: version, commit and build date, stored by the command tree at start.
#pragma once

#include <string>

namespace tamrix::version {

struct Values {
  std::string version;
  std::string commit;
  std::string date;
};

// Stores the build values (done once by NewRoot).
void Set(std::string version, std::string commit, std::string date);
// The stored values; "dev", "none", "unknown" until Set is called.
Values Current();

// The values fixed by the build system (the generated version_info.cpp).
Values BuildValues();
// The toolchain and runtime that built the program, e.g. "g++ 12.2.0 linux/amd64".
std::string Runtime();

}  // namespace tamrix::version
