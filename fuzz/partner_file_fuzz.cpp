// The partner file: the first input byte picks the file name's extension (.yaml, .yml, .json or
// none), the rest is the content. Any file fills the request or fails with a USAGE_ERROR naming the
// file and leaves the request as it was; no failure quotes the password the file holds.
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

// The value written after the first "password" key (any letter case, YAML or JSON form), up to
// a quote, a blank or the end of the line; empty when there is none.
std::string PasswordValue(std::string_view content) {
  std::string lower(content);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  size_t at = lower.find("password");
  if (at == std::string::npos) return "";
  at += 8;
  auto skip = [&](std::string_view chars) {
    while (at < content.size() && chars.find(content[at]) != std::string_view::npos) ++at;
  };
  skip("\" \t");
  if (at >= content.size() || content[at] != ':') return "";
  ++at;
  skip("\" \t");
  size_t end = at;
  while (end < content.size() && std::string_view("\" \t\r\n").find(content[end]) == std::string_view::npos) ++end;
  return std::string(content.substr(at, end - at));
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
  // A password long enough not to be a word of some message must never be quoted back.
  const std::string password = PasswordValue(content);
  if (password.size() >= 20) {
    FUZZ_CHECK(rec->Message.find(password) == std::string::npos, "message quotes the password: %s",
               rec->Message.c_str());
  }
  const api::RegisterPartnerRequest before = Prefilled();
  FUZZ_CHECK(req.ToJSON() == before.ToJSON(), "a failed read changed the request");
  return 0;
}
