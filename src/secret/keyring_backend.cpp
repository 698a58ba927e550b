/*
 * Keeps token entries as items of the OS secret store and keeps the index in step with them. Put,
 * Delete and Erase each change the item first and the index second, so a failure in the secret
 * store leaves the index as it was. FindByEnv walks the index and fetches every listed user
 * through Get.
 */
#include "secret/keyring_backend.hpp"

#include "secret/token_file.hpp"
#include "util/strings.hpp"

namespace tamrix::secret {

errs::Result<void> KeyringBackend::Put(const Entry& e) {
  if (auto ok = detail::CheckEncodable(e); !ok) {
    return errs::fail(detail::SecretError("marshal token entry", ok.error()));
  }
  auto json = DumpJSON(EntryToJSON(e), -1);
  if (!json) return errs::fail(detail::SecretError("marshal token entry", json.error()));
  auto set = keyring_->Set(kServiceName, e.Key(), *json);
  // The JSON copy is wiped before Set's result is checked, so it is cleared on failure too.
  util::SecureZero(json->data(), json->size());
  if (!set) return errs::fail(detail::SecretError("keyring set", set.error(), detail::kKeyringHint));
  // The user is listed only after the item was stored; an index error here still leaves the item
  // in the secret store.
  return index_.Add(e.Env, e.Username);
}

errs::Result<std::optional<Entry>> KeyringBackend::Get(std::string_view env, std::string_view username) {
  auto secret = keyring_->Get(kServiceName, EntryKey(env, username));
  if (!secret) return errs::fail(detail::SecretError("keyring get", secret.error(), detail::kKeyringHint));
  if (!secret->has_value()) return std::optional<Entry>{};
  auto e = DecodeEntry(**secret);
  // Wiped whether or not decoding succeeded.
  util::SecureZero((*secret)->data(), (*secret)->size());
  if (!e) return errs::fail(detail::SecretError("decode keyring entry", e.error()));
  return std::optional<Entry>{std::move(*e)};
}

errs::Result<void> KeyringBackend::Delete(std::string_view env, std::string_view username) {
  auto removed = keyring_->Delete(kServiceName, EntryKey(env, username));
  if (!removed)
    return errs::fail(detail::SecretError("keyring delete", removed.error(), detail::kKeyringHint));
  return index_.Remove(env, username);
}

errs::Result<bool> KeyringBackend::Erase(std::string_view env, std::string_view username) {
  auto removed = keyring_->Delete(kServiceName, EntryKey(env, username));
  if (!removed)
    return errs::fail(detail::SecretError("keyring delete", removed.error(), detail::kKeyringHint));
  TRY(index_.RemoveIfListed(env, username));
  // True only when the secret store held an item; the index result matters only when it is an
  // error.
  return *removed;
}

errs::Result<std::vector<Entry>> KeyringBackend::FindByEnv(std::string_view env) {
  TRY_ASSIGN(auto idx, index_.Read(false));
  std::vector<Entry> out;
  auto it = idx.find(std::string(env));
  if (it == idx.end()) return out;
  for (const auto& user : it->second) {
    // One failing lookup fails the whole listing, while an item that is gone (nullopt) is skipped.
    TRY_ASSIGN(auto e, Get(env, user));
    if (e) out.push_back(std::move(*e));
  }
  return out;
}

}  // namespace tamrix::secret
