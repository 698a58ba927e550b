// The token store: cached logins keyed by environment and username, kept in the OS secret store
// when it works on this machine and otherwise in a private JSON file under the cache directory.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "secret/entry.hpp"
#include "secret/keyring.hpp"

namespace tamrix::secret {

// The service name of every item in the OS secret store.
inline constexpr std::string_view kServiceName = "tamrix";

// One token store. The backend is chosen once, by a probe on the first Put, Get, Delete or
// FindByEnv, and kept for the life of the object. Safe to use from several threads.
class Store {
 public:
  // A store whose file backend keeps tokens.json at `filePath` and whose secret-store backend is
  // `keyring` (nullptr: the file backend only). NewStore is the usual way to make one.
  Store(std::string filePath, std::shared_ptr<Keyring> keyring);

  // Full path of tokens.json, whichever backend is in use.
  const std::string& Path() const { return filePath_; }
  // Stores or replaces the entry under its key.
  errs::Result<void> Put(const Entry& e);
  // The entry of the user in the environment; nullopt when there is none.
  errs::Result<std::optional<Entry>> Get(std::string_view env, std::string_view username);
  // Removes the entry; removing an absent one is no error.
  errs::Result<void> Delete(std::string_view env, std::string_view username);
  // Every cached entry of the environment (the secret store: in index order; the file: by key).
  errs::Result<std::vector<Entry>> FindByEnv(std::string_view env);
  // The backend in use: the keyring's name, "file", or "undecided" before the first operation.
  std::string Backend() const;
  // Replaces the callback that shows the notice (default: the text and "\n" on stderr). Set it
  // before the first operation.
  void SetWarnFn(std::function<void(std::string_view)> fn) { warnFn_ = std::move(fn); }

 private:
  using Entries = std::map<std::string, Entry>;
  using Index = std::map<std::string, std::vector<std::string>>;

  void decide();
  bool keyringOK() const { return keyringOK_.load(); }

  errs::Result<void> keyringPut(const Entry& e);
  errs::Result<std::optional<Entry>> keyringGet(std::string_view env, std::string_view username);
  errs::Result<void> keyringDelete(std::string_view env, std::string_view username);
  errs::Result<std::vector<Entry>> keyringFindByEnv(std::string_view env);

  std::string indexPath() const;
  errs::Result<void> ensureIndexDir() const;
  errs::Result<Index> readIndex() const;
  errs::Result<void> writeIndex(const Index& idx) const;
  // Read-modify-write of the index under its lock; `change` returns false to skip the write.
  errs::Result<void> updateIndex(const std::function<bool(Index&)>& change) const;
  errs::Result<void> indexAdd(std::string_view env, std::string_view username) const;
  errs::Result<void> indexRemove(std::string_view env, std::string_view username) const;

  errs::Result<void> ensureFileDir() const;
  errs::Result<Entries> fileRead() const;
  errs::Result<void> fileWrite(const Entries& entries) const;
  // Read-modify-write of tokens.json under its lock.
  errs::Result<void> updateFile(const std::function<void(Entries&)>& change) const;

  std::string filePath_;
  std::shared_ptr<Keyring> keyring_;
  std::once_flag decideOnce_;
  std::atomic<bool> decided_{false};
  std::atomic<bool> keyringOK_{false};
  std::once_flag warnOnce_;
  std::function<void(std::string_view)> warnFn_;
};

// A store at <user cache dir>/tamrix/tokens.json backed by the freedesktop Secret Service. Touches
// neither the files nor the secret store. Fails with SECRET_ERROR when the cache directory
// cannot be determined.
errs::Result<std::unique_ptr<Store>> NewStore();

}  // namespace tamrix::secret
