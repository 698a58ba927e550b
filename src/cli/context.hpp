// The invocation context: everything a command needs that depends on the command line, the
// environment and the configuration file. Built once per invocation by the root's hook, kept in
// the factory, and read by every handler.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/loader.hpp"
#include "config/resolve.hpp"
#include "config/schema.hpp"
#include "errs/errs.hpp"
#include "logging/audit.hpp"
#include "output/output.hpp"
#include "util/io.hpp"

namespace tamrix::cli {

class Command;
struct Factory;

using HeaderMap = std::map<std::string, std::string>;

// The per-invocation context. Handlers treat it as read-only, except the interactive settings
// screen (replaces schema and resolved) and the interactive sign-in (sets resolved.Username).
struct rootContext {
  std::shared_ptr<config::Loader> loader;
  config::Schema schema;
  config::Resolved resolved;
  std::shared_ptr<const HeaderMap> headers;  // validated --header values; empty when none
  std::shared_ptr<logging::AuditLogger> audit;
  // The settings that global flags override in this invocation (--output over defaults.output,
  // ...), for the origin views of the config commands.
  std::vector<config::FlagSetting> flagSettings;
  bool retriesGiven = false;  // --retries was on the command line
};

// The annotation (Command::Annotations) that lets a command run on a configuration the others
// refuse; without it the file must load and its settings resolve.
inline constexpr std::string_view kConfigAnnotation = "config";
// The command writes the file --config names, so a missing one is fine (config set).
inline constexpr std::string_view kConfigCreates = "creates";
// The command only names the file: one that does not load or resolve is fine (config path).
inline constexpr std::string_view kConfigLocates = "locates";
// The command replaces the file: a missing --config file and a broken file are fine (config init).
inline constexpr std::string_view kConfigReplaces = "replaces";

// The root command's hook: builds the invocation context for the command about to run from the
// factory's global flags and environment, and keeps it in the factory. Does nothing for
// "version", "completion" and "help". A configuration that cannot be used is CONFIG_ERROR with a
// hint on the way out, unless the command's annotation lets it run on the built-in settings.
errs::Result<void> setupContext(Factory& f, Command& cmd);

// The base URL that replaces the environment's in this invocation: --base-url, else
// TAMRIX_BASE_URL; empty for none. It holds whatever the environment.
std::string baseURLOverride(const Factory& f);

// Lays the global flags over settings resolved from the configuration at `configPath`: --retries
// (when `retriesGiven`), --insecure, --timeout, --output and --log-format, each checked; an output
// or log format from the configuration is checked too, naming where it came from.
errs::Result<void> applyGlobalFlags(const Factory& f, bool retriesGiven, const std::string& configPath,
                                    config::Resolved& r);

// The warnings that `r` calls for, one line each (without line feeds): TLS verification switched
// off, and a base URL that bypasses the environment table.
std::vector<std::string> settingsWarnings(const config::Resolved& r);

// Writes one audit event through the invocation's logger (filling Env when empty). A failure
// prints one warning per process and does not change the command's outcome; only a stop request
// that ended the write (waiting for the log's lock) fails, with the cancellation itself.
errs::Result<void> auditEvent(const Factory& f, logging::AuditEvent ev);

// Renders `result` in the resolved output format on standard output.
errs::Result<void> renderResult(const Factory& f, const output::Value& result);

// "json", "yaml" or "csv" when the --output flag asks for one of them (in any letter case), else
// empty.
// The commands whose result is a line of text (version, config get/path/set, logout) print a
// structured result only then: their text stays what scripts read, whatever the settings say.
std::string explicitStructuredFormat(const Factory& f);

// Renders `result` on standard output with the renderer of `format` ("json", "yaml", ...).
errs::Result<void> renderAs(const Factory& f, std::string_view format, const output::Value& result);

// A setting's value as JSON: texts, integers and booleans as such, mappings as objects, lists as
// arrays.
nlohmann::ordered_json settingJSON(const config::Value& v);

// Turns the --header values into a dictionary, or USAGE_ERROR naming the first bad entry.
errs::Result<HeaderMap> validateHeaders(const std::vector<std::string>& entries);

// The audit error code of a failed operation: the record's code, or `fallback` for a failure
// that is not an Error record.
std::string auditErrorCode(const errs::error& err, std::string_view fallback = errs::kUnclassified);

}  // namespace tamrix::cli
