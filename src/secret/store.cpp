#include "secret/store.hpp"

#include <algorithm>
#include <cerrno>

#include "util/fs.hpp"
#include "util/timeutil.hpp"
#include "util/io.hpp"
#include "util/strings.hpp"

namespace tamrix::secret {

namespace {

constexpr std::string_view kBrokenFileHint =
    "the file is left as it is: repair it, or move it aside and sign in again with \"tamrix admin auth "
    "login\"";

constexpr std::string_view kKeyringHint =
    "check that the Secret Service (gnome-keyring) is running and its login collection is unlocked, then "
    "retry";
constexpr std::string_view kCacheDirHint =
    "make sure the cache directory ($XDG_CACHE_HOME or ~/.cache) is a writable directory";

// A SECRET_ERROR record "<what>: <cause>" that keeps the cause, with an optional hint.
errs::ErrorPtr secretError(std::string_view what, const errs::error& cause, std::string_view hint = {}) {
  auto e = std::make_shared<errs::Error>();
  e->Cat = errs::CatSecret;
  e->Code = "SECRET_ERROR";
  e->Message = fmt::format("{}: {}", what, cause.text());
  e->Hint = std::string(hint);
  e->Cause = cause;
  return e;
}

// Reads a file that may be absent: missing or unreadable reads as empty text.
std::string readOptional(const std::string& path) {
  auto text = util::ReadFile(path);
  return text ? std::move(*text) : std::string();
}

// The object under `member` of the top-level object; nullptr when the document or the member is
// null or the member is missing.
errs::Result<const nlohmann::json*> objectMember(const nlohmann::json& doc, const char* member) {
  if (doc.is_null()) return nullptr;
  if (!doc.is_object())
    return errs::fail(errs::Errorf("the top level must be an object, not {}", doc.type_name()));
  auto it = doc.find(member);
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    return errs::fail(errs::Errorf("member \"{}\" must be an object, not {}", member, it->type_name()));
  }
  return &*it;
}

using EntryMap = std::map<std::string, Entry>;
using IndexMap = std::map<std::string, std::vector<std::string>>;

errs::Result<EntryMap> decodeFile(std::string_view text) {
  TRY_ASSIGN(auto doc, ParseJSON(text));
  TRY_ASSIGN(const nlohmann::json* byKey, objectMember(doc, "entries"));
  EntryMap out;
  if (byKey == nullptr) return out;
  for (const auto& [key, value] : byKey->items()) {
    auto e = EntryFromJSON(value);
    if (!e) return errs::fail(errs::Errorf("entry {}: {}", util::Quote(key), e.error().text()));
    out.emplace(key, std::move(*e));
  }
  return out;
}

// RFC 3339 text covers the years 0 to 9999 only; an expiry outside them could not be read back, so
// storing it would make the whole cache unreadable.
errs::Result<void> checkEncodable(const Entry& e) {
  if (util::RFC3339Representable(e.ExpiresAt)) return {};
  return errs::fail(errs::error::plain("expiresAt: year outside of range [0,9999]"));
}

errs::Result<std::string> encodeFile(const EntryMap& entries) {
  nlohmann::ordered_json byKey = nlohmann::ordered_json::object();
  for (const auto& [key, e] : entries) {
    TRY(checkEncodable(e));
    byKey[key] = EntryToJSON(e);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["entries"] = std::move(byKey);
  return DumpJSON(doc, 2);
}

errs::Result<IndexMap> decodeIndex(std::string_view text) {
  TRY_ASSIGN(auto doc, ParseJSON(text));
  TRY_ASSIGN(const nlohmann::json* byEnv, objectMember(doc, "keys"));
  IndexMap out;
  if (byEnv == nullptr) return out;
  for (const auto& [env, users] : byEnv->items()) {
    auto& list = out[env];
    if (users.is_null()) continue;
    if (!users.is_array()) {
      return errs::fail(
          errs::Errorf("keys of {} must be a list, not {}", util::Quote(env), users.type_name()));
    }
    for (const auto& u : users) {
      if (!u.is_string()) {
        return errs::fail(
            errs::Errorf("keys of {}: a username must be a string, not {}", util::Quote(env), u.type_name()));
      }
      list.push_back(u.get<std::string>());
    }
  }
  return out;
}

errs::Result<std::string> encodeIndex(const IndexMap& idx) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  for (const auto& [env, users] : idx) keys[env] = users;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["keys"] = std::move(keys);
  return DumpJSON(doc, 2);
}

void writeToStderr(std::string_view text) {
  std::string line(text);
  line += '\n';
  (void)util::Stderr().Write(line);
}

}  // namespace

