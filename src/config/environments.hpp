// The built-in environment table: environment name -> gateway base URL (fixed at build time by the
// TAMRIX_URL_DEV, TAMRIX_URL_TEST and TAMRIX_URL_PROD cache variables of CMakeLists.txt).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace tamrix::config {

using EnvironmentName = std::string;

// The names of the table in ascending byte order: dev, prod, test.
std::vector<EnvironmentName> KnownEnvironmentNames();
// The table's URL for `name`, or nothing when the name is not in the table (exact match).
std::optional<std::string> LookupURL(std::string_view name);
// `text` itself when the table holds it; otherwise a plain error
// "unknown environment %q; valid: [dev prod test]".
errs::Result<EnvironmentName> ParseEnvironment(std::string_view text);

}  // namespace tamrix::config
