/*
 * Loads libcurl.so.4 with dlopen, binds each function the transport needs into a CurlLib table,
 * then initialises the library globally with custom memory hooks. LoadCurl runs this once and
 * caches the outcome, table or error, in a function-local static, so every caller shares one table
 * and one result. The library handle is never closed.
 */
#include "api/curl_lib.hpp"

#include <dlfcn.h>

#include <cstdlib>
#include <mutex>
#include <string>

#include "util/wiping_alloc.hpp"

namespace tamrix::api::detail {

namespace {

// The outcome of one load: the bound table (value-initialised, so unbound slots are null) or the
// error that stopped it.
struct Loaded {
  CurlLib lib{};
  errs::error err;
};

// The slot's function-pointer type is deduced from the CurlLib member, and on failure `missing`
// takes the name; because the calls in load are chained with &&, it names the first absent symbol
// and nothing after it is looked up.
template <typename Fn>
bool bind(void* handle, const char* name, Fn& slot, std::string& missing) {
  void* sym = ::dlsym(handle, name);
  if (sym == nullptr) {
    missing = name;
    return false;
  }
  slot = reinterpret_cast<Fn>(sym);
  return true;
}

Loaded load() {
  Loaded out;
  // Lazy binding, as for a linked program: resolving every symbol of libcurl and its two dozen
  // libraries up front costs more than the whole request.
  void* h = ::dlopen("libcurl.so.4", RTLD_LAZY | RTLD_LOCAL);
  if (h == nullptr) {
    const char* why = ::dlerror();
    // dlerror may return null, hence the fallback text.
    out.err = errs::Errorf("cannot load libcurl.so.4 ({}); install the libcurl4 package",
                           why ? why : "unknown reason");
    return out;
  }
  CurlLib& l = out.lib;
  std::string missing;
  bool ok = bind(h, "curl_global_init_mem", l.global_init_mem, missing) &&
            bind(h, "curl_easy_init", l.easy_init, missing) &&
            bind(h, "curl_easy_cleanup", l.easy_cleanup, missing) &&
            bind(h, "curl_easy_reset", l.easy_reset, missing) &&
            bind(h, "curl_easy_setopt", l.easy_setopt, missing) &&
            bind(h, "curl_easy_getinfo", l.easy_getinfo, missing) &&
            bind(h, "curl_easy_strerror", l.easy_strerror, missing) &&
            bind(h, "curl_slist_append", l.slist_append, missing) &&
            bind(h, "curl_slist_free_all", l.slist_free_all, missing) &&
            bind(h, "curl_multi_init", l.multi_init, missing) &&
            bind(h, "curl_multi_cleanup", l.multi_cleanup, missing) &&
            bind(h, "curl_multi_add_handle", l.multi_add_handle, missing) &&
            bind(h, "curl_multi_remove_handle", l.multi_remove_handle, missing) &&
            bind(h, "curl_multi_perform", l.multi_perform, missing) &&
            bind(h, "curl_multi_poll", l.multi_poll, missing) &&
            bind(h, "curl_multi_wakeup", l.multi_wakeup, missing) &&
            bind(h, "curl_multi_info_read", l.multi_info_read, missing) &&
            bind(h, "curl_multi_strerror", l.multi_strerror, missing);
  if (!ok) {
    out.err = errs::Errorf("libcurl.so.4 lacks {} (libcurl 7.68 or newer is required)", missing);
    return out;
  }
  // Free, realloc and strdup go through the util wiping versions while malloc and calloc are the
  // standard ones; if init fails the table stays bound, but the error is set, so LoadCurl never
  // hands it out.
  if (CURLcode rc = l.global_init_mem(CURL_GLOBAL_DEFAULT, std::malloc, util::WipingFree, util::WipingRealloc,
                                      util::WipingStrdup, std::calloc);
      rc != CURLE_OK) {
    out.err = errs::Errorf("curl_global_init failed: {}", l.easy_strerror(rc));
  }
  // The library stays loaded for the life of the process: connections and TLS state live in it.
  return out;
}

}  // namespace

errs::Result<const CurlLib*> LoadCurl() {
  // The error is cached as well: a missing library is not retried, and every later call fails the
  // same way.
  static const Loaded loaded = load();  // a thread-safe once-guard
  if (loaded.err) return errs::fail(loaded.err);
  return &loaded.lib;
}

}  // namespace tamrix::api::detail
