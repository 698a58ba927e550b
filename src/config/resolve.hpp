// The effective settings of one invocation: environment, base URL and client settings.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/environments.hpp"
#include "config/schema.hpp"
#include "errs/errs.hpp"

namespace tamrix::config {

// Where Resolved::BaseURL came from.
inline constexpr const char* kSourceOverride = "flag-or-env";
inline constexpr const char* kSourceCompiledIn = "compiled-in";

// The dotted key each setting of Resolved was taken from: the environment block's key or the
// defaults' one, whichever Resolve used; empty where the built-in value was used. The keys of the
// settings that only an environment block holds are named whether set or not.
struct ResolvedKeys {
  std::string Timeout;
  std::string Retries;
  std::string Insecure;
  std::string Output;
  std::string LogFormat;
  std::string Username;
  std::string MaxFileSize;
  std::string DefaultDocumentType;
  std::string StrictJurisdiction;
  friend bool operator==(const ResolvedKeys&, const ResolvedKeys&) = default;
};

// The effective settings of one invocation.
struct Resolved {
  EnvironmentName Env;
  std::string BaseURL;  // without trailing slashes when it came from an override
  std::chrono::nanoseconds Timeout{0};
  int64_t Retries = 0;
  bool Insecure = false;
  std::string Output;
  std::string LogFormat;
  std::string Username;
  std::string BaseURLSource;          // kSourceOverride or kSourceCompiledIn
  std::size_t MaxFileSize = 0;        // largest attachment, from environments.<env>.documents.maxFileSize
  std::string DefaultDocumentType{};  // environments.<env>.documents.defaultDocumentType (empty: none)
  bool StrictJurisdiction = false;    // environments.<env>.partner.strictJurisdiction
  ResolvedKeys Keys{};                // where the settings above come from
  friend bool operator==(const Resolved&, const Resolved&) = default;
};

// The most retries any source may ask for: beyond this a dead gateway keeps a command busy for hours.
inline constexpr int64_t kMaxRetries = 10;

// "50MiB", "50 MiB", "10MB", "512k", "1048576": a number with an optional unit, letter case
// ignored; K/M/G and KiB/MiB/GiB count in 1024s, KB/MB/GB in 1000s. nullopt when it is no size.
std::optional<std::size_t> ParseSize(std::string_view text);

// Combines the --env value (empty for none), a base URL override (empty for none) and the
// configuration into the effective settings. An unknown environment name is CONFIG_ERROR with
// the text "unknown environment %q; valid: [dev prod test]"; a maxFileSize that is not a size
// (such as "50MiB", "10MB", "1048576") is CONFIG_ERROR; retries outside 0 to kMaxRetries are a
// USAGE_ERROR naming the key. On failure `failedKey`, when given, is the lower-cased dotted key
// whose value is at fault (activeenvironment for the environment name, whether it came from
// `envFlag` or the settings).
errs::Result<Resolved> Resolve(std::string_view envFlag, std::string_view baseURLOverride,
                               const Schema& schema, std::string* failedKey = nullptr);

}  // namespace tamrix::config
