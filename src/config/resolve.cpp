/*
 * Combines a decoded Schema, the --env value and a base URL override into the effective settings
 * of one invocation. Each client setting comes from the chosen environment's block, else from the
 * defaults section, else from a built-in value, and ResolvedKeys records the dotted key that
 * supplied it. On a refused value the lower-cased key at fault goes into failedKey, so the caller
 * can blame that value's source.
 */
#include "config/resolve.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include "api/documents.hpp"
#include "util/strings.hpp"

namespace tamrix::config {

namespace {

// The first value that is not the zero value of its type, else the fallback; `key` becomes the
// key of the one taken (empty for the fallback).
template <typename T>
T firstSet(const T& a, std::string aKey, const T& b, std::string bKey, const T& fallback, std::string& key) {
  // A zero value counts as unset, so an explicit 0, false, empty text or zero duration in an
  // environment block falls through to the defaults section instead of overriding it.
  if (a != T{}) {
    key = std::move(aKey);
    return a;
  }
  if (b != T{}) {
    key = std::move(bKey);
    return b;
  }
  key.clear();
  return fallback;
}

}  // namespace

std::optional<std::size_t> ParseSize(std::string_view text) {
  text = util::TrimSpace(text);
  std::size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  // Text without a leading digit, such as "" or "MiB", is no size; the 15-digit cap bounds the
  // number the loop below builds.
  if (digits == 0 || digits > 15) return std::nullopt;
  std::size_t n = 0;
  for (std::size_t i = 0; i < digits; ++i) n = n * 10 + static_cast<std::size_t>(text[i] - '0');
  // The unit is whatever follows the digits, trimmed and lower-cased, so "50 MiB" gives "mib",
  // while "1.5M" leaves ".5m", which matches no unit.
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
    // Example: "50MiB" gives 50 * 1048576 = 52428800, "10MB" gives 10000000, and "1048576" matches
    // the empty unit with factor 1; "0" gives 0, which Resolve refuses.
    if (unit == name) return n * factor;
  }
  return std::nullopt;
}

errs::Result<Resolved> Resolve(std::string_view envFlag, std::string_view baseURLOverride,
                               const Schema& schema, std::string* failedKey) {
  auto blame = [failedKey](const std::string& key) {
    if (failedKey) *failedKey = util::ToLower(key);
  };
  // Precedence of the name: the trimmed --env value, then the trimmed activeEnvironment setting,
  // then the built-in default; a bad name is blamed on activeEnvironment whichever of them
  // supplied it.
  std::string name = util::TrimUnicodeSpace(envFlag);
  if (name.empty()) name = util::TrimUnicodeSpace(schema.ActiveEnvironment);
  if (name.empty()) name = kDefaultEnvironment;
  auto env = ParseEnvironment(name);
  if (!env) {
    blame("activeEnvironment");
    return errs::fail(errs::ConfigErrorf("{}", env.error().text()));
  }

  EnvBlock block;
  // An environment without a block leaves every block field at its zero value, so each setting
  // below falls through to the defaults section.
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
  const std::string blockKey = "environments." + *env + ".";
  ResolvedKeys& k = r.Keys;
  r.Timeout = firstSet(block.Timeout, blockKey + "timeout", defaults.Timeout, "defaults.timeout",
                       std::chrono::nanoseconds(kDefaultTimeout), k.Timeout);
  r.Retries = firstSet(block.Retries, blockKey + "retries", defaults.Retries, "defaults.retries",
                       kDefaultRetries, k.Retries);
  r.Insecure = firstSet(block.Insecure, blockKey + "insecure", defaults.Insecure, "defaults.insecure", false,
                        k.Insecure);
  r.Output = firstSet(block.Output, blockKey + "output", defaults.Output, "defaults.output",
                      std::string(kDefaultOutput), k.Output);
  // Only the defaults section holds logFormat, so the second choice is an empty text that firstSet
  // always skips.
  r.LogFormat = firstSet(defaults.LogFormat, "defaults.logFormat", std::string(), "",
                         std::string(kDefaultLogFormat), k.LogFormat);
  r.Username = block.Auth.Username;
  r.DefaultDocumentType = block.Documents.DefaultDocumentType;
  r.StrictJurisdiction = block.Partner.StrictJurisdiction;
  // These keys are recorded whether or not the block sets them, since Resolve takes these settings
  // from the block alone.
  k.Username = blockKey + "auth.username";
  k.DefaultDocumentType = blockKey + "documents.defaultDocumentType";
  k.StrictJurisdiction = blockKey + "partner.strictJurisdiction";
  k.MaxFileSize = blockKey + "documents.maxFileSize";

  if (r.Retries < 0 || r.Retries > kMaxRetries) {
    // The range is checked after resolution; the blamed key is the block's when the block set
    // retries, else the defaults' one, e.g. environments.prod.retries names the variable
    // TAMRIX_ENVIRONMENTS_PROD_RETRIES.
    const std::string key = block.Retries != 0 ? "environments." + *env + ".retries" : "defaults.retries";
    std::string variable = "TAMRIX_" + util::ToUpper(key);
    std::replace(variable.begin(), variable.end(), '.', '_');
    blame(key);
    return errs::fail(
        errs::WithHint(errs::ConfigErrorf("{} must be between 0 and {}, not {}", key, kMaxRetries, r.Retries),
                       fmt::format("change it in the configuration file or in {}", variable)));
  }
  r.MaxFileSize = api::kDefaultMaxFileSize;
  if (const std::string& text = block.Documents.MaxFileSize; !text.empty()) {
    auto size = ParseSize(text);
    // A text that does not parse, or parses to 0, is refused; an empty text keeps
    // api::kDefaultMaxFileSize.
    if (!size || *size == 0) {
      blame("environments." + *env + ".documents.maxFileSize");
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
