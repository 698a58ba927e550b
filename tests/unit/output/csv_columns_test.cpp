// The CSV renderer and the column table fitted to a terminal's width.
#include <string>

#include <gtest/gtest.h>

#include "output/output.hpp"

namespace tamrix::output {
namespace {

using J = nlohmann::ordered_json;

// Renders value as csv into memory and returns the text; a render error fails the test and prints
// its text.
std::string csv(const J& value) {
  util::StringWriter w;
  auto r = New("csv", w)->Render(Value::Of(value));
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().text());
  return w.str();
}

// Rows shaped like the onboarding report.
J reportRow(int row, std::string company, std::string taxId, std::string outcome, std::string message) {
  // A record with the onboarding report's members, in its column order; documentNumber is always
  // "BR-1".
  return J{{"row", row},
           {"companyName", std::move(company)},
           {"taxId", std::move(taxId)},
           {"documentNumber", "BR-1"},
           {"outcome", std::move(outcome)},
           {"message", std::move(message)}};
}

TEST(CsvRenderTest, RecordsAndValues) {
  struct Case {
    const char* name;
    J value;
    std::string want;
  };
  // The header is the first record's keys in order, with keys first seen in later records added at
  // the end and missing cells left empty. Fields are quoted only for a delimiter, quote or line
  // break, and their quotes are doubled. Terminal controls become \x escapes but tabs stay, and
  // invalid UTF-8 becomes U+FFFD. A lone record is one line, nested members get dotted and indexed
  // names, a scalar goes under "value", and an empty list writes nothing.
  const Case cases[] = {
      {"a list of records: header, then a line each in the records' order",
       J::array({reportRow(2, "Acme", "4400000000001", "registered", ""),
                 reportRow(3, "Beta", "4400000000002", "failed", "taken")}),
       "row,companyName,taxId,documentNumber,outcome,message\n"
       "2,Acme,4400000000001,BR-1,registered,\n"
       "3,Beta,4400000000002,BR-1,failed,taken\n"},
      {"quoted as RFC 4180 quotes: delimiter, quote, line breaks",
       J::array({J{{"a", "x,y"}, {"b", "say \"hi\""}, {"c", "one\ntwo"}, {"d", "cr\r"}}}),
       "a,b,c,d\n\"x,y\",\"say \"\"hi\"\"\",\"one\ntwo\",\"cr\r\"\n"},
      {"values stay as they are: a leading +, -, = or @ is data, not a formula to guard",
       J::array({J{{"phone", "+387 61 000"}, {"n", "-5"}, {"f", "=1+1"}, {"at", "@x"}}}),
       "phone,n,f,at\n+387 61 000,-5,=1+1,@x\n"},
      {"controls a terminal would obey are escaped; tabs stay", J::array({J{{"m", "red\x1b[31m\tend\x7f"}}}),
       "m\nred\\x1b[31m\tend\\x7f\n"},
      {"invalid UTF-8 becomes U+FFFD; UTF-8 stays", J::array({J{{"c", "M\xc3\xbcller \xff"}}}),
       "c\nM\xc3\xbcller \xef\xbf\xbd\n"},
      {"a column one record lacks is empty there; later columns join the header",
       J::array({J{{"a", "1"}}, J{{"a", "2"}, {"b", "3"}}, J{{"b", "4"}}}), "a,b\n1,\n2,3\n,4\n"},
      {"nulls, flags and numbers", J::array({J{{"n", nullptr}, {"t", true}, {"i", 7}}}), "n,t,i\n,true,7\n"},
      {"one record is one line", J{{"version", "v1"}, {"commit", "abc"}}, "version,commit\nv1,abc\n"},
      {"nested members become dotted columns",
       J{{"env", "dev"}, {"identities", J::array({J{{"username", "al"}}, J{{"username", "bo"}}})}},
       "env,identities[0].username,identities[1].username\ndev,al,bo\n"},
      {"a lone value", J("x"), "value\nx\n"},
      {"an empty list writes nothing", J::array(), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(csv(c.value), c.want) << c.name;
}

// Quoting depends on the delimiter given: a comma is plain under ';' and a tab is plain under ','.
// A lone quote is doubled and wrapped, which gives four quote characters; an empty field stays
// empty.
TEST(CsvRenderTest, FieldsWithOtherDelimiters) {
  struct Case {
    std::string field;
    char delimiter;
    std::string want;
  };
  const Case cases[] = {
      {"a,b", ';', "a,b"},   {"a;b", ';', "\"a;b\""}, {"a\tb", '\t', "\"a\tb\""},
      {"a\tb", ',', "a\tb"}, {"", ',', ""},           {"\"", ';', "\"\"\"\""},
  };
  for (const auto& c : cases) {
    // Starts empty because AppendCsvField appends to out.
    std::string out;
    AppendCsvField(out, c.field, c.delimiter);
    EXPECT_EQ(out, c.want) << c.field;
  }
}

// The csv renderer fails on a value that cannot be converted and writes nothing.
TEST(CsvRenderTest, UnconvertibleValueIsAnError) {
  util::StringWriter w;
  EXPECT_FALSE(New("csv", w)->Render(Value::Unconvertible({}, "0x1")).has_value());
  EXPECT_EQ(w.str(), "");
}

class ColumnsFitTest : public ::testing::Test {
 protected:
  // Plain profile: no escape sequences, so the expected strings hold only text.
  void SetUp() override { tui::SetDefaultRenderer({tui::Profile::Plain, true}); }

  // Every table uses the same five columns in this order, with message as the column that wraps; a
  // width of nullopt means no terminal.
  static std::string render(const J& value, std::optional<std::size_t> width) {
    util::StringWriter w;
    TableOptions opts{.color = false,
                      .width = width,
                      .columns = {"row", "companyName", "taxId", "outcome", "message"},
                      .wrap = "message"};
    EXPECT_TRUE(NewColumnsRenderer(w, opts)->Render(Value::Of(value)).has_value());
    return w.str();
  }
};

// At 80 cells the other columns stay whole and message wraps at blanks, with continuation lines
// indented to where message starts. At 50, message keeps 16 cells (34 + 16 = 50), and taxId and
// outcome are cut with "…" down to the width of their names, 5 and 7 cells. At 20 nothing shrinks
// further, so the lines stay wider than asked.
TEST_F(ColumnsFitTest, MessageWrapsAndOtherColumnsGiveWayOnlyWhenNeeded) {
  const J report = J::array(
      {reportRow(2, "Acme d.o.o.", "4400000000001", "registered", ""),
       reportRow(3, "Müller GmbH", "4400000000002", "failed",
                 "the gateway refused the document: number BR-1 is already used by another partner")});
  struct Case {
    const char* name;
    std::optional<std::size_t> width;
    std::string want;
  };
  const Case cases[] = {
      {"no terminal: one line a row, every chosen column whole", std::nullopt,
       "row  companyName  taxId          outcome     message\n"
       "2    Acme d.o.o.  4400000000001  registered\n"
       "3    Müller GmbH  4400000000002  failed      the gateway refused the document: number BR-1 is "
       "already used by another partner\n"},
      {"80 columns: the message wraps at blanks under its own column", 80,
       "row  companyName  taxId          outcome     message\n"
       "2    Acme d.o.o.  4400000000001  registered\n"
       "3    Müller GmbH  4400000000002  failed      the gateway refused the document:\n"
       "                                             number BR-1 is already used by\n"
       "                                             another partner\n"},
      {"50 columns: the message keeps 16 cells, the widest others give way down to their names", 50,
       "row  companyName  taxId  outcome  message\n"
       "2    Acme d.o.o.  44…01  reg…red\n"
       "3    Müller GmbH  44…02  failed   the gateway\n"
       "                                  refused the\n"
       "                                  document: number\n"
       "                                  BR-1 is already\n"
       "                                  used by another\n"
       "                                  partner\n"},
      {"narrower than the names allow: the lines stay as wide as that", 20,
       "row  companyName  taxId  outcome  message\n"
       "2    Acme d.o.o.  44…01  reg…red\n"
       "3    Müller GmbH  44…02  failed   the gateway\n"
       "                                  refused the\n"
       "                                  document: number\n"
       "                                  BR-1 is already\n"
       "                                  used by another\n"
       "                                  partner\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render(report, c.width), c.want) << c.name;
}

// Only the named column b is shown; with no columns given, every member appears in the record's
// order.
TEST_F(ColumnsFitTest, ColumnsNotNamedAreLeftOutAndAllIsShownWithoutAChoice) {
  util::StringWriter w;
  const J rows = J::array({J{{"a", "1"}, {"b", "2"}}});
  ASSERT_TRUE(NewColumnsRenderer(w, {.color = false, .columns = {"b"}})->Render(Value::Of(rows)).has_value());
  EXPECT_EQ(w.str(), "b\n2\n");
  w.clear();
  ASSERT_TRUE(NewColumnsRenderer(w, {.color = false})->Render(Value::Of(rows)).has_value());
  EXPECT_EQ(w.str(), "a  b\n1  2\n");
}

}  // namespace
}  // namespace tamrix::output
