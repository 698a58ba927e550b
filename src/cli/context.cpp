#include "cli/context.hpp"

#include <algorithm>
#include <atomic>
#include <span>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "api/url.hpp"
#include "cli/command.hpp"
#include "cli/factory.hpp"
#include "cli/flags.hpp"
#include "cli/interactive_forms.hpp"
#include "cli/root.hpp"
#include "config/environments.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

namespace {

// Whether the audit-failure warning has been printed in this process.
std::atomic<bool> auditWarned{false};

// Headers the CLI or the HTTP layer owns: the credentials, and those that frame the message (a
// Content-Length of another body's length, a second Host or a Transfer-Encoding would make the
// gateway read a different request than the one sent).
bool isReservedHeader(std::string_view lowerName) {
  static constexpr std::string_view kReserved[] = {
      "authorization",       "cookie",          "set-cookie", "host", "content-length", "transfer-encoding",
      "connection",          "keep-alive",      "upgrade",    "te",   "trailer",        "expect",
      "proxy-authorization", "proxy-connection"};
  return std::find(std::begin(kReserved), std::end(kReserved), lowerName) != std::end(kReserved);
}

// A header name is an HTTP token: letters, digits and !#$%&'*+-.^_`|~ only.
bool isToken(std::string_view name) {
  static constexpr std::string_view kPunct = "!#$%&'*+-.^_`|~";
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           kPunct.find(c) != std::string_view::npos;
  });
}

// A warning line may quote outside text (a variable's value): its controls are shown, not obeyed.
void warn(util::Writer& err, std::string_view line) {
  const bool newline = line.ends_with('\n');
  if (newline) line.remove_suffix(1);
  (void)err.Write(util::EscapeControls(line) + (newline ? "\n" : ""));
}

// A setting with a fixed set of values that a global flag can override (the output and the trace
// format).
struct FormatChoice {
  std::string_view what;      // "output format"
  std::string_view flag;      // "--output"
  std::string_view envVar;    // "TAMRIX_DEFAULTS_OUTPUT"
  std::string_view fromFile;  // the start of the source's name for a value from the file
  std::span<const std::string_view> known;
};

// The format in force: the flag's, else the settings' (variable or file), in any letter case,
// written back to `resolved` in lower case; anything else is a usage error naming where it came
// from.
errs::Result<void> resolveFormat(const Factory& f, const FormatChoice& c, const std::string& flagValue,
                                 const std::string& configPath, std::string& resolved) {
  const std::string value = flagValue.empty() ? resolved : flagValue;
  const std::string lower = util::ToLower(value);
  if (std::ranges::find(c.known, lower) != c.known.end()) {
    resolved = lower;
    return {};
  }
  std::string source(c.flag);
  if (flagValue.empty()) {
    source = !f.getenv(std::string(c.envVar).c_str()).empty() ? std::string(c.envVar)
                                                              : std::string(c.fromFile) + configPath;
  }
  const std::string message = fmt::format("invalid {} {} (from {}); valid: {}", c.what, util::Quote(value),
                                          source, fmt::join(c.known, ", "));
  // A flag's value is a usage error; a setting of the file or a variable is a configuration fault.
  return errs::fail(
      errs::WithHint(flagValue.empty() ? errs::ConfigErrorf("{}", message) : errs::UsageErrorf("{}", message),
                     fmt::format("pick one of the formats, e.g. {} json", c.flag)));
}

constexpr FormatChoice kOutputChoice{"output format", "--output", "TAMRIX_DEFAULTS_OUTPUT",
                                     "the configuration file ", output::kFormats};
constexpr FormatChoice kLogFormatChoice{"log format", "--log-format", "TAMRIX_DEFAULTS_LOGFORMAT",
                                        "defaults.logFormat in ", config::kLogFormats};

// How far a command gets past a configuration that cannot be used, from its annotation.
struct ConfigTolerance {
  bool missingExplicit = false;  // a --config path with nothing there
  bool broken = false;           // a file that does not load, or settings that do not resolve
};

