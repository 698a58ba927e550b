// One command line through the real command tree (parser, root hook, handler) with only the outside
// replaced: captured output streams with every terminal decision given, standard input from a pipe,
// a scripted gateway that records its requests, a file-backed token store and a config file in a
// temporary directory, a clock and an environment the test sets.
//
//   CmdFixture t;
//   t.WriteConfig("environments:\n  dev:\n    auth:\n      username: alice\n");
//   t.Answer({FakeHttp::Status(200, R"({"accessToken":"at-1"})")});
//   t.in = "s3cret\n";
//   auto r = t.Run({"--output", "json", "admin", "auth", "login", "--password-stdin"});
//   EXPECT_EQ(ExitOf(r), 0) << t.err.str();
//   EXPECT_EQ(t.Requests().size(), 1u);
//
// Every fixture is a fresh world: its own directory (HOME and the XDG directories point into it),
// no TAMRIX_* variable from the test process, and a new factory and root for each Run.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "api/client.hpp"
#include "cli/command.hpp"
#include "cli/context.hpp"
#include "cli/factory.hpp"
#include "cli/root.hpp"
#include "config/environments.hpp"
#include "errs/errs.hpp"
#include "secret/store.hpp"
#include "support/process.hpp"
#include "support/scoped_env.hpp"
#include "unit/api/fake_http.hpp"
#include "util/fs.hpp"
#include "util/io.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli::testing {

using Words = std::vector<std::string>;
using api::testing::FakeHttp;
using testsupport::ScopedEnv;

// The exit code main() would return for a command's result.
inline int ExitOf(const errs::Result<void>& r) {
  return r ? 0 : errs::ExitCodeFor(r.error());
}

// The text main() would print after "error: " (empty on success).
inline std::string MessageOf(const errs::Result<void>& r) {
  return r ? "" : r.error().text();
}

// The hint main() would print after "hint:  " (empty when none).
inline std::string HintOf(const errs::Result<void>& r) {
  if (r) return "";
  const errs::Error* rec = r.error().record();
  return rec ? rec->Hint : "";
}

// The error code of a result's record ("USAGE_ERROR", "UNAUTHORIZED", ...); empty on success and
// for the parser's own errors, which carry no record.
inline std::string CodeOf(const errs::Result<void>& r) {
  if (r) return "";
  const errs::Error* rec = errs::AsError(r.error());
  return rec ? std::string(errs::CodeName(rec->Code)) : "";
}

// JSON text as an ordered document (key order matters when compared), or a discarded value.
inline nlohmann::ordered_json ParseOrdered(const std::string& text) {
  return nlohmann::ordered_json::parse(text, nullptr, false);
}

inline bool Has(std::string_view haystack, std::string_view needle) {
  return haystack.find(needle) != std::string_view::npos;
}

