#include "secret/entry.hpp"

#include <chrono>
#include <exception>

#include "util/strings.hpp"

namespace tamrix::secret {

namespace {

constexpr auto kExpiryMargin = std::chrono::seconds(30);

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] "; users need only the rest.
// A syntax error also ends in "; last read: '<the text around the fault>'", which would quote
// the file (a token, say): position and reason only.
std::string jsonMessage(const std::exception& ex) {
  std::string_view msg = ex.what();
  if (msg.starts_with("[json.exception.")) {
    if (auto end = msg.find("] "); end != std::string_view::npos) msg.remove_prefix(end + 2);
  }
  if (auto cut = msg.find("; last read"); cut != std::string_view::npos) msg = msg.substr(0, cut);
  return std::string(msg);
}

// A token travels in an HTTP header: anything but visible ASCII could end the header line.
errs::Result<void> checkToken(const char* key, std::string_view token) {
  if (util::IsVisibleASCII(token)) return {};
  return errs::fail(errs::Errorf("member \"{}\" holds a character that is not visible ASCII", key));
}

errs::Result<void> readText(const nlohmann::json& j, const char* key, std::string& out) {
  auto it = j.find(key);
  if (it == j.end() || it->is_null()) return {};
  if (!it->is_string()) {
    return errs::fail(errs::Errorf("member \"{}\" must be a string, not {}", key, it->type_name()));
  }
  out = it->get<std::string>();
  return {};
}

}  // namespace

bool Entry::IsExpiredAt(const util::Time& now) const {
  if (ExpiresAt.IsZero()) return false;
  return ExpiresAt.Add(-kExpiryMargin) < now;
}

bool Entry::IsExpired() const {
  return IsExpiredAt(util::Time::Now());
}

std::string Entry::Key() const {
  return EntryKey(Env, Username);
}

std::string EntryKey(std::string_view env, std::string_view username) {
  std::string key;
  key.reserve(env.size() + 1 + username.size());
  key.append(env).append("/").append(username);
  return key;
}

nlohmann::ordered_json EntryToJSON(const Entry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["env"] = e.Env;
  j["username"] = e.Username;
  j["accessToken"] = e.AccessToken;
  if (!e.RefreshToken.empty()) j["refreshToken"] = e.RefreshToken;
  j["expiresAt"] = util::FormatRFC3339Nano(e.ExpiresAt);
  return j;
}

errs::Result<Entry> EntryFromJSON(const nlohmann::json& j) {
  if (!j.is_object()) return errs::fail(errs::Errorf("an entry must be an object, not {}", j.type_name()));
  Entry e;
  TRY(readText(j, "env", e.Env));
  TRY(readText(j, "username", e.Username));
  TRY(readText(j, "accessToken", e.AccessToken));
  TRY(checkToken("accessToken", e.AccessToken));
  TRY(readText(j, "refreshToken", e.RefreshToken));
  TRY(checkToken("refreshToken", e.RefreshToken));
  std::string expires;
  TRY(readText(j, "expiresAt", expires));
  if (j.contains("expiresAt") && !j["expiresAt"].is_null()) {
    auto t = util::ParseRFC3339(expires);
    if (!t) {
      // The reason without the value: this text describes a file that holds tokens.
      return errs::fail(errs::Errorf("member \"expiresAt\" is not an RFC 3339 time"));
    }
    e.ExpiresAt = *t;
  }
  return e;
}

errs::Result<Entry> DecodeEntry(std::string_view text) {
  TRY_ASSIGN(auto doc, ParseJSON(text));
  return EntryFromJSON(doc);
}

errs::Result<std::string> DumpJSON(const nlohmann::ordered_json& j, int indent) {
  try {
    return j.dump(indent, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  } catch (const std::exception& ex) {
    return errs::fail(errs::error::plain(jsonMessage(ex)));
  }
}

errs::Result<nlohmann::json> ParseJSON(std::string_view text) {
  try {
    return nlohmann::json::parse(text);
  } catch (const std::exception& ex) {
    return errs::fail(errs::error::plain(jsonMessage(ex)));
  }
}

}  // namespace tamrix::secret
