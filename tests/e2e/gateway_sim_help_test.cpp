// The simulator's --help against the simulator itself: every control endpoint it documents
// answers on a running simulator, and the fault modes it lists are exactly the ones the control
// API takes. A mode or endpoint added without a word in --help, or documented and gone, fails.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.hpp"
#include "support/sim.hpp"
#include "util/strings.hpp"

namespace tamrix {
namespace {

using ::testing::HasSubstr;
using testsupport::SimProcess;

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The entry terms of a --help section: lines indented by 2 whose next line (the entry's text) is
// indented by 6. Only those after the line `from` count, when it is given.
std::vector<std::string> Terms(const std::string& help, const std::string& section,
                               const std::string& from = {}) {
  std::vector<std::string> out;
  auto lines = Lines(help);
  bool inSection = false, started = from.empty();
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (!l.empty() && l[0] != ' ') {
      inSection = l == section;
      continue;
    }
    if (!inSection) continue;
    if (!started) {
      started = util::TrimSpace(l) == from;
      continue;
    }
    bool term = l.starts_with("  ") && l.size() > 2 && l[2] != ' ';
    if (term && i + 1 < lines.size() && lines[i + 1].starts_with("      ") && lines[i + 1][6] != ' ') {
      out.push_back(l.substr(2));
    }
  }
  return out;
}

class SimHelp : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = testsupport::Run({TAMRIX_SIM_BIN, "--help"});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    help_ = r.out;
  }
  std::string help_;
};

TEST_F(SimHelp, DocumentsEverySubject) {
  for (const char* title :
       {"DESCRIPTION", "OPTIONS", "ACCOUNTS", "OUTBOX", "CONTROL API", "FAULTS", "EXAMPLES"}) {
    EXPECT_THAT(help_, HasSubstr("\n" + std::string(title) + "\n")) << title;
  }
  EXPECT_TRUE(help_.starts_with("usage: tamrix-gateway-sim ")) << help_;
}

TEST_F(SimHelp, EveryControlEndpointItListsAnswers) {
  auto endpoints = Terms(help_, "CONTROL API");
  ASSERT_GE(endpoints.size(), 8u) << help_;
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  for (const auto& e : endpoints) {
    SCOPED_TRACE(e);
    auto space = e.find(' ');
    ASSERT_NE(space, std::string::npos);
    std::string method = e.substr(0, space), path = e.substr(space + 1);
    std::string body = path == "/_sim/faults" && method == "POST" ? R"({"mode": "status"})" : "";
    auto answer = sim->Control(method, path, body);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_GE(answer->status, 200) << answer->body;
    EXPECT_LT(answer->status, 300) << answer->body;
  }
}

TEST_F(SimHelp, FaultModesAreTheOnesTheControlApiTakes) {
  auto listed = Terms(help_, "FAULTS", "The modes:");
  ASSERT_GE(listed.size(), 5u) << help_;
  auto sim = SimProcess::Start();
  ASSERT_TRUE(sim) << sim.error().text();
  for (const auto& mode : listed) {
    auto answer =
        sim->Control("POST", "/_sim/faults", R"({"mode": ")" + mode + R"(", "endpoint": "verify"})");
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->status, 204) << mode << ": " << answer->body;
  }
  // The refusal of an unknown mode names every mode the simulator has.
  auto refused = sim->Control("POST", "/_sim/faults", R"({"mode": "no-such-mode"})");
  ASSERT_TRUE(refused) << refused.error().text();
  ASSERT_EQ(refused->status, 400) << refused->body;
  auto use = refused->body.find("use ");
  ASSERT_NE(use, std::string::npos) << refused->body;
  std::string list = refused->body.substr(use + 4, refused->body.find('"', use) - use - 4);
  std::set<std::string> known;
  for (auto word : util::Split(list, ' ')) {
    std::string w(util::TrimRight(word, ","));
    if (w != "or") known.insert(w);
  }
  EXPECT_EQ(std::set<std::string>(listed.begin(), listed.end()), known);
}

TEST(SimUsage, ARefusedCommandLineSaysWhereToReadMore) {
  auto r = testsupport::Run({TAMRIX_SIM_BIN, "--no-such-option"});
  EXPECT_EQ(r.exitCode, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_THAT(r.err, HasSubstr("unknown option --no-such-option"));
  EXPECT_THAT(r.err, HasSubstr("usage: tamrix-gateway-sim"));
  EXPECT_THAT(r.err, HasSubstr("Run tamrix-gateway-sim --help"));
}

}  // namespace
}  // namespace tamrix
