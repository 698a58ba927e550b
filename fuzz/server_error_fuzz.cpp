// Gateway answers: the first two input bytes choose the HTTP status (100..599), the rest is the
// body. Every answer becomes either success or an error record that keeps the status, the request
// id, the category of the status and the gateway's explanation (empty only for a validation list
// with neither a title nor a message), and a secret echoed back by the gateway never survives
// RedactSecrets.
#include <algorithm>
#include <string>

#include "api/identity.hpp"
#include "api/server_error.hpp"
#include "fuzz_support.hpp"

namespace {

// A secret the seeds echo in messages, raw and JSON-escaped; it has no prefix that is also its
// suffix, so no occurrence can hide inside another.
constexpr std::string_view kSecret = "s3cr\"et\\pw";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  if (size < 2) return 0;
  const int status = 100 + ((data[0] << 8) | data[1]) % 500;
  const std::string_view body = fuzz::AsText(data + 2, size - 2);

  // With a record to fill, as the login does.
  api::LoginResponse login;
  errs::error withTarget = api::readJSONOrServerError("POST", "/api/login", status, body, "rid-1", &login);
  errs::error plain = api::readJSONOrServerError("POST", "/api/login", status, body, "rid-1");

  if (status >= 200 && status <= 299) {
    FUZZ_CHECK(!plain, "2xx without a record failed: %s", plain.text().c_str());
    if (withTarget) {
      const errs::Error* rec = withTarget.record();
      FUZZ_CHECK(rec && rec->Cat == errs::CatServer && rec->Code == errs::Code::ServerError,
                 "undecodable 2xx misfiled");
      FUZZ_CHECK(rec->Message.starts_with("decode POST /api/login response: "), "message %s",
                 rec->Message.c_str());
    }
    return 0;
  }

  for (const errs::error& e : {withTarget, plain}) {
    const errs::Error* rec = e.record();
    FUZZ_CHECK(rec != nullptr, "status %d is not an error record", status);
    FUZZ_CHECK(rec->HTTPStatus == status && rec->RequestID == "rid-1", "status or request id lost");
    FUZZ_CHECK(rec->Code == api::errCodeForStatus(status), "code %s for %d",
               std::string(errs::CodeName(rec->Code)).c_str(), status);
    const errs::Category want = status == 401 || status == 403 ? errs::CatAuth
                                : status >= 500                ? errs::CatServer
                                                               : errs::CatClient;
    FUZZ_CHECK(rec->Cat == want, "category %d for status %d", rec->Cat, status);
    const std::string prefix = "POST /api/login -> " + std::to_string(status) + ": ";
    FUZZ_CHECK(rec->Message.starts_with(prefix), "message %s", rec->Message.c_str());
  }
  FUZZ_CHECK(withTarget.record()->Message == plain.record()->Message, "the record changed the explanation");

  const api::ServerError decoded = api::ServerError::Decode(status, body);
  const std::string human = decoded.HumanMessage();
  if (human.empty()) {
    // Only a validation list with no title and no message explains nothing; every other body
    // falls back to some text or to "(no body)".
    const bool noMessages =
        std::ranges::all_of(decoded.Errors, [](const auto& kv) { return kv.second.empty(); });
    FUZZ_CHECK(!decoded.Errors.empty() && decoded.Title.empty() && noMessages, "empty explanation");
  }
  // The field errors are the record's items, shown one per line under the message.
  FUZZ_CHECK(plain.record()->text().ends_with(human), "explanation differs from HumanMessage");

  const errs::error redacted = api::RedactSecrets(plain, {kSecret});
  const std::string text = redacted.record()->text();
  FUZZ_CHECK(text.find(kSecret) == std::string::npos, "secret survives redaction");
  FUZZ_CHECK(text.find(R"(s3cr\"et\\pw)") == std::string::npos, "escaped secret survives redaction");
  return 0;
}
