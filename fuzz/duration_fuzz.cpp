// Duration strings: any input parses or fails cleanly, and a parsed duration written back out
// parses to the same value.
#include "fuzz_support.hpp"
#include "util/timeutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  const auto d = util::ParseDuration(fuzz::AsText(data, size));
  if (!d) {
    FUZZ_CHECK(!d.error().text().empty(), "a failed parse explains itself");
    return 0;
  }
  const std::string text = util::FormatDuration(*d);
  const auto again = util::ParseDuration(text);
  FUZZ_CHECK(again.has_value(), "formatted %s does not parse: %s", text.c_str(),
             again.error().text().c_str());
  FUZZ_CHECK(*again == *d, "%s parses to %lld, not %lld", text.c_str(),
             static_cast<long long>(again->count()), static_cast<long long>(d->count()));
  return 0;
}
