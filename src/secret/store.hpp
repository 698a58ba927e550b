// The token store: cached logins keyed by environment and username, kept in the OS secret store
// when it works on this machine and otherwise in a private JSON file under the cache directory.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "secret/backend.hpp"
#include "secret/entry.hpp"
#include "secret/file_backend.hpp"
#include "secret/index_file.hpp"
#include "secret/keyring.hpp"
#include "secret/keyring_backend.hpp"

namespace tamrix::secret {

// One token store. The backend is chosen once, by a probe on the first Put, Get, Delete or
// FindByEnv, and kept for the life of the object. Safe to use from several threads.
class Store {
 public:
  // A store whose file backend keeps tokens.json at `filePath` and whose secret-store backend is
  // `keyring` (nullptr: the file backend only). NewStore is the usual way to make one.
  // `stop` ends a wait for a token file's lock (errs::error::canceled()).
  Store(std::string filePath, std::shared_ptr<Keyring> keyring, std::stop_token stop = {});

  // Whether the cache directory may hold tokens, whichever backend is used (the index of the
  // secret store lives there too): SECRET_ERROR "unsafe token cache directory" when it belongs to
  // someone else or others can write to it. Looks only; creates nothing.
  errs::Result<void> CheckDir() const;
  // Whether Put would be refused by the files it writes, looked up without changing anything: the
  // cache directory, and the file Put rewrites (tokens.json, or the index beside it when the OS
  // secret store is in use) and its lock file, none of which may be a symbolic link, a FIFO or
  // anything but a regular file of the user's own. SECRET_ERROR as Put would report it. Decides
  // the backend as every operation does.
  errs::Result<void> CheckPut();
  // Full path of tokens.json, whichever backend is in use.
  const std::string& Path() const { return file_.Path(); }
  // Stores or replaces the entry under its key.
  errs::Result<void> Put(const Entry& e) { return backend().Put(e); }
  // The entry of the user in the environment; nullopt when there is none.
  errs::Result<std::optional<Entry>> Get(std::string_view env, std::string_view username) {
    return backend().Get(env, username);
  }
  // Removes the entry from the backend in use; removing an absent one is no error.
  errs::Result<void> Delete(std::string_view env, std::string_view username) {
    return backend().Delete(env, username);
  }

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
  errs::Result<std::vector<Entry>> FindByEnv(std::string_view env) { return backend().FindByEnv(env); }
  // The backend in use: the keyring's name, "file", or "undecided" before the first operation.
  std::string Backend() const;
  // Replaces the callback that shows the notice (default: the text and "\n" on stderr). Set it
  // before the first operation.
  void SetWarnFn(std::function<void(std::string_view)> fn) { warnFn_ = std::move(fn); }

 private:
  // The backend in use, chosen on the first call (the probe, and the notice when it is the file).
  secret::Backend& backend();

  std::stop_token stop_;
  // The index of the secret-store items; also read when the file is in use, by DeleteEverywhere.
  IndexFile index_;
  FileBackend file_;
  std::unique_ptr<KeyringBackend> keyring_;  // nullptr: the file backend only
  std::once_flag decideOnce_;
  std::atomic<secret::Backend*> chosen_{nullptr};
  std::once_flag warnOnce_;
  std::function<void(std::string_view)> warnFn_;
};

// A store at <user cache dir>/tamrix/tokens.json backed by the freedesktop Secret Service; `stop`
// ends its lock waits and Secret Service calls. Touches neither the files nor the secret store.
// Fails with SECRET_ERROR when the cache directory cannot be determined.
errs::Result<std::unique_ptr<Store>> NewStore(std::stop_token stop = {});

// The usernames the index of the token cache lists for `env` (tokens-index.json under the user
// cache directory), for shell completion: reads that file alone, never the OS secret store nor a
// token. Empty when there is no index.
errs::Result<std::vector<std::string>> IndexedUsernames(std::string_view env, std::stop_token stop = {});

}  // namespace tamrix::secret
