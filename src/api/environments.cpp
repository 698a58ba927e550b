/*
 * Maps environment names to gateway base URLs through a fixed table of three entries; each URL can
 * be set at build time through a TAMRIX_URL_* macro, with a default used when it is not.
 * KnownEnvironments lists the names in table order, LookupURL finds a name by exact match, and
 * ParseEnvironment accepts only names LookupURL knows.
 */
#include "api/environments.hpp"

#include <array>
#include <utility>

#include "util/strings.hpp"

#ifndef TAMRIX_URL_DEV
#define TAMRIX_URL_DEV "https://gateway.tamrix.example"
#endif
#ifndef TAMRIX_URL_TEST
#define TAMRIX_URL_TEST "https://gateway.tamrix.example"
#endif
#ifndef TAMRIX_URL_PROD
#define TAMRIX_URL_PROD "https://gateway.tamrix.example"
#endif

namespace tamrix::api {

namespace {
// Sorted by name.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kTable = {{
    {"dev", TAMRIX_URL_DEV},
    {"prod", TAMRIX_URL_PROD},
    {"test", TAMRIX_URL_TEST},
}};
}  // namespace

std::vector<EnvironmentName> KnownEnvironments() {
  std::vector<EnvironmentName> out;
  for (const auto& [name, url] : kTable) out.emplace_back(name);
  return out;
}

std::optional<std::string> LookupURL(std::string_view name) {
  for (const auto& [n, url] : kTable) {
    if (n == name) return std::string(url);
  }
  return std::nullopt;
}

errs::Result<EnvironmentName> ParseEnvironment(std::string_view text) {
  // The match is exact and case-sensitive: "prod" is accepted, "Prod" is rejected with the list of
  // valid names.
  if (LookupURL(text)) return EnvironmentName(text);
  return errs::fail(
      errs::Errorf("unknown environment {}; valid: {}", util::Quote(text), util::ListV(KnownEnvironments())));
}

}  // namespace tamrix::api
