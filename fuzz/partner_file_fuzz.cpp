// The partner file: the first input byte picks the file name's extension (.yaml, .yml, .json or
// none), the rest is the content. Any file fills the request or fails with a USAGE_ERROR naming the
// file and leaves the request as it was; no failure repeats the password it holds.
#include <array>
#include <string>

#include "cli/partner_file.hpp"
#include "fuzz_support.hpp"

namespace {

// Starting values of the request, so that "left as it was" can be checked.
tamrix::api::RegisterPartnerRequest Prefilled() {
  tamrix::api::RegisterPartnerRequest r;
  r.CompanyName = "Prefilled d.o.o.";
  r.Email = "office@prefilled.example";
  r.Password = "prefilled-password";
  return r;
}

// Whether `message` holds a run of `n` bytes copied from `content`. Names of fields (at most 14
// bytes, 16 quoted) are the only content a message may repeat.
bool EchoesContent(std::string_view message, std::string_view content, size_t n = 20) {
  for (size_t i = 0; i + n <= message.size(); ++i) {
    if (content.find(message.substr(i, n)) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  if (size < 1) return 0;
  static constexpr std::array<const char*, 4> kNames = {"partner.yaml", "partner.yml", "partner.json", "partner"};
  const std::string_view content = fuzz::AsText(data + 1, size - 1);
  const std::string path = fuzz::Scratch().Write(kNames[data[0] % kNames.size()], content);

  api::RegisterPartnerRequest req = Prefilled();
  auto r = cli::readPartnerFile(path, req);
  if (r) return 0;

  const errs::Error* rec = r.error().record();
  FUZZ_CHECK(rec != nullptr && rec->Cat == errs::CatUsage, "not a USAGE_ERROR: %s", r.error().text().c_str());
  FUZZ_CHECK(rec->Message.find(path) != std::string::npos, "message does not name the file: %s", rec->Message.c_str());
  std::string reason = rec->Message;
  for (size_t at; (at = reason.find(path)) != std::string::npos;) reason.erase(at, path.size());
  FUZZ_CHECK(!EchoesContent(reason, content), "message repeats the file's content: %s", rec->Message.c_str());
  const api::RegisterPartnerRequest before = Prefilled();
  FUZZ_CHECK(req.ToJSON() == before.ToJSON(), "a failed read changed the request");
  return 0;
}