ConfigTolerance toleranceOf(const Command& cmd) {
  auto it = cmd.Annotations.find(kConfigAnnotation);
  if (it == cmd.Annotations.end()) return {};
  if (it->second == kConfigReplaces) return {true, true};
  if (it->second == kConfigCreates) return {true, false};
  if (it->second == kConfigLocates) return {false, true};
  return {};
}

// The configuration failure `err` with advice on getting past it. A --config path with nothing
// there can be created; a file that is there but unusable can be repaired or replaced, and --env
// picks another environment for one command. Failures to find the configuration directory, and
// errors other than CONFIG_ERROR or that carry their own hint (retries out of range), are left alone.
errs::error withConfigHint(const errs::error& err, const config::Loader& loader, const GlobalFlags& g,
                           const std::string& rootName) {
  const errs::Error* rec = err.record();
  auto path = loader.ResolvedPath();
  if (!rec || rec->Code != errs::Code::ConfigError || !path || !rec->Hint.empty()) return err;
  if (!g.config.empty() && loader.FileMissing()) {
    return errs::WithHint(err.recordPtr(),
                          fmt::format("check the path, or create the file with `{} --config {} "
                                      "config init`",
                                      rootName, *path));
  }
  return errs::WithHint(err.recordPtr(),
                        fmt::format("fix {}, or replace it with a starter file: `{}{} config init --force`; "
                                    "--env NAME runs one command against another environment",
                                    *path, rootName, g.config.empty() ? "" : " --config " + *path));
}

// The failure to set up the audit log. A path where something other than a regular file is (a
// FIFO would block the write for ever, a link would append to its target) says so, naming where
// the path comes from, with advice that works from there; any other failure keeps its short text.
errs::error auditInitError(const errs::error& err, const config::Loader& loader, const GlobalFlags& g,
                           const std::string& rootName) {
  if (!util::IsNotRegularError(err)) {
    return errs::Wrap(err, errs::CatInternal, errs::Code::AuditInit, "audit logger init failed");
  }
  std::string source;
  std::string hint = "the audit log must be a regular file";
  const std::string configFlag = g.config.empty() ? "" : " --config " + util::Quote(g.config);
  const auto origins = loader.GetWithOrigins("audit.path");
  const std::string origin = origins && origins->size() == 1 ? origins->front().origin : std::string();
  if (origin.starts_with("env:")) {
    const std::string var = origin.substr(4);
    source = fmt::format(" (audit.path from {})", var);
    hint += fmt::format(": unset {} or point it at one", var);
  } else {
    if (origin.starts_with("file:")) source = fmt::format(" (audit.path in {})", origin.substr(5));
    hint += fmt::format(
        ": point audit.path at one (`{}{} config set audit.path FILE`), or switch the log off "
        "(`{}{} config set audit.enabled false`)",
        rootName, configFlag, rootName, configFlag);
  }
  const errs::error wrapped = errs::Wrap(err, errs::CatInternal, errs::Code::AuditInit,
                                         fmt::format("audit log {}{}", err.text(), source));
  return errs::WithHint(wrapped.recordPtr(), std::move(hint));
}

// The settings the global flags override: the flag's value over the default and over the
// resolved environment's own key when it has one.
std::vector<config::FlagSetting> flagSettings(const GlobalFlags& g, bool retriesGiven,
                                              const config::Resolved& r,
                                              const config::SettingsReader& settings) {
  std::vector<config::FlagSetting> out;
  if (!util::TrimSpace(g.env).empty()) out.push_back({"activeEnvironment", r.Env, "--env"});
  if (!g.baseURL.empty()) out.push_back({"baseUrlOverride", r.BaseURL, "--base-url"});
  auto over = [&](const std::string& key, config::Value value, const std::string& flag, bool perEnv = true) {
    out.push_back({"defaults." + key, value, flag});
    const std::string envKey = "environments." + r.Env + "." + key;
    if (perEnv && settings.Get(envKey)) out.push_back({envKey, std::move(value), flag});
  };
  if (!g.output.empty()) over("output", r.Output, "--output");
  if (!g.timeout.empty()) over("timeout", g.timeout, "--timeout");
  if (retriesGiven) over("retries", static_cast<int64_t>(r.Retries), "--retries");
  if (g.insecure) over("insecure", true, "--insecure");
  if (!g.logFormat.empty()) over("logFormat", g.logFormat, "--log-format", false);
  return out;
}

}  // namespace

