// The checks of a manifest that look across rows: the same document number, tax id or user name
// on two rows, found wherever in a long manifest the rows are.
#include "onboard/plan.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>

namespace tamrix::onboard {
namespace {

ManifestRow Partner(int i) {
  ManifestRow row;
  row.line = i + 2;
  auto& c = row.cells;
  c[kCompanyName] = fmt::format("Acme {} d.o.o.", i);
  c[kEmail] = fmt::format("office{}@acme.example", i);
  c[kTaxId] = fmt::format("44{:011}", i);
  c[kCountryCode] = "BA";
  c[kJurisdiction] = "BA";
  c[kUserName] = fmt::format("admin{}", i);
  c[kUserEmail] = fmt::format("it{}@acme.example", i);
  c[kName] = "Ana";
  c[kSurname] = "Anic";
  c[kPhoneNumber] = "+387 33 000 000";
  c[kAddress] = fmt::format("Titova {}", i);
  c[kWebsiteUrl] = fmt::format("https://acme{}.example", i);
  c[kDocumentNumber] = fmt::format("BR-{:06}", i);
  c[kDocumentType] = "BusinessRegistration";
  c[kPassword] = "Partner-secret-1!";
  return row;
}

TEST(ManifestChecker, FindsRepeatedValuesAcrossManyRows) {
  const BatchSettings settings;  // passwords from the manifest
  ManifestChecker checker(settings);
  const int rows = 5000;
  for (int i = 0; i < rows; ++i) checker.Check(Partner(i));
  // Repeats of values from the first row, the middle and the last: each one problem naming the
  // line the value was first on; a value that only looks alike is no repeat.
  ManifestRow again = Partner(rows);
  again.cells[kTaxId] = Partner(0).cells[kTaxId];
  again.cells[kUserName] = Partner(rows / 2).cells[kUserName];
  again.cells[kDocumentNumber] = Partner(rows - 1).cells[kDocumentNumber];
  checker.Check(again);
  ManifestRow alike = Partner(rows + 1);
  alike.cells[kUserName] = "Admin7";  // admin7 is taken; letter case makes another name
  checker.Check(alike);
  EXPECT_EQ(checker.ProblemCount(), 3u);
  EXPECT_EQ(checker.ProblemList(),
            fmt::format("  line {0}, documentnumber: \"BR-004999\" is also on the row of line 5001\n"
                        "  line {0}, taxid: \"4400000000000\" is also on the row of line 2\n"
                        "  line {0}, username: \"admin2500\" is also on the row of line 2502\n",
                        rows + 2));
}

}  // namespace
}  // namespace tamrix::onboard