// The moment the fixture's clock shows unless a test sets another: 2030-03-17T17:46:40Z.
inline const util::Time kNow = util::Time::FromUnix(1'900'000'000);

class CmdFixture {
 public:
  CmdFixture() {
    env.UnsetPrefix("TAMRIX_");
    env.Unset("NO_COLOR");
    env.Set("HOME", dir.Path() + "/home");
    env.Set("XDG_CONFIG_HOME", dir.Path() + "/config");
    env.Set("XDG_CACHE_HOME", dir.Path() + "/cache");
    env.Set("XDG_STATE_HOME", dir.Path() + "/state");
    EXPECT_TRUE(util::MkdirAll(dir.Path() + "/home", 0700));
    setup.color = false;
  }
  CmdFixture(const CmdFixture&) = delete;
  CmdFixture& operator=(const CmdFixture&) = delete;
  ~CmdFixture() { closeInput(); }

  // ---- what the test sets before Run ----

  // The process environment (TAMRIX_PASSWORD and the TAMRIX_* settings are read from it, not
  // through factory.getenv).
  ScopedEnv env;
  // What factory.getenv answers; a name not listed reads as unset.
  std::map<std::string, std::string> vars;
  // Standard input: a pipe holding these bytes, then end of input (never a terminal).
  std::string in;
  // The terminal decisions; Run fills in the streams.
  util::IoStreams::Setup setup;
  // The clock the handlers read.
  util::Time now = kNow;

  // The gateway's answers, in order (the last one repeats). Without a script every request fails
  // as a transport error, so an unexpected call never passes for a success.
  void Answer(std::vector<FakeHttp::Outcome> script) { script_ = std::move(script); }

  // The default configuration file (where `config path` points).
  std::string ConfigPath() const { return dir.Path() + "/config/tamrix/config.yaml"; }
  void WriteConfig(const std::string& yaml) const { dir.WriteFile("config/tamrix/config.yaml", yaml); }
  // The file's bytes, or nullopt when there is none.
  std::optional<std::string> ConfigText() const { return readText(ConfigPath()); }

  // A file in the fixture's directory; returns its full path.
  std::string WriteFile(const std::string& name, const std::string& data) const {
    return dir.WriteFile(name, data);
  }

  // ---- the token store: the same file the commands use ----

  std::string TokensPath() const { return dir.Path() + "/cache/tamrix/tokens.json"; }
  std::optional<std::string> TokensText() const { return readText(TokensPath()); }
  // A store on the same file for the test's own looks (its notice is not recorded).
  std::unique_ptr<secret::Store> NewStore() {
    auto s = std::make_unique<secret::Store>(TokensPath(), nullptr, stop_.get_token());
    s->SetWarnFn(nullptr);
    return s;
  }
  void Seed(const secret::Entry& e) { ASSERT_TRUE(NewStore()->Put(e)); }
  std::optional<secret::Entry> Cached(std::string_view envName, std::string_view username) {
    auto got = NewStore()->Get(envName, username);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : std::nullopt;
  }

  // ---- running ----

  // Builds a factory on the fakes and the real root, and executes `args`.
  errs::Result<void> Run(const Words& args) {
    closeInput();
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) != 0) {
      ADD_FAILURE() << "pipe failed";
      return errs::fail(errs::error::plain("pipe failed"));
    }
    EXPECT_TRUE(util::WriteAll(fds[1], in)) << "the input does not fit the pipe";
    ::close(fds[1]);
    inFd_ = fds[0];

    util::IoStreams::Setup s = setup;
    s.in = inFd_;
    s.out = &out;
    s.err = &err;
    http_ = std::make_shared<FakeHttp>(script_.empty() ? std::vector{FakeHttp::Fail("no answer scripted")}
                                                       : script_);

    factory_ = NewFactory(stop_.get_token(), util::IoStreams(s));
    factory_->getenv = [this](const char* name) {
      auto it = vars.find(name);
      return it == vars.end() ? std::string() : it->second;
    };
    factory_->now = [this] { return now; };
    factory_->tokenStore = [this]() -> errs::Result<std::unique_ptr<secret::Store>> {
      ++storesOpened;
      auto store = std::make_unique<secret::Store>(TokensPath(), nullptr, stop_.get_token());
      store->SetWarnFn([this](std::string_view text) { notices.emplace_back(text); });
      return store;
    };
    factory_->gatewayClient = [this](const rootContext& ctx, bool withHeaders) -> errs::Result<api::Client> {
      ++clientsBuilt;
      headersSent = withHeaders;
      const config::Resolved& r = ctx.resolved;
      auto client = api::NewClient(r.BaseURL, r.Timeout, static_cast<int>(r.Retries), r.Insecure, http_,
                                   withHeaders ? ctx.headers : nullptr);
      // The tracer goes along as the real factory's client takes it.
      if (client) return client->WithTracer(factory_->httpTracer(ctx));
      return client;
    };
    root_ = NewRoot(*factory_, "v0.0.0-test", "testcommit", "2030-01-01T00:00:00Z");
    ExecContext ctx(stop_.get_token(), factory_->io);
    return root_->Execute(ctx, args);
  }

  // ---- what the run left ----

  util::StringWriter out, err;
  // Notices of the stores the commands opened (the keyring one when tokens.json is first used).
  std::vector<std::string> notices;
  int storesOpened = 0;
  int clientsBuilt = 0;
  bool headersSent = false;

  const std::vector<api::HttpRequest>& Requests() const {
    static const std::vector<api::HttpRequest> none;
    return http_ ? http_->requests : none;
  }
  Factory& factory() { return *factory_; }

  // The URL of an endpoint on the compiled-in gateway of `envName`.
  static std::string URLOf(std::string_view path, const std::string& envName = "dev") {
    return config::LookupURL(envName).value_or("") + std::string(path);
  }

  testsupport::TempDir dir;

 private:
  static std::optional<std::string> readText(const std::string& path) {
    auto text = util::ReadFile(path);
    if (!text) return std::nullopt;
    return *text;
  }
  void closeInput() {
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
  }

  std::stop_source stop_;
  std::vector<FakeHttp::Outcome> script_;
  std::shared_ptr<FakeHttp> http_;
  std::unique_ptr<Factory> factory_;
  std::unique_ptr<Command> root_;
  int inFd_ = -1;
};

}  // namespace tamrix::cli::testing
