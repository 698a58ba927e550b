// The document answer: any body decodes or fails with a plain error; a decoded record renders as
// JSON, and its validity date written out reads back as the same time. The multipart form of the
// same fields is built too (without a file), since the gateway's texts travel back into it.
#include <string>

#include "api/documents.hpp"
#include "fuzz_support.hpp"
#include "util/timeutil.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  const std::string_view body = fuzz::AsText(data, size);

  api::VerificationDocumentDto doc;
  if (errs::error e = doc.UnmarshalJSON(body)) {
    FUZZ_CHECK(e.record() == nullptr && !e.text().empty(), "decoder failure is not a plain error");
    return 0;
  }
  (void)doc.ToJSON().dump();
  if (doc.ValidUntil) {
    const std::string written = util::FormatRFC3339Nano(*doc.ValidUntil);
    const auto back = util::ParseRFC3339(written);
    FUZZ_CHECK(back.has_value(), "validUntil %s does not read back", written.c_str());
    FUZZ_CHECK(back->sec == doc.ValidUntil->sec && back->nsec == doc.ValidUntil->nsec &&
                   back->offset == doc.ValidUntil->offset,
               "validUntil %s reads back as another time", written.c_str());
  }

  api::CreateVerificationDocumentRequest req{doc.DocumentNumber, doc.TaxID, doc.DocumentType, doc.ValidUntil,
                                             ""};
  const auto form = api::buildDocumentForm(req, "fuzzboundary");
  FUZZ_CHECK(form.has_value(), "a form without a file failed: %s", form.error().text().c_str());
  return 0;
}
