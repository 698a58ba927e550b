// One cached login and its JSON form.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "errs/errs.hpp"
#include "util/timeutil.hpp"

namespace tamrix::secret {

// A cached sign-in: tokens of one user in one environment.
struct Entry {
  std::string Env;           // environment name (dev, test, prod)
  std::string Username;      // the sys-admin's login name
  std::string AccessToken;   // bearer token for protected calls
  std::string RefreshToken;  // may be empty
  util::Time ExpiresAt;      // zero when the login reported no expiry

  // True from 30 seconds before ExpiresAt on; never for the zero instant.
  bool IsExpired() const;
  // IsExpired judged at `now`.
  bool IsExpiredAt(const util::Time& now) const;
  // The cache key "<Env>/<Username>", without escaping.
  std::string Key() const;
};

// The cache key of a user in an environment.
std::string EntryKey(std::string_view env, std::string_view username);

// The entry as a JSON object: env, username, accessToken, refreshToken (only when non-empty),
// expiresAt (RFC 3339 with the fraction digits needed), in that order.
nlohmann::ordered_json EntryToJSON(const Entry& e);

// Reads an entry object. Missing members and null keep their zero value; a member of the wrong
// type, a token that is not visible ASCII or an expiresAt that is not RFC 3339 is a plain error
// naming the member (never quoting its value).
errs::Result<Entry> EntryFromJSON(const nlohmann::json& j);
// Parses JSON text and reads it as an entry.
errs::Result<Entry> DecodeEntry(std::string_view text);

// Dumps JSON: indented by `indent` spaces per level, or compact when negative. Invalid UTF-8 in
// user text is replaced instead of failing. Plain error when the dump fails anyway.
errs::Result<std::string> DumpJSON(const nlohmann::ordered_json& j, int indent);

// Parses JSON text; the failure is a plain error with the parser's message.
errs::Result<nlohmann::json> ParseJSON(std::string_view text);

}  // namespace tamrix::secret