Store::Store(std::string filePath, std::shared_ptr<Keyring> keyring)
    : filePath_(std::move(filePath)), keyring_(std::move(keyring)), warnFn_(writeToStderr) {}

errs::Result<std::unique_ptr<Store>> NewStore() {
  auto cache = util::UserCacheDir();
  if (!cache) {
    return errs::fail(secretError("resolve user cache dir", cache.error(),
                                  "set HOME, or XDG_CACHE_HOME to an absolute directory"));
  }
  std::string path = util::JoinPath(util::JoinPath(*cache, "tamrix"), "tokens.json");
  return std::make_unique<Store>(std::move(path), NewSecretServiceKeyring());
}

void Store::decide() {
  std::call_once(decideOnce_, [this] {
    keyringOK_ = keyring_ != nullptr && keyring_->Probe().has_value();
    decided_ = true;
  });
  if (keyringOK()) return;
  std::call_once(warnOnce_, [this] {
    if (!warnFn_) return;
    warnFn_("notice: OS keyring unavailable; tokens stored in " + filePath_ +
            " (0600). To enable keyring, install gnome-keyring/pass (Linux) or unlock the Keychain (macOS).");
  });
}

std::string Store::Backend() const {
  if (!decided_) return "undecided";
  return keyringOK() ? keyring_->Name() : "file";
}

errs::Result<void> Store::Put(const Entry& e) {
  decide();
  if (keyringOK()) return keyringPut(e);
  return updateFile([&](Entries& entries) { entries.insert_or_assign(e.Key(), e); });
}

errs::Result<std::optional<Entry>> Store::Get(std::string_view env, std::string_view username) {
  decide();
  if (keyringOK()) return keyringGet(env, username);
  TRY_ASSIGN(auto entries, fileRead());
  auto it = entries.find(EntryKey(env, username));
  if (it == entries.end()) return std::optional<Entry>{};
  return std::optional<Entry>{std::move(it->second)};
}

errs::Result<void> Store::Delete(std::string_view env, std::string_view username) {
  decide();
  if (keyringOK()) return keyringDelete(env, username);
  return updateFile([key = EntryKey(env, username)](Entries& entries) { entries.erase(key); });
}

errs::Result<std::vector<Entry>> Store::FindByEnv(std::string_view env) {
  decide();
  if (keyringOK()) return keyringFindByEnv(env);
  TRY_ASSIGN(auto entries, fileRead());
  std::vector<Entry> out;
  for (auto& [key, e] : entries) {
    if (e.Env == env) out.push_back(std::move(e));
  }
  return out;
}

// ---- secret-store backend ----

errs::Result<void> Store::keyringPut(const Entry& e) {
  if (auto ok = checkEncodable(e); !ok) return errs::fail(secretError("marshal token entry", ok.error()));
  auto json = DumpJSON(EntryToJSON(e), -1);
  if (!json) return errs::fail(secretError("marshal token entry", json.error()));
  auto set = keyring_->Set(kServiceName, e.Key(), *json);
  util::SecureZero(json->data(), json->size());
  if (!set) return errs::fail(secretError("keyring set", set.error(), kKeyringHint));
  return indexAdd(e.Env, e.Username);
}

errs::Result<std::optional<Entry>> Store::keyringGet(std::string_view env, std::string_view username) {
  auto secret = keyring_->Get(kServiceName, EntryKey(env, username));
  if (!secret) return errs::fail(secretError("keyring get", secret.error(), kKeyringHint));
  if (!secret->has_value()) return std::optional<Entry>{};
  auto e = DecodeEntry(**secret);
  util::SecureZero((*secret)->data(), (*secret)->size());
  if (!e) return errs::fail(secretError("decode keyring entry", e.error()));
  return std::optional<Entry>{std::move(*e)};
}

