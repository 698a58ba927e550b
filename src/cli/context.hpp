// The invocation context: everything a command needs that depends on the command line, the
// environment and the configuration file. Built once per invocation by the root's hook, attached
// to the command's execution context under a private key, and read by every handler.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/loader.hpp"
#include "config/resolve.hpp"
#include "config/schema.hpp"
#include "errs/errs.hpp"
#include "logging/audit.hpp"
#include "output/output.hpp"
#include "util/io.hpp"

namespace tamrix::cli {

class Command;

using HeaderMap = std::map<std::string, std::string>;

// The per-invocation context. Handlers treat it as read-only, except the interactive settings
// screen (replaces schema and resolved) and the interactive sign-in (sets resolved.Username).
struct rootContext {
  std::shared_ptr<config::Loader> loader;
  config::Schema schema;
  config::Resolved resolved;
  std::shared_ptr<const HeaderMap> headers;  // validated --header values; empty when none
  std::shared_ptr<logging::AuditLogger> audit;
  util::Writer* stdout_ = nullptr;
  util::Writer* stderr_ = nullptr;
};

// The root command's hook: builds the invocation context for the command about to run and
// attaches it. Does nothing for "version", "completion" and "help".
errs::Result<void> setupContext(Command& cmd);

// The context stored for this invocation, or INTERNAL "command context not initialized".
errs::Result<std::shared_ptr<rootContext>> contextFrom(Command& cmd);

// Writes one audit event through the invocation's logger (filling Env when empty). A failure
// prints one warning per process and never changes the command's outcome.
void auditEvent(Command& cmd, logging::AuditEvent ev);

// Last step of a handler: passes `err` on unchanged, or renders `result` (when present) in the
// resolved output format on the context's stdout.
errs::Result<void> renderResultOrError(Command& cmd, const std::optional<output::Value>& result,
                                       const errs::error& err = {});

// Turns the --header values into a dictionary, or USAGE_ERROR naming the first bad entry.
errs::Result<HeaderMap> validateHeaders(const std::vector<std::string>& entries);

// The audit error code of a failed operation: the record's code, or `fallback` for a failure
// that is not an Error record.
std::string auditErrorCode(const errs::error& err, std::string_view fallback = "UNCLASSIFIED");

}  // namespace tamrix::cli
