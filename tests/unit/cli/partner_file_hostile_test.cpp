// Hostile partner files: nesting 100,000 levels deep gets a USAGE_ERROR naming the file instead of
// a stack overflow, even on a thread with a quarter of a MiB of stack; a broken file never has its
// content (such as the password) quoted back; a failure leaves the request as it was; and a stop
// request ends the decoding of a file of many members.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "cli/partner_file.hpp"
#include "support/small_stack.hpp"

namespace tamrix::cli {
namespace {

using testsupport::Nested;
using testsupport::RunOnSmallStack;

constexpr int kDeep = 100000;

class HostilePartnerFile : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tamrix-partner-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string write(const std::string& name, const std::string& text) {
    const std::string path = dir_ + "/" + name;
    std::ofstream(path, std::ios::binary) << text;
    return path;
  }

  std::string dir_;
};

TEST_F(HostilePartnerFile, DeepNestingRefusedOnASmallStack) {
  struct Case {
    std::string file;
    std::string text;
    std::string wantAfterPath;  // the message after "<verb> <path>"
  } cases[] = {
      {"p.yaml", std::string(kDeep, '['), ": YAML nested deeper than 256 levels (line 1)"},
      {"p.yaml", "companyname: " + Nested("{a: ", "1", "}", kDeep),
       ": YAML nested deeper than 256 levels (line 1)"},
      {"p.yml", Nested("- ", "x\n", "", kDeep), ": YAML nested deeper than 256 levels (line 1)"},
      {"p.json", Nested("[", "", "]", kDeep), ": JSON nesting deeper than 10000 levels"},
      {"p.json", Nested("[", "", "]", 9999), ": the document is not an object of partner fields"},
      {"p.json", R"({"CompanyName":)" + Nested("[", "", "]", 9000) + "}",
       ": field \"CompanyName\": expected a string, found array"},
      {"p.json", std::string(kDeep, '{'), ": parse error at line 1, column 2: "},
      {"p.txt", std::string(kDeep, '['), " as YAML or JSON: YAML nested deeper than 256 levels (line 1) / "},
  };
  for (const auto& c : cases) {
    const std::string path = write(c.file, c.text);
    api::RegisterPartnerRequest req;
    req.CompanyName = "kept";
    errs::Result<void> got;
    RunOnSmallStack([&] { got = readPartnerFile(path, req); });
    ASSERT_FALSE(got) << c.file;
    const errs::Error* rec = got.error().record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Cat, errs::CatUsage);
    const auto at = rec->Message.find(path);
    ASSERT_NE(at, std::string::npos) << rec->Message;
    EXPECT_TRUE(rec->Message.substr(at + path.size()).starts_with(c.wantAfterPath)) << rec->Message;
    EXPECT_EQ(req.CompanyName, "kept");
  }
}

TEST_F(HostilePartnerFile, ErrorsNeverQuoteTheContent) {
  const std::string password = "partner-password-0123";
  struct Case {
    std::string file;
    std::string text;
    std::string want;
  } cases[] = {
      {"p.json", R"({"CompanyName":"Acme","Password":")" + password,
       "parse error at line 1, column 56: syntax error while parsing value - invalid string: missing "
       "closing quote"},
      {"p.json", R"({"Password":")" + password + R"(" x})",
       "parse error at line 1, column 37: syntax error while parsing object - invalid literal"},
      {"p.json", "",
       "parse error at line 1, column 1: syntax error while parsing value - unexpected end "
       "of input; expected '[', '{', or a literal"},
      {"p", "password: [\"" + password + "\"\n", ""},  // both decoders fail; only the file name may show
  };
  for (const auto& c : cases) {
    const std::string path = write(c.file, c.text);
    api::RegisterPartnerRequest req;
    auto got = readPartnerFile(path, req);
    ASSERT_FALSE(got) << c.text;
    const std::string message = got.error().text();
    EXPECT_EQ(message.find(password), std::string::npos) << message;
    if (!c.want.empty()) {
      EXPECT_EQ(message, "parse JSON " + path + ": " + c.want);
    }
  }
}

TEST_F(HostilePartnerFile, AStopRequestEndsTheDecodingOfAFileOfManyMembers) {
  // A file of many members is read member by member from its text, in JSON and in YAML (and in a
  // file whose name says neither); a stop request ends that with the cancellation itself (not a
  // parse error naming it), the request left as it was.
  std::string json = R"({"CompanyName":"Acme")";
  std::string yaml = "companyname: Acme\n";
  for (int i = 0; i < 50'000; ++i) {
    json += ",\"k" + std::to_string(i) + "\":0";
    yaml += "k" + std::to_string(i) + ": 0\n";
  }
  json += "}";
  for (const auto& [file, text] :
       {std::pair<std::string, std::string>{"p.json", json}, {"p.yaml", yaml}, {"p.txt", yaml}}) {
    SCOPED_TRACE(file);
    std::stop_source stop;
    stop.request_stop();
    api::RegisterPartnerRequest req;
    req.CompanyName = "before";
    auto got = decodePartnerFile(file, text, req, stop.get_token());
    ASSERT_FALSE(got);
    EXPECT_TRUE(errs::IsCanceled(got.error())) << got.error().text();
    EXPECT_EQ(req.CompanyName, "before");
    ASSERT_TRUE(decodePartnerFile(file, text, req));
    EXPECT_EQ(req.CompanyName, "Acme");
  }
}

TEST_F(HostilePartnerFile, AYAMLListOfAMebibyteIsReadAsAStream) {
  // A flow list of a mebibyte, at the top or as the value of a key that names no field, is read
  // without building it: refused (or passed over) with the field values as they were.
  std::string list = "[";
  while (list.size() < (std::size_t{1} << 20) - 8) list += "1, ";
  list += "1]";
  api::RegisterPartnerRequest req;
  req.CompanyName = "kept";
  auto top = decodePartnerFile("p.yaml", list, req);
  ASSERT_FALSE(top);
  EXPECT_NE(top.error().text().find("the document is not a mapping of partner fields"), std::string::npos);
  ASSERT_TRUE(decodePartnerFile("p.yaml",
                                "notes: " + list +
                                    "\ncompanyname: Acme\nemail: &e a@b.example\n"
                                    "useremail: *e\n",
                                req));
  EXPECT_EQ(req.CompanyName, "Acme");
  EXPECT_EQ(req.UserEmail, "a@b.example");
  auto nested = decodePartnerFile("p.yaml", "companyname: " + list + "\n", req);
  ASSERT_FALSE(nested);
  EXPECT_NE(nested.error().text().find("field companyname: expected a text value, found a list"),
            std::string::npos);
}

}  // namespace
}  // namespace tamrix::cli
