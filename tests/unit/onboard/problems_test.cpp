// The manifest's problems as a document for programs: each with its line, column, value and
// message; never a password; the count of all of them beside the listed ones.
#include "onboard/problems.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace tamrix::onboard {
namespace {

using J = nlohmann::ordered_json;

ManifestRow row(int line, const std::string& email, const std::string& password) {
  ManifestRow r;
  r.line = line;
  r.cells[kCompanyName] = "Acme d.o.o.";
  r.cells[kEmail] = email;
  r.cells[kTaxId] = fmt::format("44{:011}", line);
  r.cells[kCountryCode] = "BA";
  r.cells[kJurisdiction] = "BA";
  r.cells[kPhoneNumber] = "+387 33 000 000";
  r.cells[kAddress] = "Titova 1";
  r.cells[kWebsiteUrl] = "https://acme.example";
  r.cells[kUserName] = fmt::format("admin{}", line);
  r.cells[kUserEmail] = "it@acme.example";
  r.cells[kName] = "Ana";
  r.cells[kSurname] = "Anic";
  r.cells[kDocumentNumber] = fmt::format("BR-{}", line);
  r.cells[kDocumentType] = "BusinessRegistration";
  r.cells[kPassword] = password;
  return r;
}

TEST(ProblemsJSON, EachProblemWithItsCellAndNoPassword) {
  const BatchSettings settings;  // passwords from the manifest
  ManifestChecker checker(settings);
  checker.Check(row(2, "office@acme.example", "Partner-secret-1!"));
  checker.Check(row(3, "no-at-sign", "Partner-secret-1!"));
  checker.Check(row(4, "office@acme.example", "Secret\x01Pass-4!"));
  // A problem of the whole row: its empty column name comes out as a null column and a null value
  // in the document, as the last expected entry shows.
  checker.Add({5, "", "the row has 3 fields, the header 17"});
  const J doc = ProblemsJSON("m.csv", checker);
  ASSERT_EQ(doc["problems"].size(), 3u) << doc.dump(2);
  EXPECT_EQ(doc["manifest"], "m.csv");
  EXPECT_EQ(doc["problemCount"], 3);
  const J& email = doc["problems"][0];
  EXPECT_EQ(email["line"], 3);
  EXPECT_EQ(email["column"], "email");
  EXPECT_EQ(email["value"], "no-at-sign");
  EXPECT_TRUE(email["message"].is_string());
  // The password cell's problem keeps its line, column and message, but its value is null, so the
  // password with the control character is not echoed.
  EXPECT_EQ(
      doc["problems"][1],
      (J{{"line", 4}, {"column", "password"}, {"value", nullptr}, {"message", "holds a control character"}}));
  EXPECT_EQ(doc["problems"][2], (J{{"line", 5},
                                   {"column", nullptr},
                                   {"value", nullptr},
                                   {"message", "the row has 3 fields, the header 17"}}));
  // Searches the whole dump, not only the value members, so the password text must appear nowhere
  // in the document.
  EXPECT_EQ(doc.dump().find("Secret"), std::string::npos);
}

TEST(ProblemsJSON, CountsAllButListsTheFirstOnes) {
  const BatchSettings settings;  // passwords from the manifest
  ManifestChecker checker(settings);
  const std::size_t total = kMaxListedProblems + 5;
  for (std::size_t i = 0; i < total; ++i) checker.Add({static_cast<int>(i) + 2, "", "bad"});
  const J doc = ProblemsJSON("m.csv", checker);
  EXPECT_EQ(doc["problemCount"], total);
  EXPECT_EQ(doc["problems"].size(), kMaxListedProblems);
  EXPECT_EQ(doc["problems"][0]["line"], 2);
}

}  // namespace
}  // namespace tamrix::onboard
