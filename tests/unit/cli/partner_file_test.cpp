// readPartnerFile: which decoder an extension selects, which keys fill which fields, and the
// USAGE_ERROR messages that name the file.
#include "cli/partner_file.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "util/fs.hpp"

namespace tamrix::cli {
namespace {

using testsupport::TempDir;
using Fields = std::map<std::string, std::string>;

// The request's fields by their wire names.
Fields FieldsOf(const api::RegisterPartnerRequest& r) {
  // Keys are the wire names, so the TaxID and WebsiteURL members appear as "TaxId" and
  // "WebsiteUrl". Comparing whole maps checks all fourteen fields at once, including the ones a
  // case should leave empty.
  return {{"CompanyName", r.CompanyName},
          {"Email", r.Email},
          {"TaxId", r.TaxID},
          {"CountryCode", r.CountryCode},
          {"Jurisdiction", r.Jurisdiction},
          {"UserName", r.UserName},
          {"Password", r.Password},
          {"UserEmail", r.UserEmail},
          {"Name", r.Name},
          {"Surname", r.Surname},
          {"PhoneNumber", r.PhoneNumber},
          {"Address", r.Address},
          {"WebsiteUrl", r.WebsiteURL},
          {"DocumentNumber", r.DocumentNumber}};
}

// A request whose Email was already filled (by an earlier source).
api::RegisterPartnerRequest Prefilled() {
  // Email is set before the read so each case shows whether the file overwrites a value ("every
  // YAML key") or leaves it alone ("JSON null keeps the value").
  api::RegisterPartnerRequest r;
  r.Email = "pre@filled.example";
  return r;
}

// Fields expected after a successful read: the prefilled e-mail plus `set`.
Fields Expected(Fields set) {
  Fields all = FieldsOf(Prefilled());
  for (auto& [k, v] : set) all[k] = v;
  return all;
}

struct Case {
  std::string name;
  std::string file;
  std::string content;
  Fields want;  // on success
};

TEST(ReadPartnerFile, FillsTheNamedFields) {
  // The password is quoted because the ": " inside it would otherwise be read as YAML mapping
  // syntax, and the quoted address is expected without its quotes. The taxid 0123 is expected as
  // "0123", so the decoder keeps the leading zero.
  const std::string allYAML =
      "companyname: Acme\nemail: a@acme.example\ntaxid: 0123\ncountrycode: BA\njurisdiction: HR\n"
      "username: admin\npassword: 'p: w'\nuseremail: u@acme.example\nname: Amra\nsurname: H\n"
      "phonenumber: +387 1\naddress: \"Titova 1\"\nwebsiteurl: https://acme.example\ndocumentnumber: D-1\n";
  const Fields all = {{"CompanyName", "Acme"},
                      {"Email", "a@acme.example"},
                      {"TaxId", "0123"},
                      {"CountryCode", "BA"},
                      {"Jurisdiction", "HR"},
                      {"UserName", "admin"},
                      {"Password", "p: w"},
                      {"UserEmail", "u@acme.example"},
                      {"Name", "Amra"},
                      {"Surname", "H"},
                      {"PhoneNumber", "+387 1"},
                      {"Address", "Titova 1"},
                      {"WebsiteUrl", "https://acme.example"},
                      {"DocumentNumber", "D-1"}};
  // The prefilled Email survives every case whose file has no email key. In "YAML keys are
  // lower-case only", both companyName and CompanyName are skipped, so CompanyName stays empty
  // while taxid still applies.
  const std::vector<Case> cases = {
      {"every YAML key", "p.yaml", allYAML, Expected(all)},
      {"yml in capitals", "P.YML", "companyname: Acme\n", Expected({{"CompanyName", "Acme"}})},
      {"YAML keys are lower-case only", "p.yaml", "companyName: X\nCompanyName: Y\ntaxid: T\n",
       Expected({{"TaxId", "T"}})},
      {"YAML scalars keep their text", "p.yaml", "taxid: 007\ncountrycode: true\naddress: 1.50\n",
       Expected({{"TaxId", "007"}, {"CountryCode", "true"}, {"Address", "1.50"}})},
      {"YAML null leaves the field empty", "p.yaml", "companyname: ~\nname: N\n", Expected({{"Name", "N"}})},
      {"YAML unknown keys are ignored", "p.yaml", "extra: [1, 2]\nname: N\n", Expected({{"Name", "N"}})},
      {"empty YAML sets nothing", "p.yaml", "", Expected({})},
      {"JSON wire keys", "p.json", R"({"CompanyName":"Acme","TaxId":"0123","WebsiteUrl":"w"})",
       Expected({{"CompanyName", "Acme"}, {"TaxId", "0123"}, {"WebsiteUrl", "w"}})},
      {"JSON keys in any case", "p.JSON", R"({"companyname":"c","TAXID":"t","websiteURL":"w"})",
       Expected({{"CompanyName", "c"}, {"TaxId", "t"}, {"WebsiteUrl", "w"}})},
      {"JSON null keeps the value", "p.json", R"({"Email":null,"Name":"N"})", Expected({{"Name", "N"}})},
      {"JSON unknown keys are ignored", "p.json", R"({"Other":5,"Name":"N"})", Expected({{"Name", "N"}})},
      {"JSON null document sets nothing", "p.json", "null", Expected({})},
      // Other extensions try YAML first: a JSON document is a YAML flow mapping, so only lower-case
      // keys take effect.
      {"JSON wire keys without extension", "partner", R"({"CompanyName":"Acme","name":"n"})",
       Expected({{"Name", "n"}})},
      {"JSON in a .txt file", "p.txt", R"({"companyname":"Acme"})", Expected({{"CompanyName", "Acme"}})},
      {"dot in a directory name only", "dir.json/partner", "companyname: Acme\n",
       Expected({{"CompanyName", "Acme"}})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // A case path like "dir.json/partner" needs its directory made first. That case expects YAML
    // decoding, so the extension is taken from the file name only, not from a directory in the
    // path.
    if (auto slash = c.file.find('/'); slash != std::string::npos) {
      ASSERT_TRUE(util::MkdirAll(dir.Path() + "/" + c.file.substr(0, slash)));
    }
    const std::string path = dir.WriteFile(c.file, c.content);
    auto req = Prefilled();
    // The read writes into req in place and returns a result whose error text is printed when the
    // assertion fails.
    auto r = readPartnerFile(path, req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    EXPECT_EQ(FieldsOf(req), c.want) << c.name;
  }
}

// JSON keys match field names in any letter case. When two spellings of one field appear, the
// later one in the document wins, whichever of them is the exact wire name.
TEST(ReadPartnerFile, LastJSONKeyInDocumentOrderWins) {
  const std::vector<Case> cases = {
      {"exact then other case", "p.json", R"({"CompanyName":"first","companyName":"second"})",
       Expected({{"CompanyName", "second"}})},
      {"other case then exact", "p.json", R"({"companyName":"first","CompanyName":"second"})",
       Expected({{"CompanyName", "second"}})},
      {"two other cases", "p.json", R"({"companyname":"first","COMPANYNAME":"second"})",
       Expected({{"CompanyName", "second"}})},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir.WriteFile(c.file, c.content);
    auto req = Prefilled();
    auto r = readPartnerFile(path, req);
    ASSERT_TRUE(r) << c.name << ": " << r.error().text();
    // Only CompanyName is compared, because no other field appears in these documents.
    EXPECT_EQ(req.CompanyName, c.want.at("CompanyName")) << c.name;
  }
}

TEST(ReadPartnerFile, FailuresAreUsageErrorsNamingTheFile) {
  struct Bad {
    std::string name;
    std::string file;  // empty: the path does not exist
    std::string content;
    std::string prefix;  // the message starts with this followed by the path
  };
  // Unlike a YAML scalar, a JSON number for a string field is rejected rather than kept as text.
  // The "p.conf" case has no known extension, so both decoders run and the message uses the bare
  // "parse " prefix.
  const std::vector<Bad> cases = {
      {"missing file", "", "", "read --from-file "},
      {"empty JSON", "p.json", "", "parse JSON "},
      {"JSON number value", "p.json", R"({"TaxId": 123})", "parse JSON "},
      {"JSON object value", "p.json", R"({"TaxId": {"a": "b"}})", "parse JSON "},
      {"JSON array document", "p.json", R"(["a"])", "parse JSON "},
      {"JSON trailing garbage", "p.json", R"({"TaxId": "1"} x)", "parse JSON "},
      {"YAML mapping value", "p.yaml", "companyname:\n  a: b\n", "parse YAML "},
      {"YAML list value", "p.yml", "taxid: [1, 2]\n", "parse YAML "},
      {"YAML list document", "p.yaml", "- a\n", "parse YAML "},
      {"YAML syntax", "p.yaml", "companyname: [unclosed\n", "parse YAML "},
      {"neither YAML nor JSON", "p.conf", "{ \"a\": [ }\n", "parse "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // With no file name, the path points at absent.yaml inside the temp directory, which is never
    // written.
    const std::string path = c.file.empty() ? dir.Path() + "/absent.yaml" : dir.WriteFile(c.file, c.content);
    auto req = Prefilled();
    auto r = readPartnerFile(path, req);
    ASSERT_FALSE(r) << c.name;
    // record() can be null, so it is checked before its category, code and message are read.
    const errs::Error* rec = r.error().record();
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(rec->Cat, errs::CatUsage) << c.name;
    EXPECT_EQ(errs::CodeName(rec->Code), "USAGE_ERROR") << c.name;
    // Either form is accepted: "parse JSON <path>: ..." when one decoder ran, or "parse <path> as
    // YAML or JSON: ..." when an unknown extension made both decoders run.
    EXPECT_TRUE(rec->Message.starts_with(c.prefix + path + ": ") ||
                rec->Message.starts_with(c.prefix + path + " as YAML or JSON: "))
        << c.name << ": " << rec->Message;
    EXPECT_EQ(rec->Hint, "") << c.name;
  }
  // Both decoders' messages are reported, separated by " / ".
  TempDir dir;
  // Same content as the "neither YAML nor JSON" case, so both decoders fail on it and both
  // messages must be present.
  const std::string path = dir.WriteFile("p.conf", "{ \"a\": [ }\n");
  api::RegisterPartnerRequest req;
  auto r = readPartnerFile(path, req);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find(" / "), std::string::npos) << r.error().text();
}

}  // namespace
}  // namespace tamrix::cli
