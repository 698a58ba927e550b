// libcurl loaded at run time: a table of the few functions the transport uses.
//
// Programs that never call the gateway do not pay for loading libcurl and its TLS stack, and a
// machine without the library gets an ordinary error value instead of a failed start. The curl
// headers are used for types and constants only.
#pragma once

#include <curl/curl.h>

#include "errs/errs.hpp"

namespace tamrix::api::detail {

// Function pointers into libcurl.so.4. Names drop the "curl_" prefix so that they never collide
// with the type-checking macros of curl.h.
struct CurlLib {
  CURLcode (*global_init_mem)(long flags, curl_malloc_callback, curl_free_callback, curl_realloc_callback,
                              curl_strdup_callback, curl_calloc_callback);
  CURL* (*easy_init)();
  void (*easy_cleanup)(CURL*);
  void (*easy_reset)(CURL*);
  CURLcode (*easy_setopt)(CURL*, CURLoption, ...);
  CURLcode (*easy_getinfo)(CURL*, CURLINFO, ...);
  const char* (*easy_strerror)(CURLcode);
  curl_slist* (*slist_append)(curl_slist*, const char*);
  void (*slist_free_all)(curl_slist*);
  CURLM* (*multi_init)();
  CURLMcode (*multi_cleanup)(CURLM*);
  CURLMcode (*multi_add_handle)(CURLM*, CURL*);
  CURLMcode (*multi_remove_handle)(CURLM*, CURL*);
  CURLMcode (*multi_perform)(CURLM*, int*);
  CURLMcode (*multi_poll)(CURLM*, curl_waitfd*, unsigned int, int, int*);
  CURLMcode (*multi_wakeup)(CURLM*);
  CURLMsg* (*multi_info_read)(CURLM*, int*);
  const char* (*multi_strerror)(CURLMcode);
};

// The loaded and globally initialised library, its memory zeroed whenever it frees a block (request
// bodies with passwords pass through its buffers). The first call loads it (once, thread-safe);
// later calls return the same table or the same error.
errs::Result<const CurlLib*> LoadCurl();

}  // namespace tamrix::api::detail
