/*
 * Routes the token store's operations to one backend picked on first use: the secret-store backend
 * when its probe passes, otherwise tokens.json, with a one-time notice. The index beside
 * tokens.json is shared: the keyring backend writes a copy of it, DeleteEverywhere reads it even
 * when the file is in use, and IndexedUsernames reads it without building a store.
 */
#include "secret/store.hpp"

#include "secret/token_file.hpp"
#include "util/fs.hpp"
#include "util/io.hpp"
#include "util/strings.hpp"

namespace tamrix::secret {

namespace {

// The notice names a path that came from the environment: its controls are shown, not obeyed.
void writeToStderr(std::string_view text) {
  (void)util::Stderr().Write(util::EscapeControls(text) + "\n");
}

}  // namespace

// Members initialize in declaration order, so stop_ is set before the others use it, and the index
// path is taken from filePath before file_ moves it (/c/tamrix/tokens.json gives
// /c/tamrix/tokens-index.json).
Store::Store(std::string filePath, std::shared_ptr<Keyring> keyring, std::stop_token stop)
    : stop_(std::move(stop)),
      index_(util::JoinPath(util::Dirname(filePath), "tokens-index.json"), stop_),
      file_(std::move(filePath), stop_),
      keyring_(keyring ? std::make_unique<KeyringBackend>(std::move(keyring), index_) : nullptr),
      warnFn_(writeToStderr) {}

errs::Result<std::unique_ptr<Store>> NewStore(std::stop_token stop) {
  auto cache = util::UserCacheDir();
  if (!cache) {
    return errs::fail(detail::SecretError("resolve user cache dir", cache.error(),
                                          "set HOME, or XDG_CACHE_HOME to an absolute directory"));
  }
  std::string path = util::JoinPath(util::JoinPath(*cache, "tamrix"), "tokens.json");
  // Only builds the client; nothing is probed until the store's first operation.
  return std::make_unique<Store>(std::move(path), NewSecretServiceKeyring({}, stop), stop);
}

errs::Result<std::vector<std::string>> IndexedUsernames(std::string_view env, std::stop_token stop) {
  auto cache = util::UserCacheDir();
  // With no cache directory there are no completions rather than an error, unlike NewStore.
  if (!cache) return std::vector<std::string>{};
  IndexFile index(util::JoinPath(util::JoinPath(*cache, "tamrix"), "tokens-index.json"), std::move(stop));
  TRY_ASSIGN(Index idx, index.Read(false));
  auto it = idx.find(std::string(env));
  if (it == idx.end()) return std::vector<std::string>{};
  return it->second;
}

errs::Result<void> Store::CheckDir() const {
  return detail::CheckTokenDir(file_.Path());
}

errs::Result<void> Store::CheckPut() {
  const secret::Backend& inUse = backend();
  // The secret-store backend's Put rewrites the index, so that file is checked instead of
  // tokens.json.
  return detail::CheckTokenFileForWrite(&inUse == &file_ ? file_.Path() : index_.Path());
}

secret::Backend& Store::backend() {
  // call_once makes concurrent first callers wait for a single probe; chosen_ is atomic so that
  // Backend() can read it without the flag.
  std::call_once(decideOnce_, [this] {
    if (keyring_ && keyring_->Probe()) {
      chosen_ = keyring_.get();
    } else {
      chosen_ = &file_;
    }
  });
  secret::Backend* chosen = chosen_.load();
  if (chosen == &file_) {
    std::call_once(warnOnce_, [this] {
      // The flag is spent even when nothing is shown, so no later call prints the notice.
      if (!warnFn_ || stop_.stop_requested()) return;  // an interrupted probe says nothing of the keyring
      warnFn_(
          "notice: OS keyring unavailable; tokens stored in " + file_.Path() +
          " (0600). To enable keyring, install gnome-keyring/pass (Linux) or unlock the Keychain (macOS).");
    });
  }
  return *chosen;
}

std::string Store::Backend() const {
  const secret::Backend* chosen = chosen_.load();
  return chosen ? chosen->Name() : "undecided";
}

errs::Result<Store::Removed> Store::DeleteEverywhere(std::string_view env, std::string_view username) {
  secret::Backend& inUse = backend();
  Removed out;
  bool unreachable = false;
  if (&inUse == &file_) {
    // An item the index lists may still be in a secret store that does not answer now.
    TRY_ASSIGN(unreachable, index_.Lists(env, username));
  } else {
    TRY_ASSIGN(out.keyring, inUse.Erase(env, username));
  }
  // The file is always cleaned: an earlier run may have fallen back to it.
  TRY_ASSIGN(out.file, file_.Erase(env, username));
  if (unreachable) {
    return errs::fail(errs::WithHint(
        errs::SecretErrorf("the token of {}@{} is kept in the OS secret store, which does not answer now; it "
                           "was not removed",
                           username, env),
        fmt::format("{} (or remove the item yourself: secret-tool clear service {} username {}/{})",
                    detail::kKeyringHint, kServiceName, env, username)));
  }
  return out;
}

}  // namespace tamrix::secret
