// The login answer: any body decodes or fails with a plain error; a decoded expiry written out as
// the token store writes it reads back as the same instant; a failure never quotes the tokens.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "api/identity.hpp"
#include "fuzz_support.hpp"
#include "util/strings.hpp"
#include "util/timeutil.hpp"

namespace {

// The string values of the body's token members (any letter case), for the leak check; empty
// when the body is not a JSON object.
std::vector<std::string> TokenValues(std::string_view body, std::string& expiresText) {
  std::vector<std::string> out;
  const auto doc = nlohmann::json::parse(body, nullptr, false);
  if (!doc.is_object()) return out;
  for (const auto& [key, value] : doc.items()) {
    if (!value.is_string()) continue;
    if (tamrix::util::EqualFold(key, "expiresAt")) expiresText += value.get<std::string>() + "\n";
    if (tamrix::util::EqualFold(key, "accessToken") || tamrix::util::EqualFold(key, "refreshToken")) {
      out.push_back(value.get<std::string>());
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  const std::string_view body = fuzz::AsText(data, size);

  // parseFlexibleTime sees raw member values; feed it the whole input as one.
  util::Time t;
  if (!api::parseFlexibleTime(body, t)) (void)util::FormatRFC3339Nano(t);

  api::LoginResponse resp;
  if (errs::error e = resp.UnmarshalJSON(body)) {
    FUZZ_CHECK(e.record() == nullptr && !e.text().empty(), "decoder failure is not a plain error");
    std::string expiresText;
    for (const std::string& token : TokenValues(body, expiresText)) {
      // Only a token written once, verbatim, and not inside an expiry (which the error may quote)
      // can be traced: it is swapped for a marker and the decoder runs again. The marker showing
      // up means the token member's value is quoted. (Comparing the token itself with the error
      // text would flag a token the fuzzer built from the error's own words.)
      const size_t at = body.find(token);
      if (token.size() < 8 || at == std::string_view::npos || expiresText.find(token) != std::string::npos ||
          body.find(token, at + 1) != std::string_view::npos) {
        continue;
      }
      const std::string marker = fuzz::Marker(token.size());
      if (body.find(marker) != std::string_view::npos) continue;
      std::string traced(body);
      traced.replace(at, token.size(), marker);
      api::LoginResponse again;
      const errs::error e2 = again.UnmarshalJSON(traced);
      FUZZ_CHECK(!e2 || e2.text().find(marker) == std::string::npos, "failure quotes a token: %s",
                 e2.text().c_str());
    }
    return 0;
  }
  const std::string json = resp.ToJSON().dump();
  // RFC 3339 has four-digit years; an expiry outside them only has to format without harm.
  constexpr int64_t kFirst = -62167219200;  // 0000-01-01T00:00:00Z
  constexpr int64_t kLast = 253402300799;   // 9999-12-31T23:59:59Z
  if (resp.ExpiresAt.IsZero() || resp.ExpiresAt.sec < kFirst || resp.ExpiresAt.sec > kLast) return 0;
  const std::string written = util::FormatRFC3339Nano(resp.ExpiresAt);
  const auto back = util::ParseRFC3339(written);
  FUZZ_CHECK(back.has_value(), "expiry %s does not read back: %s", written.c_str(),
             back.error().text().c_str());
  FUZZ_CHECK(SameInstant(*back, resp.ExpiresAt), "expiry %s reads back as another instant", written.c_str());
  return 0;
}
