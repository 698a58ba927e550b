/*
 * Implements the token cache's file access. Every read or check starts with CheckTokenDir on the
 * parent directory and then calls the util private-file helpers. Each failure is wrapped by
 * SecretError into a SECRET_ERROR record, with a hint that names the directory or file concerned.
 * A read-modify-write is meant to run under LockTokenFile: read with ReadTokenFile(path, true),
 * then replace with WriteTokenFile while the lock is held. CheckTokenFileForWrite makes the same
 * refusals up front without opening or creating anything.
 */
#include "secret/token_file.hpp"

#include "util/private_file.hpp"
#include "util/timeutil.hpp"

namespace tamrix::secret::detail {

namespace {

constexpr std::string_view kCacheDirHint =
    "make sure the cache directory ($XDG_CACHE_HOME or ~/.cache) is a writable directory";
// Hint templates that contain {} are filled in with fmt::format and a directory or file path;
// kCacheDirHint has no placeholder and is passed unchanged.
constexpr std::string_view kUnsafeDirHint =
    "the token cache must be a directory of your own that only you can write to: run \"chmod 700 {}\" if it "
    "is yours, or move it aside (or point XDG_CACHE_HOME elsewhere) and sign in again";
constexpr std::string_view kUnsafeFileHint =
    "tokens are only kept in a regular file of your own: move {} aside and sign in again with \"tamrix admin "
    "auth login\"";
constexpr std::string_view kUnreadableHint =
    "the file is left as it is: make it readable by you (chmod 600 {}) or move it aside, then retry";
constexpr std::string_view kWriteHint =
    "the previous file is left as it was: check the free space and permissions of {}, then retry";

}  // namespace

errs::ErrorPtr SecretError(std::string_view what, const errs::error& cause, std::string_view hint) {
  auto e = std::make_shared<errs::Error>();
  e->Cat = errs::CatSecret;
  e->Code = errs::Code::SecretError;
  // The cause is flattened into Message so that one line reads "what: cause", and it is also kept
  // whole in Cause. An empty hint gives an empty Hint string.
  e->Message = fmt::format("{}: {}", what, cause.text());
  e->Hint = std::string(hint);
  e->Cause = cause;
  return e;
}

errs::Result<void> CheckTokenDir(const std::string& path) {
  // Only the parent directory is checked, so the token file itself may be missing.
  const std::string dir = util::Dirname(path);
  if (auto ok = util::CheckPrivateDir(dir); !ok) {
    return errs::fail(
        SecretError("unsafe token cache directory", ok.error(), fmt::format(kUnsafeDirHint, dir)));
  }
  return {};
}

errs::Result<std::string> ReadTokenFile(const std::string& path, bool forWrite) {
  TRY(CheckTokenDir(path));
  auto text = util::ReadPrivateFile(path);
  // Success can carry no value when the file is absent; that case gives empty text, the same as an
  // empty file.
  if (text) return text->has_value() ? std::move(**text) : std::string();
  // A breach of the private-file rules is refused on both paths, before the forWrite distinction
  // below is made.
  if (util::IsPrivateFileRuleError(text.error())) {
    return errs::fail(SecretError("unsafe token file", text.error(), fmt::format(kUnsafeFileHint, path)));
  }
  // For any other read failure, only a plain read falls back to empty text.
  if (!forWrite) return std::string();
  return errs::fail(SecretError("token cache not changed", text.error(), fmt::format(kUnreadableHint, path)));
}

errs::Result<void> WriteTokenFile(const std::string& path, std::string_view text) {
  if (auto ok = util::WritePrivateFileAtomic(path, text); !ok) {
    // The hint names the directory rather than the file, since the template asks for the
    // directory's free space and permissions to be checked.
    return errs::fail(
        SecretError("write token cache", ok.error(), fmt::format(kWriteHint, util::Dirname(path))));
  }
  return {};
}

errs::Result<util::FileLock> LockTokenFile(const std::string& path, std::stop_token stop) {
  auto held = util::FileLock::Acquire(path, std::move(stop));
  // The lock lives in path + ".lock". A lock file that is not regular gets the unsafe-file hint
  // naming that lock path.
  if (!held && util::IsNotRegularError(held.error())) {
    return errs::fail(
        SecretError("unsafe token file", held.error(), fmt::format(kUnsafeFileHint, path + ".lock")));
  }
  // Cancellation is passed back unwrapped, so callers can tell a stop request from a busy cache.
  // The busy error carries no hint.
  if (!held && !errs::IsCanceled(held.error())) {
    return errs::fail(SecretError("token cache busy", held.error()));
  }
  // At this point held is either the lock or the cancellation error.
  return held;
}

errs::Result<void> CheckTokenFileForWrite(const std::string& path) {
  TRY(CheckTokenDir(path));
  if (auto ok = util::CheckPrivateFile(path); !ok) {
    return errs::fail(SecretError("unsafe token file", ok.error(), fmt::format(kUnsafeFileHint, path)));
  }
  const std::string lock = path + ".lock";
  // Only a non-regular lock file is refused; any other error from this lookup is not reported
  // here.
  if (auto ok = util::CheckRegularOrAbsent(lock); !ok && util::IsNotRegularError(ok.error())) {
    return errs::fail(SecretError("unsafe token file", ok.error(), fmt::format(kUnsafeFileHint, lock)));
  }
  return {};
}

errs::Result<void> EnsureTokenDir(const std::string& path, std::string_view what) {
  // A directory someone else controls is refused before anything is created in it.
  TRY(CheckTokenDir(path));
  // Mode 0700 matches the "chmod 700" that the unsafe-directory hint asks for.
  if (auto made = util::MkdirAll(util::Dirname(path), 0700); !made) {
    return errs::fail(SecretError(what, made.error(), kCacheDirHint));
  }
  return {};
}

errs::Result<const nlohmann::json*> ObjectMember(const nlohmann::json& doc, const char* member) {
  // A null document is treated as having no member rather than as an error.
  if (doc.is_null()) return nullptr;
  if (!doc.is_object())
    return errs::fail(errs::Errorf("the top level must be an object, not {}", doc.type_name()));
  auto it = doc.find(member);
  // An explicit null member reads the same as an absent one; any other type that is not an object
  // is an error naming the member.
  if (it == doc.end() || it->is_null()) return nullptr;
  if (!it->is_object()) {
    return errs::fail(errs::Errorf("member \"{}\" must be an object, not {}", member, it->type_name()));
  }
  return &*it;
}

errs::Result<void> CheckEncodable(const Entry& e) {
  if (util::RFC3339Representable(e.ExpiresAt)) return {};
  // A plain error, not wrapped in SECRET_ERROR.
  return errs::fail(errs::error::plain("expiresAt: year outside of range [0,9999]"));
}

}  // namespace tamrix::secret::detail