std::string explicitStructuredFormat(const Factory& f) {
  const std::string format = util::ToLower(f.globals.output);
  return format == "json" || format == "yaml" || format == "csv" ? format : std::string();
}

errs::Result<void> renderAs(const Factory& f, std::string_view format, const output::Value& result) {
  auto rendered = output::New(format, f.io.Out(), f.io.ColorEnabled())->Render(result);
  if (!rendered) {
    return errs::fail(
        errs::Wrap(rendered.error(), errs::CatInternal, errs::Code::RenderFailed, "failed to render output"));
  }
  return {};
}

nlohmann::ordered_json settingJSON(const config::Value& v) {
  if (const auto* s = v.text()) return *s;
  if (const auto* i = v.integer()) return *i;
  if (const auto* b = v.boolean()) return *b;
  if (const auto* m = v.map()) {
    auto out = nlohmann::ordered_json::object();
    for (const auto& [key, value] : *m) out[key] = settingJSON(value);
    return out;
  }
  auto out = nlohmann::ordered_json::array();
  if (const auto* l = v.list()) {
    for (const auto& item : *l) out.push_back(settingJSON(item));
  }
  return out;
}

errs::Result<HeaderMap> validateHeaders(const std::vector<std::string>& entries) {
  HeaderMap out;
  for (const auto& entry : entries) {
    const std::string q = util::Quote(entry);
    auto colon = entry.find(':');
    if (colon == std::string::npos || colon == 0) {
      return errs::fail(errs::UsageErrorf("--header {}: must be 'Key: Value'", q));
    }
    std::string name(util::TrimSpace(std::string_view(entry).substr(0, colon)));
    std::string value(util::TrimSpace(std::string_view(entry).substr(colon + 1)));
    if (name.empty() || value.empty()) {
      return errs::fail(errs::UsageErrorf("--header {}: key and value both required", q));
    }
    if (isReservedHeader(util::ToLower(name))) {
      return errs::fail(
          errs::UsageErrorf("--header {}: {} is managed by the CLI; cannot be overridden", q, name));
    }
    if (util::HasControlChar(name) || util::HasControlChar(value)) {
      return errs::fail(
          errs::UsageErrorf("--header {}: control characters (incl. CR/LF) are not allowed", q));
    }
    if (!isToken(name)) {
      return errs::fail(errs::UsageErrorf(
          "--header {}: the name must be an HTTP token (letters, digits and !#$%&'*+-.^_`|~)", q));
    }
    out[name] = value;
  }
  return out;
}

namespace {

// A gateway base URL names where the API lives: a query would end up inside the parameters of
// every call (a token inside another parameter's value) and a fragment means nothing to a server.
errs::Result<void> checkBaseURLOverride(const std::string& url, std::string_view source) {
  if (url.empty()) return {};
  auto parsed = api::ParseURL(url);
  if (!parsed || (!parsed->hasQuery && !parsed->hasFragment)) return {};  // other faults: NewClient's
  return errs::fail(errs::WithHint(
      errs::ConfigErrorf(
          "invalid base URL from {}: {} has a {}; a gateway base URL has neither a query nor a "
          "fragment",
          source, util::Quote(api::DisplayURL(url)),
          parsed->hasQuery ? "query (\"?...\")" : "fragment (\"#...\")"),
      fmt::format("give {} as scheme, host and path only, such as https://gateway.example/", source)));
}

}  // namespace

