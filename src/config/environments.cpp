/*
 * Maps each environment name to its gateway URL, taken from macros the build must define; a
 * missing one stops compilation. The table stays sorted by name, so KnownEnvironmentNames lists
 * names in that order. LookupURL compares exactly and case-sensitively. ParseEnvironment accepts a
 * name only when LookupURL finds it.
 */
#include "config/environments.hpp"

#include <array>
#include <utility>

#include "util/strings.hpp"

// The build passes the URLs; this file holds no copy of them.
#if !defined(TAMRIX_URL_DEV) || !defined(TAMRIX_URL_TEST) || !defined(TAMRIX_URL_PROD)
#error "TAMRIX_URL_DEV, TAMRIX_URL_TEST and TAMRIX_URL_PROD come from the cache variables of CMakeLists.txt"
#endif

namespace tamrix::config {

namespace {
// Sorted by name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTable = {{
    {"dev", TAMRIX_URL_DEV},
    {"prod", TAMRIX_URL_PROD},
    {"test", TAMRIX_URL_TEST},
}};
}  // namespace

std::vector<EnvironmentName> KnownEnvironmentNames() {
  std::vector<EnvironmentName> out;
  out.reserve(kTable.size());
  for (const auto& [name, url] : kTable) out.emplace_back(name);
  return out;
}

std::optional<std::string> LookupURL(std::string_view name) {
  for (const auto& [n, url] : kTable) {
    if (n == name) return std::string(url);
  }
  return std::nullopt;
}

// Exact matching means "Dev" fails, and the error lists the valid names.
errs::Result<EnvironmentName> ParseEnvironment(std::string_view text) {
  if (LookupURL(text)) return EnvironmentName(text);
  return errs::fail(errs::Errorf("unknown environment {}; valid: {}", util::Quote(text),
                                 util::ListV(KnownEnvironmentNames())));
}

}  // namespace tamrix::config
