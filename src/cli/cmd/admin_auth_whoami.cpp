/*
 * Lists the token store's cached identities for the active environment with their expiry, never
 * their tokens. The run asks the store for every entry of the environment and judges each against
 * one reading of f.now(). It then renders a whoamiResult holding the environment, the store's
 * path, whether any entry exists and, only when one does, the list of rows.
 */
#include "cli/cmd/admin_auth_whoami.hpp"

#include <vector>

#include "cli/context.hpp"
#include "util/timeutil.hpp"

namespace tamrix::cli {

namespace {

struct row {
  std::string Username;
  std::string Env;
  util::Time ExpiresAt;
  bool Expired = false;

  // expiresAt is written as RFC 3339 with nanoseconds; expired is the flag computed when the row
  // was built.
  nlohmann::ordered_json ToJSON() const {
    return {{"username", Username},
            {"env", Env},
            {"expiresAt", util::FormatRFC3339Nano(ExpiresAt)},
            {"expired", Expired}};
  }
};

struct whoamiResult {
  std::string Env;
  std::string CacheFile;
  bool HasEntries = false;
  std::vector<row> Identities;  // left out of JSON when empty

  // With no entries the object holds only env, cacheFile and hasEntries false, with no empty
  // identities array.
  nlohmann::ordered_json ToJSON() const {
    nlohmann::ordered_json j = {{"env", Env}, {"cacheFile", CacheFile}, {"hasEntries", HasEntries}};
    if (!Identities.empty()) {
      auto list = nlohmann::ordered_json::array();
      for (const auto& r : Identities) list.push_back(r.ToJSON());
      j["identities"] = std::move(list);
    }
    return j;
  }
};

}  // namespace

std::unique_ptr<Command> newAdminAuthWhoamiCmd(Factory& f, RunFunc<AdminAuthWhoamiOptions> runF) {
  auto cmd = std::make_unique<Command>("whoami", "Show the cached identity for the current env");
  cmd->Long = "Lists every cached entry for the active environment, with expiry status. Never prints tokens.";
  auto opts = NewOptions<AdminAuthWhoamiOptions>(f);
  BindRun(*cmd, opts, runF ? std::move(runF) : runAdminAuthWhoami);
  return cmd;
}

errs::Result<void> runAdminAuthWhoami(AdminAuthWhoamiOptions& opts) {
  Factory& f = *opts.f;
  TRY_ASSIGN(rootContext * ctx, f.Context());
  const std::string& env = ctx->resolved.Env;
  TRY_ASSIGN(auto store, f.tokenStore());
  TRY_ASSIGN(const auto entries, store->FindByEnv(env));
  // hasEntries comes from the store's answer, so it is true exactly when Identities gets rows
  // below.
  whoamiResult result{env, store->Path(), !entries.empty(), {}};
  // The clock is read once so every row is judged against the same instant.
  const util::Time now = f.now();
  for (const auto& e : entries)
    result.Identities.push_back(row{e.Username, e.Env, e.ExpiresAt, e.IsExpiredAt(now)});
  return renderResult(f, output::Value::Of(result.ToJSON()));
}

}  // namespace tamrix::cli
