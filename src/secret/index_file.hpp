// The index of the secret-store items, tokens-index.json beside tokens.json: for each environment
// the usernames whose tokens are items of the OS secret store, in the order they were first
// stored. FindByEnv of the Secret Service backend lists an environment from it; a sign-out that
// falls back to the file reads it to tell whether an item may still be out of reach.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace tamrix::secret {

// Environment name -> usernames.
using Index = std::map<std::string, std::vector<std::string>>;

// Reads the file's text {"keys": {"<env>": ["<username>", ...]}}. A null document, "keys" or list
// is empty; anything else that is not of that shape is a plain error naming the place (never
// quoting a value).
errs::Result<Index> DecodeIndex(std::string_view text);
// The file's text: environments sorted, usernames in list order, indented by two spaces, without a
// final newline.
errs::Result<std::string> EncodeIndex(const Index& idx);
// Takes every copy of the username out of the environment's list (and an emptied list out of the
// index); true when it was listed.
bool EraseFromIndex(Index& idx, std::string_view env, std::string_view username);

// The index file of one token cache. Changes are read-modify-writes under the file's lock (so that
// concurrent processes lose no username); `stop` ends a wait for the lock.
class IndexFile {
 public:
  IndexFile(std::string path, std::stop_token stop) : path_(std::move(path)), stop_(std::move(stop)) {}

  const std::string& Path() const { return path_; }
  // The index; a missing file is empty, and so is an unreadable one unless `forWrite` (then it is an
  // error). A file that cannot be decoded is a SECRET_ERROR and is left as it is.
  errs::Result<Index> Read(bool forWrite) const;
  // Whether the environment's list holds the username; reads only.
  errs::Result<bool> Lists(std::string_view env, std::string_view username) const;
  // Appends the username to the environment's list; no write when it is listed already.
  errs::Result<void> Add(std::string_view env, std::string_view username) const;
  // Takes the username out; the index is written (and created) whether or not it was listed.
  errs::Result<void> Remove(std::string_view env, std::string_view username) const;
  // Takes the username out; no write when it was not listed.
  errs::Result<void> RemoveIfListed(std::string_view env, std::string_view username) const;

 private:
  // Read-modify-write under the lock; `change` returns false to skip the write.
  errs::Result<void> update(const std::function<bool(Index&)>& change) const;

  std::string path_;
  std::stop_token stop_;
};

}  // namespace tamrix::secret
