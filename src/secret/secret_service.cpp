// The freedesktop Secret Service client. libsecret and GLib are loaded with dlopen on first use;
// their headers give the types only, so a machine without them still runs (file backend).
#include <dlfcn.h>
#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <libsecret/secret.h>

#include "secret/keyring.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace tamrix::secret {

namespace {

constexpr const char* kProbeService = "tamrix";
constexpr const char* kProbeAccount = "_probe";
constexpr const char* kProbeSecret = "ok";
constexpr const char* kContentType = "text/plain; charset=utf8";

// The library functions in use, resolved by name.
struct Api {
  decltype(&::g_hash_table_new) hash_table_new;
  decltype(&::g_hash_table_insert) hash_table_insert;
  decltype(&::g_hash_table_unref) hash_table_unref;
  decltype(&::g_str_hash) str_hash;
  decltype(&::g_str_equal) str_equal;
  decltype(&::g_error_free) error_free;
  decltype(&::g_list_free_full) list_free_full;
  decltype(&::g_object_unref) object_unref;
  decltype(&::secret_service_get_sync) service_get_sync;
  decltype(&::secret_collection_for_alias_sync) collection_for_alias_sync;
  decltype(&::secret_collection_get_locked) collection_get_locked;
  decltype(&::secret_value_new) value_new;
  decltype(&::secret_value_get) value_get;
  decltype(&::secret_value_unref) value_unref;
  decltype(&::secret_service_store_sync) store_sync;
  decltype(&::secret_service_lookup_sync) lookup_sync;
  decltype(&::secret_service_search_sync) search_sync;
  decltype(&::secret_item_delete_sync) item_delete_sync;
  decltype(&::secret_item_get_locked) item_get_locked;
};

template <typename F>
bool resolve(void* lib, const char* name, F& fn) {
  fn = reinterpret_cast<F>(::dlsym(lib, name));
  return fn != nullptr;
}

// Loads the libraries once per process. The handles are never closed: helper threads that were
// abandoned at a deadline may still be inside them when the process exits.
errs::Result<const Api*> loadApi() {
  static std::once_flag once;
  static const Api* api = nullptr;
  static std::string failure;
  std::call_once(once, [] {
    void* glib = ::dlopen("libglib-2.0.so.0", RTLD_NOW | RTLD_LOCAL);
    void* gobject = glib ? ::dlopen("libgobject-2.0.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
    void* lib = gobject ? ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (lib == nullptr) {
      const char* why = ::dlerror();
      failure = fmt::format("load libsecret: {}", why ? why : "library not found");
      return;
    }
    auto* a = new Api{};
    bool ok = resolve(glib, "g_hash_table_new", a->hash_table_new) &&
              resolve(glib, "g_hash_table_insert", a->hash_table_insert) &&
              resolve(glib, "g_hash_table_unref", a->hash_table_unref) &&
              resolve(glib, "g_str_hash", a->str_hash) && resolve(glib, "g_str_equal", a->str_equal) &&
              resolve(glib, "g_error_free", a->error_free) &&
              resolve(glib, "g_list_free_full", a->list_free_full) &&
              resolve(gobject, "g_object_unref", a->object_unref) &&
              resolve(lib, "secret_service_get_sync", a->service_get_sync) &&
              resolve(lib, "secret_collection_for_alias_sync", a->collection_for_alias_sync) &&
              resolve(lib, "secret_collection_get_locked", a->collection_get_locked) &&
              resolve(lib, "secret_value_new", a->value_new) &&
              resolve(lib, "secret_value_get", a->value_get) &&
              resolve(lib, "secret_value_unref", a->value_unref) &&
              resolve(lib, "secret_service_store_sync", a->store_sync) &&
              resolve(lib, "secret_service_lookup_sync", a->lookup_sync) &&
              resolve(lib, "secret_service_search_sync", a->search_sync) &&
              resolve(lib, "secret_item_delete_sync", a->item_delete_sync) &&
              resolve(lib, "secret_item_get_locked", a->item_get_locked);
    if (!ok) {
      const char* why = ::dlerror();
      failure = fmt::format("load libsecret: {}", why ? why : "missing symbol");
      delete a;
      return;
    }
    api = a;
  });
  if (api == nullptr) return errs::fail(errs::error::plain(failure));
  return api;
}

// Items carry and match on the attributes "service" and "username" only. No schema is passed:
// libsecret stores a schema's name as an extra "xdg:schema" attribute even when it is told not
// to match on it.
constexpr const SecretSchema* kNoSchema = nullptr;

// Takes ownership of a GError and turns it into a plain error.
errs::error takeError(const Api& a, GError* err, std::string_view fallback) {
  if (err == nullptr) return errs::error::plain(std::string(fallback));
  std::string msg = err->message ? err->message : std::string(fallback);
  a.error_free(err);
  return errs::error::plain(std::move(msg));
}

// The attribute table of one item. The strings must outlive it.
class Attributes {
 public:
  Attributes(const Api& a, const std::string& service, const std::string& account)
      : a_(a), table_(a.hash_table_new(a.str_hash, a.str_equal)) {
    a_.hash_table_insert(table_, const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    a_.hash_table_insert(table_, const_cast<char*>("username"), const_cast<char*>(account.c_str()));
  }
  ~Attributes() { a_.hash_table_unref(table_); }
  Attributes(const Attributes&) = delete;
  Attributes& operator=(const Attributes&) = delete;
  GHashTable* get() const { return table_; }

 private:
  const Api& a_;
  GHashTable* table_;
};

// A reference to the shared service proxy, released on scope exit.
class ServiceRef {
 public:
  static errs::Result<ServiceRef> Open(const Api& a) {
    GError* err = nullptr;
    SecretService* s = a.service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
    if (s == nullptr) return errs::fail(takeError(a, err, "cannot connect to the Secret Service"));
    return ServiceRef(a, s);
  }
  ServiceRef(ServiceRef&& o) noexcept : a_(o.a_), s_(o.s_) { o.s_ = nullptr; }
  ServiceRef(const ServiceRef&) = delete;
  ServiceRef& operator=(const ServiceRef&) = delete;
  ServiceRef& operator=(ServiceRef&&) = delete;
  ~ServiceRef() {
    if (s_ != nullptr) a_.object_unref(s_);
  }
  SecretService* get() const { return s_; }

 private:
  ServiceRef(const Api& a, SecretService* s) : a_(a), s_(s) {}
  const Api& a_;
  SecretService* s_;
};

errs::Result<void> storeItem(const Api& a, const std::string& service, const std::string& account,
                             const std::string& secret) {
  TRY_ASSIGN(auto svc, ServiceRef::Open(a));
  Attributes attrs(a, service, account);
  std::string label = fmt::format("Password for '{}' on '{}'", account, service);
  SecretValue* value = a.value_new(secret.data(), static_cast<gssize>(secret.size()), kContentType);
  GError* err = nullptr;
  gboolean ok = a.store_sync(svc.get(), kNoSchema, attrs.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                             value, nullptr, &err);
  a.value_unref(value);
  if (!ok) return errs::fail(takeError(a, err, "the item was not stored"));
  return {};
}

errs::Result<std::optional<std::string>> lookupItem(const Api& a, const std::string& service,
                                                    const std::string& account) {
  TRY_ASSIGN(auto svc, ServiceRef::Open(a));
  Attributes attrs(a, service, account);
  GError* err = nullptr;
  SecretValue* value = a.lookup_sync(svc.get(), kNoSchema, attrs.get(), nullptr, &err);
  if (value == nullptr) {
    if (err != nullptr) return errs::fail(takeError(a, err, "lookup failed"));
    return std::optional<std::string>{};
  }
  gsize len = 0;
  const gchar* data = a.value_get(value, &len);
  std::string out(data ? data : "", data ? len : 0);
  a.value_unref(value);
  return std::optional<std::string>{std::move(out)};
}

// Not secret_service_clear_sync: in libsecret 0.20.5 its per-item callback
// (on_delete_password_complete) calls g_task_return_error and then g_task_return_boolean on the
// same task when an Item.Delete fails, which it does whenever another client removed the item
// between the search and the delete; GLib then prints "g_task_return_boolean: assertion
// '!task->ever_returned' failed". So: find one matching item (a search without SECRET_SEARCH_ALL
// loads at most one, so none of the search's own multi-item paths run), delete it, and repeat
// until none is left. Unlocked items come first, so a locked one means no unlocked one is left
// (clear, too, removed unlocked items only). A failed search or delete may be such a race, so it is
// retried a few times.
errs::Result<bool> clearItem(const Api& a, const std::string& service, const std::string& account) {
  constexpr int kAttempts = 5;
  TRY_ASSIGN(auto svc, ServiceRef::Open(a));
  Attributes attrs(a, service, account);
  bool removed = false;
  for (int attempt = 1;; ++attempt) {
    GError* err = nullptr;
    GList* items = a.search_sync(svc.get(), kNoSchema, attrs.get(), SECRET_SEARCH_NONE, nullptr, &err);
    if (err == nullptr && items == nullptr) return removed;
    if (err == nullptr) {
      auto* item = static_cast<SecretItem*>(items->data);
      bool locked = a.item_get_locked(item) != FALSE;
      if (!locked && a.item_delete_sync(item, nullptr, &err)) removed = true;
      a.list_free_full(items, a.object_unref);
      if (locked) return removed;
    }
    if (err != nullptr) {
      if (attempt >= kAttempts) return errs::fail(takeError(a, err, "delete failed"));
      a.error_free(err);
    }
  }
}

// The default collection must exist, and must be open unless the user can be asked to unlock it.
errs::Result<void> checkDefaultCollection(const Api& a, bool canPrompt) {
  TRY_ASSIGN(auto svc, ServiceRef::Open(a));
  GError* err = nullptr;
  SecretCollection* col = a.collection_for_alias_sync(svc.get(), SECRET_COLLECTION_DEFAULT,
                                                      SECRET_COLLECTION_NONE, nullptr, &err);
  if (col == nullptr) {
    if (err != nullptr) return errs::fail(takeError(a, err, "no default collection"));
    return errs::fail(errs::error::plain("the Secret Service has no default collection"));
  }
  bool locked = a.collection_get_locked(col) != FALSE;
  a.object_unref(col);
  if (locked && !canPrompt) {
    return errs::fail(
        errs::error::plain("the default collection is locked and there is no display to unlock it on"));
  }
  return {};
}

// Runs `fn` on a helper thread and waits at most `limit` for it, or until `stop` is requested. On
// a timeout or stop the thread is abandoned (detached, never joined or cancelled) and nullopt
// comes back; the process can still exit at any time.
template <typename T>
std::optional<T> runBounded(std::chrono::milliseconds limit, std::stop_token stop, std::function<T()> fn) {
  struct State {
    std::mutex m;
    std::condition_variable_any cv;
    std::optional<T> value;
  };
  auto st = std::make_shared<State>();
  try {
    std::thread([st, fn = std::move(fn)] {
      T v = fn();
      std::lock_guard lk(st->m);
      st->value.emplace(std::move(v));
      st->cv.notify_all();
    }).detach();
  } catch (const std::system_error& ex) {
    return T(errs::fail(errs::Errorf("start a helper thread: {}", ex.what())));
  }
  std::unique_lock lk(st->m);
  if (!st->cv.wait_for(lk, stop, limit, [&] { return st->value.has_value(); })) return std::nullopt;
  return std::move(*st->value);
}

bool displayAvailable() {
  return !util::Getenv("DISPLAY").empty() || !util::Getenv("WAYLAND_DISPLAY").empty();
}

class SecretServiceKeyring final : public Keyring {
 public:
  SecretServiceKeyring(SecretServiceTimeouts t, std::stop_token stop)
      : timeouts_(t), stop_(std::move(stop)) {}

  errs::Result<void> Probe() override {
    if (!SessionBusConfigured()) return errs::fail(errs::error::plain("no D-Bus session bus"));
    TRY_ASSIGN(const Api* a, loadApi());
    bool canPrompt = displayAvailable();
    auto r = runBounded<errs::Result<void>>(timeouts_.probe, stop_, [a, canPrompt]() -> errs::Result<void> {
      TRY(checkDefaultCollection(*a, canPrompt));
      TRY(storeItem(*a, kProbeService, kProbeAccount, kProbeSecret));
      auto back = lookupItem(*a, kProbeService, kProbeAccount);
      (void)clearItem(*a, kProbeService, kProbeAccount);
      if (!back) return errs::fail(back.error());
      // Not found is fine: every process probes with the same item (a killed probe leaves one
      // item behind, never one per process), so another one signing in at the same moment may
      // have deleted it between our write and our read.
      if (back->has_value() && **back != kProbeSecret) {
        return errs::fail(errs::error::plain("the probe item did not read back"));
      }
      return {};
    });
    if (!r) return errs::fail(unanswered(timeouts_.probe));
    return *r;
  }

  errs::Result<void> Set(std::string_view service, std::string_view account,
                         std::string_view secret) override {
    TRY_ASSIGN(const Api* a, loadApi());
    auto r = runBounded<errs::Result<void>>(
        timeouts_.call, stop_,
        [a, s = std::string(service), acc = std::string(account), sec = std::string(secret)]() mutable {
          auto res = storeItem(*a, s, acc, sec);
          util::SecureZero(sec.data(), sec.size());
          return res;
        });
    if (!r) return errs::fail(unanswered(timeouts_.call));
    return *r;
  }

  errs::Result<std::optional<std::string>> Get(std::string_view service, std::string_view account) override {
    TRY_ASSIGN(const Api* a, loadApi());
    auto r = runBounded<errs::Result<std::optional<std::string>>>(
        timeouts_.call, stop_,
        [a, s = std::string(service), acc = std::string(account)] { return lookupItem(*a, s, acc); });
    if (!r) return errs::fail(unanswered(timeouts_.call));
    return std::move(*r);
  }

  errs::Result<bool> Delete(std::string_view service, std::string_view account) override {
    TRY_ASSIGN(const Api* a, loadApi());
    auto r = runBounded<errs::Result<bool>>(
        timeouts_.call, stop_,
        [a, s = std::string(service), acc = std::string(account)] { return clearItem(*a, s, acc); });
    if (!r) return errs::fail(unanswered(timeouts_.call));
    return *r;
  }

  std::string Name() const override { return "secret-service"; }

 private:
  // Why a call came back without an answer: a stop request, or the deadline.
  errs::error unanswered(std::chrono::milliseconds limit) const {
    if (stop_.stop_requested()) return errs::error::canceled();
    return errs::Errorf("the Secret Service did not answer within {}", util::FormatDuration(limit));
  }

  SecretServiceTimeouts timeouts_;
  std::stop_token stop_;
};

// D-Bus address escaping: bytes outside [-0-9A-Za-z_/.\*] become %xx.
std::string escapeAddressValue(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    bool plain = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' ||
                 c == '_' || c == '/' || c == '.' || c == '\\' || c == '*';
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02x}", c);
    }
  }
  return out;
}

}  // namespace

