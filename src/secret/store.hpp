// The token store: cached logins keyed by environment and username, kept in the OS secret store
// when it works on this machine and otherwise in a private JSON file under the cache directory.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "secret/entry.hpp"
#include "secret/keyring.hpp"
#include "util/fs.hpp"

namespace tamrix::secret {

// The service name of every item in the OS secret store.
inline constexpr std::string_view kServiceName = "tamrix";

// One token store. The backend is chosen once, by a probe on the first Put, Get, Delete or
// FindByEnv, and kept for the life of the object. Safe to use from several threads.
class Store {
 public:
  // A store whose file backend keeps tokens.json at `filePath` and whose secret-store backend is
  // `keyring` (nullptr: the file backend only). NewStore is the usual way to make one.
  // `stop` ends a wait for a token file's lock (errs::error::canceled()).
  Store(std::string filePath, std::shared_ptr<Keyring> keyring, std::stop_token stop = {});

  // Full path of tokens.json, whichever backend is in use.
  const std::string& Path() const { return filePath_; }
  // Stores or replaces the entry under its key.
  errs::Result<void> Put(const Entry& e);
  // The entry of the user in the environment; nullopt when there is none.
  errs::Result<std::optional<Entry>> Get(std::string_view env, std::string_view username);
  // Removes the entry from the backend in use; removing an absent one is no error.
  errs::Result<void> Delete(std::string_view env, std::string_view username);

  // What DeleteEverywhere removed.
  struct Removed {
    bool keyring = false;  // an item of the OS secret store
    bool file = false;     // an entry of tokens.json
    bool any() const { return keyring || file; }
  };
  // Removes the user's entry from every backend it can reach, whichever is in use: the OS secret
  // store when it answers (item and index entry), and tokens.json whenever it exists (it is not
  // created). Fails with SECRET_ERROR when an entry could not be removed, including an item the
  // index lists while the secret store does not answer.
  errs::Result<Removed> DeleteEverywhere(std::string_view env, std::string_view username);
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

  // The cache directory of tokens.json and the index, created (0700) when missing; a failure is a
  // SECRET_ERROR "<what>: <reason>".
  errs::Result<void> ensureDir(std::string_view what) const;

  std::string indexPath() const;
  // The index; `forWrite` makes an unreadable index an error instead of an empty one.
  errs::Result<Index> readIndex(bool forWrite) const;
  errs::Result<void> writeIndex(const Index& idx) const;
  // Read-modify-write of the index under its lock; `change` returns false to skip the write.
  errs::Result<void> updateIndex(const std::function<bool(Index&)>& change) const;
  errs::Result<void> indexAdd(std::string_view env, std::string_view username) const;
  errs::Result<void> indexRemove(std::string_view env, std::string_view username) const;
  // Takes the username out of the environment's list (and an emptied list out of the index);
  // true when it was listed.
  static bool eraseFromIndex(Index& idx, std::string_view env, std::string_view username);

  // The entries of tokens.json; `forWrite` makes an unreadable file an error instead of empty.
  errs::Result<Entries> fileRead(bool forWrite) const;
  errs::Result<void> fileWrite(const Entries& entries) const;
  // Read-modify-write of tokens.json under its lock; `change` returns false to skip the write.
  errs::Result<void> updateFile(const std::function<bool(Entries&)>& change) const;

  // The lock of a token file, or SECRET_ERROR (a stop request: the cancellation itself).
  errs::Result<util::FileLock> lock(const std::string& path) const;

  std::string filePath_;
  std::shared_ptr<Keyring> keyring_;
  std::stop_token stop_;
  std::once_flag decideOnce_;
  std::atomic<bool> decided_{false};
  std::atomic<bool> keyringOK_{false};
  std::once_flag warnOnce_;
  std::function<void(std::string_view)> warnFn_;
};

// A store at <user cache dir>/tamrix/tokens.json backed by the freedesktop Secret Service; `stop`
// ends its lock waits and Secret Service calls. Touches neither the files nor the secret store.
// Fails with SECRET_ERROR when the cache directory cannot be determined.
errs::Result<std::unique_ptr<Store>> NewStore(std::stop_token stop = {});

}  // namespace tamrix::secret
