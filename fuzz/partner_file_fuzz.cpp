// The partner file: the first input byte picks the file name's extension (.yaml, .yml, .json or
// none), the rest is the content. Any file fills the request or fails with a USAGE_ERROR naming the
// file and leaves the request as it was; no failure quotes the password the file holds.
#include <array>
#include <cstdlib>
#include <string>

#include "cli/partner_file.hpp"
#include "fuzz_support.hpp"

namespace {

// Starting values of the request, so that "left as it was" can be checked.
const tamrix::api::RegisterPartnerRequest& Prefilled() {
  static const tamrix::api::RegisterPartnerRequest r = [] {
    tamrix::api::RegisterPartnerRequest p;
    p.CompanyName = "Prefilled d.o.o.";
    p.Email = "office@prefilled.example";
    p.Password = "prefilled-password";
    return p;
  }();
  return r;
}

// Where the value after the first "password" key (any letter case, YAML or JSON form) lies, up to
// a quote, a blank or the end of the line; empty when there is none.
struct Span {
  size_t at = 0;
  size_t size = 0;
};
Span PasswordValue(std::string_view content) {
  std::string lower(content);
  for (char& c : lower) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  size_t at = lower.find("password");
  if (at == std::string::npos) return {};
  at += 8;
  auto skip = [&](std::string_view chars) {
    while (at < content.size() && chars.find(content[at]) != std::string_view::npos) ++at;
  };
  skip("\" \t");
  if (at >= content.size() || content[at] != ':') return {};
  ++at;
  skip("\" \t");
  size_t end = at;
  while (end < content.size() && std::string_view("\" \t\r\n").find(content[end]) == std::string_view::npos)
    ++end;
  return {at, end - at};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tamrix;
  if (size < 1) return 0;
  static constexpr std::array<const char*, 4> kNames = {"partner.yaml", "partner.yml", "partner.json",
                                                        "partner"};
  const std::string_view content = fuzz::AsText(data + 1, size - 1);
  // From memory by default; through a real file with TAMRIX_FUZZ_FILES=1.
  static const bool files = std::getenv("TAMRIX_FUZZ_FILES") != nullptr;
  const char* name = kNames[data[0] % kNames.size()];
  auto read = [&](std::string_view text, std::string& path, api::RegisterPartnerRequest& into) {
    if (!files) {
      path = std::string("/nonexistent/tamrix-fuzz/") + name;
      return cli::decodePartnerFile(path, text, into);
    }
    path = fuzz::Scratch().Write(name, text);
    return cli::readPartnerFile(path, into);
  };
  std::string path;
  api::RegisterPartnerRequest req = Prefilled();
  auto r = read(content, path, req);
  if (r) return 0;

  const errs::Error* rec = r.error().record();
  FUZZ_CHECK(rec != nullptr && rec->Cat == errs::CatUsage, "not a USAGE_ERROR: %s", r.error().text().c_str());
  FUZZ_CHECK(rec->Message.find(path) != std::string::npos, "message does not name the file: %s",
             rec->Message.c_str());
  // The password is never quoted back. It is traced, not searched for: swapped for a marker of
  // the same length, the file read again, and the marker must not show (a password spelled like
  // the file's path or the message's own words is no finding).
  const Span pw = PasswordValue(content);
  if (pw.size >= 4 && rec->Message.find(content.substr(pw.at, pw.size)) != std::string::npos) {
    const std::string marker = fuzz::Marker(pw.size);
    if (content.find(marker) == std::string_view::npos) {
      std::string traced(content);
      traced.replace(pw.at, pw.size, marker);
      std::string tracedPath;
      api::RegisterPartnerRequest again = Prefilled();
      auto r2 = read(traced, tracedPath, again);
      FUZZ_CHECK(r2 || r2.error().text().find(marker) == std::string::npos, "message quotes the password: %s",
                 r2.error().text().c_str());
    }
  }
  FUZZ_CHECK(req == Prefilled(), "a failed read changed the request");
  return 0;
}
