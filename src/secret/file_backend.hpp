// The file backend: every entry in one private JSON file, tokens.json.
#pragma once

#include <functional>
#include <map>
#include <stop_token>
#include <string>

#include "secret/backend.hpp"

namespace tamrix::secret {

// tokens.json holds {"entries": {"<env>/<username>": <entry>, ...}}, keys sorted, indented by two
// spaces. Every change is a read-modify-write under the file's lock; the file and its directory
// follow the private-file rules (util/private_file.hpp). `stop` ends a wait for the lock.
class FileBackend final : public Backend {
 public:
  FileBackend(std::string path, std::stop_token stop) : path_(std::move(path)), stop_(std::move(stop)) {}

  const std::string& Path() const { return path_; }

  std::string Name() const override { return "file"; }
  errs::Result<void> Put(const Entry& e) override;
  errs::Result<std::optional<Entry>> Get(std::string_view env, std::string_view username) override;
  // Writes the file (creating it) even when the entry is absent.
  errs::Result<void> Delete(std::string_view env, std::string_view username) override;
  errs::Result<bool> Erase(std::string_view env, std::string_view username) override;
  // In key order.
  errs::Result<std::vector<Entry>> FindByEnv(std::string_view env) override;

 private:
  using Entries = std::map<std::string, Entry>;

  // The entries; `forWrite` makes an unreadable file an error instead of empty.
  errs::Result<Entries> read(bool forWrite) const;
  errs::Result<void> write(const Entries& entries) const;
  // Read-modify-write under the lock; `change` returns false to skip the write.
  errs::Result<void> update(const std::function<bool(Entries&)>& change) const;

  std::string path_;
  std::stop_token stop_;
};

}  // namespace tamrix::secret
