// RFC 3339 times: any input parses or fails cleanly, and a parsed time written back out parses to
// the same instant and zone offset. The looser date-time reader gets the same input.
#include "fuzz_support.hpp"
#include "util/timeutil.hpp"

namespace {

using tamrix::util::Time;

bool SameTime(const Time& a, const Time& b) {
  return a.sec == b.sec && a.nsec == b.nsec && a.offset == b.offset;
}

// Formats `t` with both writers and checks that each reads back as `t` (the whole-second writer
// drops the fraction).
void CheckRoundTrip(const Time& t) {
  using namespace tamrix::util;
  FUZZ_CHECK(t.nsec >= 0 && t.nsec < 1'000'000'000, "nanoseconds %d out of range", t.nsec);
  const std::string nano = FormatRFC3339Nano(t);
  const auto back = ParseRFC3339(nano);
  FUZZ_CHECK(back.has_value(), "formatted %s does not parse: %s", nano.c_str(), back.error().text().c_str());
  FUZZ_CHECK(SameTime(*back, t), "%s reads back as a different time", nano.c_str());

  const std::string whole = FormatRFC3339(t);
  const auto wholeBack = ParseRFC3339(whole);
  FUZZ_CHECK(wholeBack.has_value(), "formatted %s does not parse", whole.c_str());
  FUZZ_CHECK(SameTime(*wholeBack, Time{t.sec, 0, t.offset}), "%s reads back as a different time",
             whole.c_str());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  const std::string_view text = fuzz::AsText(data, size);
  if (auto t = util::ParseRFC3339(text)) {
    CheckRoundTrip(*t);
  } else {
    FUZZ_CHECK(!t.error().text().empty(), "a failed parse explains itself");
  }
  for (const bool allowSpace : {false, true}) {
    for (const bool requireZone : {false, true}) {
      if (auto t = util::ParseDateTime(text, allowSpace, requireZone)) CheckRoundTrip(*t);
    }
  }
  return 0;
}
