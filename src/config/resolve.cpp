#include "config/resolve.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/documents.hpp"
#include "util/strings.hpp"

namespace tamrix::config {

namespace {

// The first value that is not the zero value of its type, else the fallback.
template <typename T>
T firstSet(const T& a, const T& b, const T& fallback) {
  if (a != T{}) return a;
  if (b != T{}) return b;
  return fallback;
}

}  // namespace

std::optional<std::size_t> ParseSize(std::string_view text) {
  text = util::TrimSpace(text);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0 || digits > 15) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 0; i < digits; ++i) n = n * 10 + static_cast<std::size_t>(text[i] - '0');
  const std::string unit = util::ToLower(util::TrimSpace(text.substr(digits)));
  static const std::pair<const char*, std::size_t> units[] = {{"", 1},
                                                              {"b", 1},
                                                              {"k", 1 << 10},
                                                              {"kib", 1 << 10},
                                                              {"kb", 1000},
                                                              {"m", 1 << 20},
                                                              {"mib", 1 << 20},
                                                              {"mb", 1000 * 1000},
                                                              {"g", 1 << 30},
                                                              {"gib", 1 << 30},
                                                              {"gb", 1000 * 1000 * 1000}};
  for (const auto& [name, factor] : units) {
    if (unit == name) return n * factor;
  }
  return std::nullopt;
}

errs::Result<Resolved> Resolve(std::string_view envFlag, std::string_view baseURLOverride,
                               const Schema& schema) {
  std::string name = util::TrimUnicodeSpace(envFlag);
  if (name.empty()) name = util::TrimUnicodeSpace(schema.ActiveEnvironment);
  if (name.empty()) name = kDefaultEnvironment;
  auto env = ParseEnvironment(name);
  if (!env) return errs::fail(errs::ConfigErrorf("{}", env.error().text()));

  EnvBlock block;
  if (auto it = schema.Environments.find(*env); it != schema.Environments.end()) block = it->second;
  const Defaults& defaults = schema.Defaults;

  Resolved r;
  r.Env = *env;
  if (!baseURLOverride.empty()) {
    r.BaseURL = std::string(util::TrimRight(baseURLOverride, "/"));
    r.BaseURLSource = kSourceOverride;
  } else {
    r.BaseURL = LookupURL(*env).value_or("");
    r.BaseURLSource = kSourceCompiledIn;
  }
  r.Timeout = firstSet(block.Timeout, defaults.Timeout, std::chrono::nanoseconds(kDefaultTimeout));
  r.Retries = firstSet(block.Retries, defaults.Retries, kDefaultRetries);
  r.Insecure = block.Insecure || defaults.Insecure;
  r.Output = firstSet(block.Output, defaults.Output, std::string(kDefaultOutput));
  r.LogFormat = defaults.LogFormat.empty() ? std::string(kDefaultLogFormat) : defaults.LogFormat;
  r.Username = block.Auth.Username;
  r.DefaultDocumentType = block.Documents.DefaultDocumentType;
  r.StrictJurisdiction = block.Partner.StrictJurisdiction;

  if (r.Retries < 0 || r.Retries > kMaxRetries) {
    const std::string key = block.Retries != 0 ? "environments." + *env + ".retries" : "defaults.retries";
    std::string variable = "TAMRIX_" + util::ToUpper(key);
    std::replace(variable.begin(), variable.end(), '.', '_');
    return errs::fail(
        errs::WithHint(errs::UsageErrorf("{} must be between 0 and {}, not {}", key, kMaxRetries, r.Retries),
                       fmt::format("change it in the configuration file or in {}", variable)));
  }
  r.MaxFileSize = api::kDefaultMaxFileSize;
  if (const std::string& text = block.Documents.MaxFileSize; !text.empty()) {
    auto size = ParseSize(text);
    if (!size || *size == 0) {
      return errs::fail(
          errs::ConfigErrorf("environments.{}.documents.maxFileSize: cannot use {} as a file size (such as "
                             "50MiB, 10MB or 1048576)",
                             *env, util::Quote(text)));
    }
    r.MaxFileSize = *size;
  }
  return r;
}

}  // namespace tamrix::config
