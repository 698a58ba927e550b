#include "secret/store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "util/fs.hpp"
#include "util/private_file.hpp"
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
constexpr std::string_view kUnsafeDirHint =
    "the token cache must be a directory of your own that only you can write to: run \"chmod 700 {}\" if it "
    "is yours, or move it aside (or point XDG_CACHE_HOME elsewhere) and sign in again";
constexpr std::string_view kUnsafeFileHint =
    "tokens are only kept in a regular file of your own: move {} aside and sign in again with \"tamrix admin "
    "auth login\"";
constexpr std::string_view kUnreadableHint =
    "the file is left as it is: make it readable by you (chmod 600 {}) or move it aside, then retry";
constexpr std::string_view kWriteHint =
    "the previous file is left as it was: check the free space and permissions of {}, then retry";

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

// The text of a token file (tokens.json or the index) for a read (`forWrite` false) or for a
// read-modify-write. A directory or file that breaks the private-file rules is refused either way.
// A missing file is empty text; so is one that cannot be read, for a read only: a write would
// replace every entry it could not see.
errs::Result<std::string> readTokenFile(const std::string& path, bool forWrite) {
  const std::string dir = util::Dirname(path);
  if (auto ok = util::CheckPrivateDir(dir); !ok) {
    return errs::fail(secretError("unsafe token cache directory", ok.error(), fmt::format(kUnsafeDirHint, dir)));
  }
  auto text = util::ReadPrivateFile(path);
  if (text) return text->has_value() ? std::move(**text) : std::string();
  if (util::IsPrivateFileRuleError(text.error())) {
    return errs::fail(secretError("unsafe token file", text.error(), fmt::format(kUnsafeFileHint, path)));
  }
  if (!forWrite) return std::string();
  return errs::fail(secretError("token cache not changed", text.error(), fmt::format(kUnreadableHint, path)));
}

