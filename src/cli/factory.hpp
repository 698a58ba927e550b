// What the commands need from outside themselves, in one place: the streams and every terminal
// decision, the stop token, the global flags, the invocation's settings, the token store, the
// gateway client, the clock and the environment. NewFactory gives the real ones; a test replaces
// any member before it builds a command.
#pragma once

#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "cli/flags.hpp"
#include "errs/errs.hpp"
#include "secret/store.hpp"
#include "util/io.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

struct rootContext;

struct Factory {
  std::stop_token stop;
  // Requested by a second interrupt while the first one is still being handled: a batch cancels
  // the requests it let run on after the first.
  std::stop_token stopAgain;
  util::IoStreams io;
  // Bound to the root command's flags; filled in while the command line is parsed.
  GlobalFlags globals;

  // Environment variables. The secret ones (kSecretEnvVars) answer with what takeSecretEnv took out
  // of the environment; the password is read in place instead (see readPassword).
  std::function<std::string(const char* name)> getenv;
  // The current time, for token expiry.
  std::function<util::Time()> now;
  // A token store; `stop` ends its waits.
  std::function<errs::Result<std::unique_ptr<secret::Store>>()> tokenStore;
  // A gateway client for the invocation's settings; with `withHeaders` the --header values go along.
  // The real one carries httpTracer's tracer.
  std::function<errs::Result<api::Client>(const rootContext& ctx, bool withHeaders)> gatewayClient;
  // What traces the HTTP exchange for -v/-vv/-vvv on the error stream, in the invocation's log
  // format; null when the exchange is not traced.
  std::function<std::shared_ptr<api::Tracer>(const rootContext& ctx)> httpTracer;

  // The invocation's settings, set by the root command's hook before any handler runs.
  std::shared_ptr<rootContext> context;

  // The invocation's settings, or INTERNAL "command context not initialized" before the hook ran.
  errs::Result<rootContext*> Context() const;
};

// The tracer for the -v count in `f.globals` and the log format of `ctx`, writing to `f.io.Err()`;
// null without -v.
std::shared_ptr<api::Tracer> newHTTPTracer(const Factory& f, const rootContext& ctx);
// The same writing to `w` (which must outlive the tracer).
std::shared_ptr<api::Tracer> newHTTPTracer(const Factory& f, const rootContext& ctx, util::Writer& w);

// The real dependencies on the process's streams.
std::unique_ptr<Factory> NewFactory(std::stop_token stop, util::IoStreams io, std::stop_token stopAgain = {});

// The signature of a command's handler: it gets the options the parser filled in.
template <class Options>
using RunFunc = std::function<errs::Result<void>(Options&)>;

// A command's options, empty, on the factory `f`.
template <class Options>
std::shared_ptr<Options> NewOptions(Factory& f) {
  auto opts = std::make_shared<Options>();
  opts->f = &f;
  return opts;
}

// Installs the command's handler: it hands `opts` (with the positional arguments, for options
// that have an `args` member) to `run`. The command keeps `opts` alive, since its flags are bound
// to fields of it, whatever handler is installed later.
template <class Options>
void BindRun(Command& cmd, std::shared_ptr<Options> opts, RunFunc<Options> run) {
  Options* o = opts.get();
  cmd.KeepAlive(std::move(opts));
  cmd.Run = [o, run = std::move(run)](Command&, const std::vector<std::string>& args) {
    // A compile-time test for an `args` member, not an assignment in a condition.
    // NOLINTNEXTLINE(bugprone-assignment-in-if-condition)
    if constexpr (requires { o->args = args; }) o->args = args;
    return run(*o);
  };
}

}  // namespace tamrix::cli
