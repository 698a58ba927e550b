// The Secret Service backend: each entry an item of the OS secret store, and the index beside
// tokens.json listing the items of each environment.
#pragma once

#include <memory>

#include "secret/backend.hpp"
#include "secret/index_file.hpp"
#include "secret/keyring.hpp"

namespace tamrix::secret {

// The service name of every item in the OS secret store.
inline constexpr std::string_view kServiceName = "tamrix";

// An item is stored under (kServiceName, "<env>/<username>") and holds the entry as compact JSON.
class KeyringBackend final : public Backend {
 public:
  KeyringBackend(std::shared_ptr<Keyring> keyring, IndexFile index)
      : keyring_(std::move(keyring)), index_(std::move(index)) {}

  // Whether the secret store works on this machine right now (Keyring::Probe).
  bool Probe() { return keyring_->Probe().has_value(); }

  std::string Name() const override { return keyring_->Name(); }
  errs::Result<void> Put(const Entry& e) override;
  errs::Result<std::optional<Entry>> Get(std::string_view env, std::string_view username) override;
  // Removes the item and writes the index (creating it) even when the user was not listed.
  errs::Result<void> Delete(std::string_view env, std::string_view username) override;
  errs::Result<bool> Erase(std::string_view env, std::string_view username) override;
  // In index order; an item removed behind the index's back is skipped, the index left as it is.
  errs::Result<std::vector<Entry>> FindByEnv(std::string_view env) override;

 private:
  std::shared_ptr<Keyring> keyring_;
  IndexFile index_;
};

}  // namespace tamrix::secret