// Replaces a token file; the caller holds its lock.
errs::Result<void> writeTokenFile(const std::string& path, std::string_view text) {
  if (auto ok = util::WritePrivateFileAtomic(path, text); !ok) {
    return errs::fail(secretError("write token cache", ok.error(), fmt::format(kWriteHint, util::Dirname(path))));
  }
  return {};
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

Store::Store(std::string filePath, std::shared_ptr<Keyring> keyring, std::stop_token stop)
    : filePath_(std::move(filePath)), keyring_(std::move(keyring)), stop_(std::move(stop)), warnFn_(writeToStderr) {}

errs::Result<util::FileLock> Store::lock(const std::string& path) const {
  auto held = util::FileLock::Acquire(path, stop_);
  if (!held && !errs::IsCanceled(held.error())) {
    return errs::fail(secretError("token cache busy", held.error()));
  }
  return held;
}

errs::Result<std::unique_ptr<Store>> NewStore(std::stop_token stop) {
  auto cache = util::UserCacheDir();
  if (!cache) {
    return errs::fail(secretError("resolve user cache dir", cache.error(),
                                  "set HOME, or XDG_CACHE_HOME to an absolute directory"));
  }
  std::string path = util::JoinPath(util::JoinPath(*cache, "tamrix"), "tokens.json");
  return std::make_unique<Store>(std::move(path), NewSecretServiceKeyring({}, stop), stop);
}

void Store::decide() {
  std::call_once(decideOnce_, [this] {
    keyringOK_ = keyring_ != nullptr && keyring_->Probe().has_value();
    decided_ = true;
  });
  if (keyringOK()) return;
  std::call_once(warnOnce_, [this] {
    if (!warnFn_ || stop_.stop_requested()) return;  // an interrupted probe says nothing of the keyring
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
  return updateFile([&](Entries& entries) {
    entries.insert_or_assign(e.Key(), e);
    return true;
  });
}

errs::Result<std::optional<Entry>> Store::Get(std::string_view env, std::string_view username) {
  decide();
  if (keyringOK()) return keyringGet(env, username);
  TRY_ASSIGN(auto entries, fileRead(false));
  auto it = entries.find(EntryKey(env, username));
  if (it == entries.end()) return std::optional<Entry>{};
  return std::optional<Entry>{std::move(it->second)};
}

errs::Result<void> Store::Delete(std::string_view env, std::string_view username) {
  decide();
  if (keyringOK()) return keyringDelete(env, username);
  return updateFile([key = EntryKey(env, username)](Entries& entries) {
    entries.erase(key);
    return true;
  });
}

errs::Result<Store::Removed> Store::DeleteEverywhere(std::string_view env, std::string_view username) {
  decide();
  Removed out;
  bool unreachable = false;
  if (keyringOK()) {
    auto removed = keyring_->Delete(kServiceName, EntryKey(env, username));
    if (!removed) return errs::fail(secretError("keyring delete", removed.error(), kKeyringHint));
    out.keyring = *removed;
    TRY(updateIndex([&](Index& idx) { return eraseFromIndex(idx, env, username); }));
  } else {
    // An item the index lists may still be in a secret store that does not answer now.
    TRY_ASSIGN(auto idx, readIndex(false));
    unreachable = eraseFromIndex(idx, env, username);
  }
  // The file is always cleaned: an earlier run may have fallen back to it. One that is not there
  // is not created; the update itself reads it (and refuses what it cannot trust or read).
  struct stat st {};
  const bool absent = ::lstat(filePath_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  if (!absent) {
    TRY(updateFile([&, key = EntryKey(env, username)](Entries& entries) {
      out.file = entries.erase(key) > 0;
      return out.file;
    }));
  }
  if (unreachable) {
    return errs::fail(errs::WithHint(
        errs::SecretErrorf(
            "the token of {}@{} is kept in the OS secret store, which does not answer now; it was not removed",
            username, env),
        fmt::format("{} (or remove the item yourself: secret-tool clear service {} username {}/{})", kKeyringHint,
                    kServiceName, env, username)));
  }
  return out;
}

errs::Result<std::vector<Entry>> Store::FindByEnv(std::string_view env) {
  decide();
  if (keyringOK()) return keyringFindByEnv(env);
  TRY_ASSIGN(auto entries, fileRead(false));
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
  TRY_ASSIGN(auto idx, readIndex(false));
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

errs::Result<Store::Index> Store::readIndex(bool forWrite) const {
  TRY_ASSIGN(std::string text, readTokenFile(indexPath(), forWrite));
  if (text.empty()) return Index{};
  auto idx = decodeIndex(text);
  if (!idx) {
    return errs::fail(secretError("decode index", idx.error(), kBrokenFileHint));
  }
  return idx;
}

errs::Result<void> Store::ensureDir(std::string_view what) const {
  if (auto made = util::MkdirAll(util::Dirname(filePath_), 0700); !made) {
    return errs::fail(secretError(what, made.error(), kCacheDirHint));
  }
  return {};
}

errs::Result<void> Store::writeIndex(const Index& idx) const {
  auto text = encodeIndex(idx);
  if (!text) return errs::fail(secretError("marshal index", text.error()));
  return writeTokenFile(indexPath(), *text);
}

errs::Result<void> Store::updateIndex(const std::function<bool(Index&)>& change) const {
  TRY(ensureDir("mkdir index"));
  // Held across read, change and write so that concurrent processes lose no username.
  TRY_ASSIGN(auto held, lock(indexPath()));
  TRY_ASSIGN(auto idx, readIndex(true));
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
    eraseFromIndex(idx, env, username);
    return true;
  });
}

bool Store::eraseFromIndex(Index& idx, std::string_view env, std::string_view username) {
  auto it = idx.find(std::string(env));
  if (it == idx.end()) return false;
  const bool listed = std::erase(it->second, username) > 0;
  if (it->second.empty()) idx.erase(it);
  return listed;
}

// ---- file backend ----

errs::Result<Store::Entries> Store::fileRead(bool forWrite) const {
  TRY_ASSIGN(std::string text, readTokenFile(filePath_, forWrite));
  if (text.empty()) return Entries{};
  auto entries = decodeFile(text);
  util::SecureZero(text.data(), text.size());
  if (!entries) {
    return errs::fail(secretError(fmt::format("parse {}", filePath_), entries.error(), kBrokenFileHint));
  }
  return entries;
}

errs::Result<void> Store::fileWrite(const Entries& entries) const {
  auto text = encodeFile(entries);
  if (!text) return errs::fail(secretError("marshal tokens", text.error()));
  auto written = writeTokenFile(filePath_, *text);
  util::SecureZero(text->data(), text->size());
  return written;
}

errs::Result<void> Store::updateFile(const std::function<bool(Entries&)>& change) const {
  TRY(ensureDir(fmt::format("create dir for {}", filePath_)));
  // Held across read, change and write so that concurrent processes lose no entry.
  TRY_ASSIGN(auto held, lock(filePath_));
  TRY_ASSIGN(auto entries, fileRead(true));
  if (!change(entries)) return {};
  return fileWrite(entries);
}

}  // namespace tamrix::secret
