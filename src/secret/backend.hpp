// Where a token store keeps its entries: tokens.json, or the OS secret store with its index.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"
#include "secret/entry.hpp"

namespace tamrix::secret {

// One place for the cached entries. Every failure is a SECRET_ERROR with a hint, or the
// cancellation itself when a stop request ended a wait. Safe to use from several threads.
class Backend {
 public:
  virtual ~Backend() = default;
  // "file", or the name of the OS secret store client.
  virtual std::string Name() const = 0;
  // Stores or replaces the entry under its key.
  virtual errs::Result<void> Put(const Entry& e) = 0;
  // The entry of the user in the environment; nullopt when there is none.
  virtual errs::Result<std::optional<Entry>> Get(std::string_view env, std::string_view username) = 0;
  // Removes the entry; removing an absent one is no error.
  virtual errs::Result<void> Delete(std::string_view env, std::string_view username) = 0;
  // Removes the entry when there is one and changes nothing else: a token file that is not there is
  // not created, and one that does not hold the entry is not rewritten. True when one was removed.
  virtual errs::Result<bool> Erase(std::string_view env, std::string_view username) = 0;
  // Every entry of the environment, in the backend's order.
  virtual errs::Result<std::vector<Entry>> FindByEnv(std::string_view env) = 0;
};

}  // namespace tamrix::secret