std::string baseURLOverride(const Factory& f) {
  return f.globals.baseURL.empty() ? f.getenv("TAMRIX_BASE_URL") : f.globals.baseURL;
}

errs::Result<void> applyGlobalFlags(const Factory& f, bool retriesGiven, const std::string& configPath,
                                    config::Resolved& r) {
  const GlobalFlags& g = f.globals;
  if (retriesGiven) {
    if (g.retries < 0 || g.retries > config::kMaxRetries) {
      return errs::fail(
          errs::UsageErrorf("--retries must be between 0 and {}, not {}", config::kMaxRetries, g.retries));
    }
    r.Retries = g.retries;
  }
  if (g.insecure) r.Insecure = true;
  if (!g.timeout.empty()) {
    auto d = util::ParseDuration(g.timeout);
    if (!d || *d <= std::chrono::nanoseconds(0)) {
      return errs::fail(
          errs::WithHint(errs::UsageErrorf("invalid --timeout {}: {}", util::Quote(g.timeout),
                                           d ? "the timeout must be longer than zero" : d.error().text()),
                         "give a duration such as 30s, 1m30s or 500ms"));
    }
    r.Timeout = *d;
  }
  TRY(resolveFormat(f, kOutputChoice, g.output, configPath, r.Output));
  TRY(resolveFormat(f, kLogFormatChoice, g.logFormat, configPath, r.LogFormat));
  return {};
}

std::vector<std::string> settingsWarnings(const config::Resolved& r) {
  std::vector<std::string> out;
  // Whatever switched it off (the flag, the configuration file or its variable), say so.
  if (r.Insecure) out.emplace_back("WARNING: --insecure / TAMRIX_INSECURE is set; TLS verification is OFF.");
  if (r.BaseURLSource == config::kSourceOverride) {
    out.push_back(
        fmt::format("WARNING: base URL overridden via --base-url/TAMRIX_BASE_URL (target={}); this "
                    "bypasses the compiled-in environment table.",
                    api::DisplayURL(r.BaseURL)));
  }
  return out;
}

