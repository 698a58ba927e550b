// The effective settings of one invocation: environment, base URL and client settings.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "api/environments.hpp"
#include "config/schema.hpp"
#include "errs/errs.hpp"

namespace tamrix::config {

// Where Resolved::BaseURL came from.
inline constexpr const char* kSourceOverride = "flag-or-env";
inline constexpr const char* kSourceCompiledIn = "compiled-in";

// The effective settings of one invocation.
struct Resolved {
  api::EnvironmentName Env;
  std::string BaseURL;  // without trailing slashes when it came from an override
  std::chrono::nanoseconds Timeout{0};
  int64_t Retries = 0;
  bool Insecure = false;
  std::string Output;
  std::string LogFormat;
  std::string Username;
  std::string BaseURLSource;  // kSourceOverride or kSourceCompiledIn
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// The names of the built-in environment table, sorted: dev, prod, test.
std::vector<std::string> KnownEnvironmentNames();

// Combines the --env value (empty for none), a base URL override (empty for none) and the
// configuration into the effective settings. An unknown environment name is CONFIG_ERROR with
// the text "unknown environment %q; valid: [dev prod test]".
errs::Result<Resolved> Resolve(std::string_view envFlag, std::string_view baseURLOverride, const Schema& schema);

}  // namespace tamrix::config