bool SessionBusConfigured() {
  static std::mutex mu;
  std::lock_guard lk(mu);
  const char* var = "DBUS_SESSION_BUS_ADDRESS";
  std::string addr = util::Getenv(var);
  if (!addr.empty()) {
    // Keep the addresses that name a bus; an "autolaunch:" one would spawn dbus-launch.
    std::string kept;
    for (const auto& part : util::Split(addr, ';')) {
      if (part.empty() || part.starts_with("autolaunch:")) continue;
      if (!kept.empty()) kept += ';';
      kept += part;
    }
    if (kept.empty()) return false;
    if (kept != addr) ::setenv(var, kept.c_str(), 1);
    return true;
  }
  std::string runtime = util::Getenv("XDG_RUNTIME_DIR");
  if (runtime.empty()) return false;
  std::string socket = util::JoinPath(runtime, "bus");
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return false;
  // Name the socket explicitly so that the D-Bus library never considers autolaunching a bus.
  ::setenv(var, ("unix:path=" + escapeAddressValue(socket)).c_str(), 1);
  return true;
}

std::shared_ptr<Keyring> NewSecretServiceKeyring(SecretServiceTimeouts timeouts, std::stop_token stop) {
  return std::make_shared<SecretServiceKeyring>(timeouts, std::move(stop));
}

}  // namespace tamrix::secret