errs::Result<void> setupContext(Factory& f, Command& cmd) {
  // The terminal flags hold for every command, also those that need no settings.
  if (f.globals.noPrompt) f.io.DisablePrompts();
  if (f.globals.noColor) f.io.DisableColor();
  if (f.globals.quiet) f.io.SetQuiet();
  // Trace lines go to the error stream as the exchange goes on; a spinner there would draw over them.
  if (f.globals.verbose > 0) f.io.DisableProgress();
  const std::string name = cmd.Name();
  if (name == "version" || name == "completion" || name == "help") {
    // These read no settings, yet a format that no command takes is the same mistake here.
    std::string unused;
    if (!f.globals.output.empty()) TRY(resolveFormat(f, kOutputChoice, f.globals.output, "", unused));
    if (!f.globals.logFormat.empty())
      TRY(resolveFormat(f, kLogFormatChoice, f.globals.logFormat, "", unused));
    return {};
  }

  const GlobalFlags& g = f.globals;
  util::Writer& err = f.io.Err();
  auto ctx = std::make_shared<rootContext>();
  ctx->loader = std::make_shared<config::Loader>(config::NewLoader(g.config, f.stop));
  const std::string rootName = cmd.Root().Name();
  const ConfigTolerance tolerance = toleranceOf(cmd);
  if (auto loaded = ctx->loader->Load()) {
    ctx->schema = std::move(loaded->schema);
  } else {
    const bool missing = !g.config.empty() && ctx->loader->FileMissing();
    if (missing ? !tolerance.missingExplicit : !tolerance.broken) {
      return errs::fail(withConfigHint(loaded.error(), *ctx->loader, g, rootName));
    }
    // The command is about to write or name the file: it runs on the built-in settings (and the
    // TAMRIX_ variables, when they decode).
    auto builtIn = ctx->loader->LoadText("");
    ctx->schema = builtIn ? std::move(builtIn->schema) : config::Schema{};
  }

  const std::string override = baseURLOverride(f);
  TRY(checkBaseURLOverride(override, g.baseURL.empty() ? "TAMRIX_BASE_URL" : "--base-url"));
  std::string failedKey;
  auto resolved = config::Resolve(g.env, override, ctx->schema, &failedKey);
  if (!resolved && tolerance.broken)
    resolved = config::Resolve(g.env, override, config::Schema{}, &failedKey);
  if (!resolved) {
    // The error names where the value at fault comes from; an unknown --env is the command line's
    // mistake and a bad variable the environment's, not the file's.
    std::vector<config::FlagSetting> envFlag;
    if (!util::TrimUnicodeSpace(g.env).empty()) envFlag.push_back({"activeEnvironment", g.env, "--env"});
    return errs::fail(
        withConfigHint(ctx->loader->Blame(resolved.error(), failedKey, envFlag), *ctx->loader, g, rootName));
  }
  ctx->resolved = std::move(*resolved);

  config::Resolved& r = ctx->resolved;
  ctx->retriesGiven = cmd.Root().PersistentFlags().Changed("retries");
  const std::string configPath = ctx->loader->ResolvedPath().value_or("(unknown path)");
  TRY(applyGlobalFlags(f, ctx->retriesGiven, configPath, r));
  ctx->flagSettings = flagSettings(g, ctx->retriesGiven, r, ctx->loader->SettingsReader());
  // Before the menu the warnings fit its terminal, like everything the menu draws.
  const bool menuNext = cmd.Parent() == nullptr && shouldLaunchInteractive(f);
  auto say = [&](const std::string& line) {
    if (menuNext) {
      (void)err.Write(wrapToTerminal(f, util::EscapeControls(line)) + "\n");
    } else {
      warn(err, line + "\n");
    }
  };
  for (const auto& line : settingsWarnings(r)) say(line);

  TRY_ASSIGN(auto headers, validateHeaders(g.header));
  if (!headers.empty()) {
    say(fmt::format("WARNING: {} custom --header value(s) attached to every request.", headers.size()));
  }
  ctx->headers = std::make_shared<const HeaderMap>(std::move(headers));

  auto audit = logging::NewAuditLogger(ctx->schema.Audit.Enabled, ctx->schema.Audit.Path, f.stop);
  if (audit) {
    ctx->audit = std::move(*audit);
  } else if (tolerance.missingExplicit) {
    // The commands that write the configuration file audit nothing, and one of them is how a
    // bad audit.path gets repaired.
    ctx->audit = std::make_shared<logging::AuditLogger>();
  } else {
    return errs::fail(auditInitError(audit.error(), *ctx->loader, g, rootName));
  }
  f.context = std::move(ctx);
  return {};
}

errs::Result<void> auditEvent(const Factory& f, logging::AuditEvent ev) {
  const rootContext* rc = f.context.get();
  if (rc == nullptr || !rc->audit || !rc->audit->Enabled()) return {};
  if (ev.Env.empty()) ev.Env = rc->resolved.Env;
  auto appended = rc->audit->Append(std::move(ev));
  if (!appended && errs::IsCanceled(appended.error())) return appended;
  if (!appended && !auditWarned.exchange(true)) {
    warn(f.io.Err(), fmt::format("WARNING: audit log write failed ({}); further audit errors suppressed.\n",
                                 appended.error().text()));
  }
  return {};
}

errs::Result<void> renderResult(const Factory& f, const output::Value& result) {
  TRY_ASSIGN(const rootContext* ctx, f.Context());
  return renderAs(f, output::Resolve(ctx->resolved.Output, f.io.OutIsTerminal()), result);
}

std::string auditErrorCode(const errs::error& err, std::string_view fallback) {
  if (!err) return "";
  if (auto* rec = errs::AsError(err)) return std::string(errs::CodeName(rec->Code));
  return std::string(fallback);
}

}  // namespace tamrix::cli
