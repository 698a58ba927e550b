/*
 * Keeps the process-wide build values behind a mutex, so Set and Current see a whole Values
 * triple. It also describes the compiler and architecture that built the program.
 */
#include "version/version.hpp"

#include <mutex>

namespace tamrix::version {

namespace {
// mu guards every read and write of `current`.
std::mutex mu;
Values current{"dev", "none", "unknown"};

// The two levels make the macro argument expand before it is stringized, which yields the number
// and not the macro's name.
#define TAMRIX_STR2(x) #x
#define TAMRIX_STR(x) TAMRIX_STR2(x)
}  // namespace

void Set(std::string version, std::string commit, std::string date) {
  std::lock_guard lock(mu);
  current = Values{std::move(version), std::move(commit), std::move(date)};
}

Values Current() {
  std::lock_guard lock(mu);
  // The copy is made while the lock is held.
  return current;
}

// BuildValues() is in the generated version_info.cpp (see src/version/version_info.cpp.in).

std::string Runtime() {
#if defined(__clang__)
  std::string compiler = "clang " __clang_version__;
#elif defined(__GNUC__)
  std::string compiler =
      "g++ " TAMRIX_STR(__GNUC__) "." TAMRIX_STR(__GNUC_MINOR__) "." TAMRIX_STR(__GNUC_PATCHLEVEL__);
#else
  std::string compiler = "c++";
#endif
#if defined(__x86_64__)
  const char* arch = "amd64";
#elif defined(__aarch64__)
  const char* arch = "arm64";
#else
  const char* arch = "unknown";
#endif
  return compiler + " linux/" + arch;
}

}  // namespace tamrix::version
