/*
 * Keeps every entry in one JSON file, keyed by "<env>/<username>" in a std::map, so the file
 * always comes out with sorted keys. Lookups (Get, FindByEnv) call read(false) without the lock.
 * Changes go through update, which creates the directory, takes the file lock (a wait that `stop_`
 * can end), reads with forWrite set, applies a callback, and writes only when the callback returns
 * true. The file's plain text is zeroed after decoding and after writing.
 */
#include "secret/file_backend.hpp"

#include <sys/stat.h>

#include <cerrno>

#include "secret/token_file.hpp"
#include "util/strings.hpp"

namespace tamrix::secret {

namespace {

using Entries = std::map<std::string, Entry>;

errs::Result<Entries> decodeFile(std::string_view text) {
  TRY_ASSIGN(auto doc, ParseJSON(text));
  // A document without an "entries" member yields a null pointer here and so an empty map, not an
  // error.
  TRY_ASSIGN(const nlohmann::json* byKey, detail::ObjectMember(doc, "entries"));
  Entries out;
  if (byKey == nullptr) return out;
  // The map key is the file's own key, not one rebuilt from the entry's env and username; Get and
  // Delete look entries up by that key.
  for (const auto& [key, value] : byKey->items()) {
    auto e = EntryFromJSON(value);
    // The error names the quoted key plus EntryFromJSON's reason, which never quotes a value, so
    // no token reaches the message.
    if (!e) return errs::fail(errs::Errorf("entry {}: {}", util::Quote(key), e.error().text()));
    out.emplace(key, std::move(*e));
  }
  return out;
}

errs::Result<std::string> encodeFile(const Entries& entries) {
  nlohmann::ordered_json byKey = nlohmann::ordered_json::object();
  for (const auto& [key, e] : entries) {
    // One entry that cannot be encoded fails the whole write, so the file is never left with some
    // entries dropped.
    TRY(detail::CheckEncodable(e));
    byKey[key] = EntryToJSON(e);
  }
  nlohmann::ordered_json doc = nlohmann::ordered_json::object();
  doc["entries"] = std::move(byKey);
  return DumpJSON(doc, 2);
}

}  // namespace

errs::Result<void> FileBackend::Put(const Entry& e) {
  return update([&](Entries& entries) {
    // Replaces any entry under the same key; returning true always rewrites the file.
    entries.insert_or_assign(e.Key(), e);
    return true;
  });
}

errs::Result<std::optional<Entry>> FileBackend::Get(std::string_view env, std::string_view username) {
  TRY_ASSIGN(auto entries, read(false));
  auto it = entries.find(EntryKey(env, username));
  // An unknown user is an empty optional, not an error.
  if (it == entries.end()) return std::optional<Entry>{};
  return std::optional<Entry>{std::move(it->second)};
}

errs::Result<void> FileBackend::Delete(std::string_view env, std::string_view username) {
  return update([key = EntryKey(env, username)](Entries& entries) {
    // Returns true whether or not the key was there, so the file is written (and created) either
    // way.
    entries.erase(key);
    return true;
  });
}

errs::Result<bool> FileBackend::Erase(std::string_view env, std::string_view username) {
  // The update itself reads the file (and refuses what it cannot trust or read); only its absence
  // is looked at first.
  struct stat st {};
  // lstat does not follow a symlink at the path. ENOTDIR covers a parent that is a plain file. Any
  // other failure, such as EACCES, falls through to update, which reports it.
  const bool absent = ::lstat(path_.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
  if (absent) return false;
  bool removed = false;
  TRY(update([&, key = EntryKey(env, username)](Entries& entries) {
    // The write is skipped when nothing was erased, so a file without the key is left untouched.
    removed = entries.erase(key) > 0;
    return removed;
  }));
  return removed;
}

errs::Result<std::vector<Entry>> FileBackend::FindByEnv(std::string_view env) {
  TRY_ASSIGN(auto entries, read(false));
  std::vector<Entry> out;
  for (auto& [key, e] : entries) {
    // Entries come in key order, i.e. sorted by "<env>/<username>", not grouped by insertion.
    if (e.Env == env) out.push_back(std::move(e));
  }
  return out;
}

errs::Result<FileBackend::Entries> FileBackend::read(bool forWrite) const {
  TRY_ASSIGN(std::string text, detail::ReadTokenFile(path_, forWrite));
  // An empty text counts as no entries instead of being a parse error.
  if (text.empty()) return Entries{};
  auto entries = decodeFile(text);
  // Zeroed before the result is checked, so the token text is wiped on failure too.
  util::SecureZero(text.data(), text.size());
  if (!entries) {
    return errs::fail(
        detail::SecretError(fmt::format("parse {}", path_), entries.error(), detail::kBrokenFileHint));
  }
  return entries;
}

errs::Result<void> FileBackend::write(const Entries& entries) const {
  auto text = encodeFile(entries);
  if (!text) return errs::fail(detail::SecretError("marshal tokens", text.error()));
  auto written = detail::WriteTokenFile(path_, *text);
  // Wiped whether or not the write succeeded.
  util::SecureZero(text->data(), text->size());
  return written;
}

errs::Result<void> FileBackend::update(const std::function<bool(Entries&)>& change) const {
  TRY(detail::EnsureTokenDir(path_, fmt::format("create dir for {}", path_)));
  // Held across read, change and write so that concurrent processes lose no entry.
  TRY_ASSIGN(auto held, detail::LockTokenFile(path_, stop_));
  TRY_ASSIGN(auto entries, read(true));
  // A false from `change` returns without writing; the lock is released on return.
  if (!change(entries)) return {};
  return write(entries);
}

}  // namespace tamrix::secret
