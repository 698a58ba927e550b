#include "support/small_stack.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tamrix::testsupport {

namespace {

void* runTask(void* arg) {
  (*static_cast<const std::function<void()>*>(arg))();
  return nullptr;
}

[[noreturn]] void die(const char* what, int rc) {
  std::fprintf(stderr, "RunOnSmallStack: %s: %s\n", what, std::strerror(rc));
  std::abort();
}

// Sanitizers put guard zones around every local and give up frame sharing, which makes a frame of
// unoptimised code several times larger (about 3 KiB instead of a few hundred bytes for the YAML
// walk); the stack grows by the same factor so the test still measures the product's recursion.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t kSanitizerFactor = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t kSanitizerFactor = 4;
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif
#else
constexpr std::size_t kSanitizerFactor = 1;
#endif

}  // namespace

void RunOnSmallStack(const std::function<void()>& fn, std::size_t stackBytes) {
  // std::thread cannot choose its stack size, hence pthreads.
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr)) die("pthread_attr_init", rc);
  if (int rc = pthread_attr_setstacksize(&attr, stackBytes * kSanitizerFactor))
    die("pthread_attr_setstacksize", rc);
  pthread_t thread;
  int rc = pthread_create(&thread, &attr, runTask, const_cast<std::function<void()>*>(&fn));
  pthread_attr_destroy(&attr);
  if (rc) die("pthread_create", rc);
  if ((rc = pthread_join(thread, nullptr))) die("pthread_join", rc);
}

std::string Nested(std::string_view open, std::string_view middle, std::string_view close, int levels) {
  std::string out;
  out.reserve((open.size() + close.size()) * static_cast<std::size_t>(levels) + middle.size());
  for (int i = 0; i < levels; ++i) out += open;
  out += middle;
  for (int i = 0; i < levels; ++i) out += close;
  return out;
}

}  // namespace tamrix::testsupport