errs::Result<void> Store::keyringDelete(std::string_view env, std::string_view username) {
  auto removed = keyring_->Delete(kServiceName, EntryKey(env, username));
  if (!removed) {
    return errs::fail(secretError("keyring delete", removed.error(), kKeyringHint));
  }
  return indexRemove(env, username);
}

errs::Result<std::vector<Entry>> Store::keyringFindByEnv(std::string_view env) {
  TRY_ASSIGN(auto idx, readIndex());
  std::vector<Entry> out;
  auto it = idx.find(std::string(env));
  if (it == idx.end()) return out;
  for (const auto& user : it->second) {
    TRY_ASSIGN(auto e, keyringGet(env, user));
    // An item removed behind the index's back is skipped; the index is left as it is.
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

// ---- index of the secret-store items ----

std::string Store::indexPath() const {
  return util::JoinPath(util::Dirname(filePath_), "tokens-index.json");
}

errs::Result<Store::Index> Store::readIndex() const {
  std::string text = readOptional(indexPath());
  if (text.empty()) return Index{};
  auto idx = decodeIndex(text);
  if (!idx) {
    return errs::fail(secretError("decode index", idx.error(), kBrokenFileHint));
  }
  return idx;
}

errs::Result<void> Store::ensureIndexDir() const {
  if (auto made = util::MkdirAll(util::Dirname(indexPath()), 0700); !made) {
    return errs::fail(secretError("mkdir index", made.error(), kCacheDirHint));
  }
  return {};
}

errs::Result<void> Store::writeIndex(const Index& idx) const {
  TRY(ensureIndexDir());
  auto text = encodeIndex(idx);
  if (!text) return errs::fail(secretError("marshal index", text.error()));
  return util::WriteFileAtomic(indexPath(), *text, 0600);
}

errs::Result<void> Store::updateIndex(const std::function<bool(Index&)>& change) const {
  TRY(ensureIndexDir());
  // Held across read, change and write so that concurrent processes lose no username.
  TRY_ASSIGN(auto lock, util::FileLock::Acquire(indexPath()));
  TRY_ASSIGN(auto idx, readIndex());
  if (!change(idx)) return {};
  return writeIndex(idx);
}

errs::Result<void> Store::indexAdd(std::string_view env, std::string_view username) const {
  return updateIndex([&](Index& idx) {
    auto& users = idx[std::string(env)];
    if (std::find(users.begin(), users.end(), username) != users.end()) return false;
    users.emplace_back(username);
    return true;
  });
}

errs::Result<void> Store::indexRemove(std::string_view env, std::string_view username) const {
  return updateIndex([&](Index& idx) {
    std::string key(env);
    auto& users = idx[key];
    std::erase(users, username);
    if (users.empty()) idx.erase(key);
    return true;
  });
}

// ---- file backend ----

errs::Result<Store::Entries> Store::fileRead() const {
  std::string text = readOptional(filePath_);
  if (text.empty()) return Entries{};
  auto entries = decodeFile(text);
  util::SecureZero(text.data(), text.size());
  if (!entries) {
    return errs::fail(secretError(fmt::format("parse {}", filePath_), entries.error(), kBrokenFileHint));
  }
  return entries;
}

errs::Result<void> Store::ensureFileDir() const {
  if (auto made = util::MkdirAll(util::Dirname(filePath_), 0700); !made) {
    return errs::fail(secretError(fmt::format("create dir for {}", filePath_), made.error(), kCacheDirHint));
  }
  return {};
}

errs::Result<void> Store::fileWrite(const Entries& entries) const {
  TRY(ensureFileDir());
  auto text = encodeFile(entries);
  if (!text) return errs::fail(secretError("marshal tokens", text.error()));
  auto written = util::WriteFileAtomic(filePath_, *text, 0600);
  util::SecureZero(text->data(), text->size());
  return written;
}

errs::Result<void> Store::updateFile(const std::function<void(Entries&)>& change) const {
  TRY(ensureFileDir());
  // Held across read, change and write so that concurrent processes lose no entry.
  TRY_ASSIGN(auto lock, util::FileLock::Acquire(filePath_));
  TRY_ASSIGN(auto entries, fileRead());
  change(entries);
  return fileWrite(entries);
}

}  // namespace tamrix::secret
