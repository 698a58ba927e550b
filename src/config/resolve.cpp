#include "config/resolve.hpp"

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

std::vector<std::string> KnownEnvironmentNames() { return api::KnownEnvironments(); }

errs::Result<Resolved> Resolve(std::string_view envFlag, std::string_view baseURLOverride, const Schema& schema) {
  std::string name = util::TrimUnicodeSpace(envFlag);
  if (name.empty()) name = util::TrimUnicodeSpace(schema.ActiveEnvironment);
  if (name.empty()) name = kDefaultEnvironment;
  auto env = api::ParseEnvironment(name);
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
    r.BaseURL = api::LookupURL(*env).value_or("");
    r.BaseURLSource = kSourceCompiledIn;
  }
  r.Timeout = firstSet(block.Timeout, defaults.Timeout, std::chrono::nanoseconds(kDefaultTimeout));
  r.Retries = firstSet(block.Retries, defaults.Retries, kDefaultRetries);
  r.Insecure = block.Insecure || defaults.Insecure;
  r.Output = firstSet(block.Output, defaults.Output, std::string(kDefaultOutput));
  r.LogFormat = defaults.LogFormat.empty() ? std::string(kDefaultLogFormat) : defaults.LogFormat;
  r.Username = block.Auth.Username;
  return r;
}

}  // namespace tamrix::config
