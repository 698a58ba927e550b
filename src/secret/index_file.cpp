/*
 * Reads and rewrites an index file of the form {"keys": {"<env>": ["<username>", ...]}}, which
 * lists the usernames of each environment. DecodeIndex and EncodeIndex convert between that text
 * and an Index. EraseFromIndex is the shared removal step. IndexFile changes the file the way the
 * file backend does: it creates the directory, takes the lock, reads with forWrite, applies a
 * callback and writes only when the callback reports a change. Add, Remove and RemoveIfListed
 * differ only in when they report one.
 */
#include "secret/index_file.hpp"

#include <algorithm>

#include "secret/entry.hpp"
#include "secret/token_file.hpp"
#include "util/strings.hpp"

namespace tamrix::secret {

errs::Result<Index> DecodeIndex(std::string_view text) {
  TRY_ASSIGN(auto doc, ParseJSON(text));
  TRY_ASSIGN(const nlohmann::json* byEnv, detail::ObjectMember(doc, "keys"));
  Index out;
  if (byEnv == nullptr) return out;
  for (const auto& [env, users] : byEnv->items()) {
    // The environment gets its list before the null check, so {"dev": null} decodes as "dev" with
    // an empty list.
    auto& list = out[env];
    if (users.is_null()) continue;
    if (!users.is_array()) {
      return errs::fail(
          errs::Errorf("keys of {} must be a list, not {}", util::Quote(env), users.type_name()));
    }
    // Usernames are kept in file order and duplicates are not removed here.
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

errs::Result<std::string> EncodeIndex(const Index& idx) {
  nlohmann::ordered_json keys = nlohmann::ordered_json::object();
  // Environments are written in the Index's own iteration order, each with its list as stored.
  for (const auto& [env, users] : idx) keys[env] = users;
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["keys"] = std::move(keys);
  return DumpJSON(doc, 2);
}

bool EraseFromIndex(Index& idx, std::string_view env, std::string_view username) {
  auto it = idx.find(std::string(env));
  if (it == idx.end()) return false;
  // std::erase drops every copy of the name. The result is true if at least one was listed.
  const bool listed = std::erase(it->second, username) > 0;
  // An environment whose list becomes empty is dropped, so empty lists are never written back.
  if (it->second.empty()) idx.erase(it);
  return listed;
}

errs::Result<Index> IndexFile::Read(bool forWrite) const {
  TRY_ASSIGN(std::string text, detail::ReadTokenFile(path_, forWrite));
  if (text.empty()) return Index{};
  auto idx = DecodeIndex(text);
  if (!idx) {
    return errs::fail(detail::SecretError("decode index", idx.error(), detail::kBrokenFileHint));
  }
  return idx;
}

errs::Result<bool> IndexFile::Lists(std::string_view env, std::string_view username) const {
  TRY_ASSIGN(auto idx, Read(false));
  auto it = idx.find(std::string(env));
  // Reads without the lock; a concurrent Add or Remove may land just after this answer.
  return it != idx.end() && std::find(it->second.begin(), it->second.end(), username) != it->second.end();
}

errs::Result<void> IndexFile::Add(std::string_view env, std::string_view username) const {
  return update([&](Index& idx) {
    auto& users = idx[std::string(env)];
    // An already-listed user means no write and no duplicate. The list that idx[] may have created
    // is then never written.
    if (std::find(users.begin(), users.end(), username) != users.end()) return false;
    users.emplace_back(username);
    return true;
  });
}

errs::Result<void> IndexFile::Remove(std::string_view env, std::string_view username) const {
  return update([&](Index& idx) {
    // Returns true regardless, so the index is rewritten (and created if absent) even when the
    // user was not listed.
    EraseFromIndex(idx, env, username);
    return true;
  });
}

errs::Result<void> IndexFile::RemoveIfListed(std::string_view env, std::string_view username) const {
  // Writes only when EraseFromIndex actually removed the user.
  return update([&](Index& idx) { return EraseFromIndex(idx, env, username); });
}

errs::Result<void> IndexFile::update(const std::function<bool(Index&)>& change) const {
  TRY(detail::EnsureTokenDir(path_, "mkdir index"));
  // The lock in `held` lasts until update returns, across the read, the change and the write.
  TRY_ASSIGN(auto held, detail::LockTokenFile(path_, stop_));
  TRY_ASSIGN(auto idx, Read(true));
  if (!change(idx)) return {};
  auto text = EncodeIndex(idx);
  if (!text) return errs::fail(detail::SecretError("marshal index", text.error()));
  return detail::WriteTokenFile(path_, *text);
}

}  // namespace tamrix::secret
