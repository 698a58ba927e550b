// --header values: every list of entries (one per input line) is accepted or refused with a usage
// error, and an accepted list yields only headers that are safe to put on the wire.
#include <string>
#include <vector>

#include "cli/context.hpp"
#include "fuzz_support.hpp"
#include "util/strings.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  std::vector<std::string> entries;
  std::string_view rest = fuzz::AsText(data, size);
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    entries.emplace_back(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
  }

  const auto headers = cli::validateHeaders(entries);
  if (!headers) {
    const errs::Error* rec = headers.error().record();
    FUZZ_CHECK(rec != nullptr, "refusal is not an error record");
    FUZZ_CHECK(rec->Cat == errs::CatUsage, "refusal has category %d", rec->Cat);
    FUZZ_CHECK(rec->Message.starts_with("--header "), "refusal %s does not name the flag",
               rec->Message.c_str());
    return 0;
  }
  FUZZ_CHECK(headers->size() <= entries.size(), "more headers than entries");
  for (const auto& [name, value] : *headers) {
    FUZZ_CHECK(!name.empty() && !value.empty(), "empty name or value accepted");
    FUZZ_CHECK(!util::HasControlChar(name) && !util::HasControlChar(value), "control character accepted");
    FUZZ_CHECK(name.find(':') == std::string::npos, "name %s holds a colon", name.c_str());
    FUZZ_CHECK(util::TrimSpace(name) == name && util::TrimSpace(value) == value, "untrimmed header accepted");
    const std::string lower = util::ToLower(name);
    FUZZ_CHECK(lower != "authorization" && lower != "cookie" && lower != "set-cookie",
               "reserved header %s accepted", name.c_str());
  }
  return 0;
}
