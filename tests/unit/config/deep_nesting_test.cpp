// Deeply nested configuration files get a clear error instead of a stack overflow, even on a
// thread with a quarter of a MiB of stack; nesting within the limit still loads there.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "config/loader.hpp"
#include "config/yaml_util.hpp"
#include "config_test_env.hpp"
#include "support/small_stack.hpp"

namespace tamrix::config {
namespace {

using testsupport::Nested;
using testsupport::RunOnSmallStack;

constexpr int kDeep = 100000;

// Documents far deeper than the limit, in every way YAML can nest.
struct DeepCase {
  std::string name;
  std::string text;
  std::string wantError;
};

std::vector<DeepCase> deepCases() {
  std::string blockMaps;  // "a:\n  a:\n    a: ..." 2,000 levels (indentation grows quadratically)
  for (int i = 0; i < 2000; ++i) blockMaps += std::string(static_cast<size_t>(2 * i), ' ') + "a:\n";
  return {
      {"open brackets", std::string(kDeep, '['), "YAML nested deeper than 256 levels (line 1)"},
      {"closed brackets", Nested("[", "", "]", kDeep), "YAML nested deeper than 256 levels (line 1)"},
      {"open braces", std::string(kDeep, '{'), "YAML nested deeper than 256 levels (line 1)"},
      {"JSON objects", Nested(R"({"a":)", "1", "}", kDeep), "YAML nested deeper than 256 levels (line 1)"},
      {"compact block list", Nested("- ", "x\n", "", kDeep), "YAML nested deeper than 256 levels (line 1)"},
      {"compact block map", Nested("a: ", "x\n", "", kDeep), "YAML nested deeper than 256 levels (line 1)"},
      {"indented block maps", blockMaps, "YAML nested deeper than 256 levels (line 256)"},
  };
}

TEST(DeepNesting, LoadYAMLRefusesOnASmallStack) {
  for (const auto& c : deepCases()) {
    errs::Result<YAML::Node> got;
    RunOnSmallStack([&] { got = LoadYAML(c.text); });
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().text(), c.wantError) << c.name;
  }
}

TEST(DeepNesting, DeepestAcceptedDocumentLoadsOnASmallStack) {
  // The nesting estimate is conservative: find the deepest document of each form it lets through,
  // then parse it and walk it as every reader of the file does, on the small stack.
  const std::function<std::string(int)> forms[] = {
      [](int d) { return Nested("[", "1", "]", d); },
      [](int d) { return Nested("{a: ", "1", "}", d); },
      [](int d) { return Nested("- ", "1\n", "", d); },
  };
  for (const auto& form : forms) {
    int depth = kMaxYAMLDepth;
    while (depth > 0 && !CheckYAMLNesting(form(depth))) --depth;
    ASSERT_GT(depth, kMaxYAMLDepth / 2) << form(1);
    const std::string text = form(depth);
    std::string failure;
    bool walked = false;
    RunOnSmallStack([&] {
      auto node = LoadYAML(text);
      if (!node) return void(failure = node.error().text());
      auto value = FromYAML(*node);
      if (!value) return void(failure = value.error().text());
      walked = value->has_value();
    });
    EXPECT_EQ(failure, "") << form(1) << " at depth " << depth;
    EXPECT_TRUE(walked) << form(1) << " at depth " << depth;
  }
}

class DeepConfigFile : public testing::ConfigEnvTest {};

TEST_F(DeepConfigFile, LoadFailsWithReadErrorNamingTheFile) {
  for (const auto& c : deepCases()) {
    // A configuration file over 1 MiB is refused unread (the loader's own test shows that).
    if (c.text.size() >= (std::size_t{1} << 20)) continue;
    const std::string path = home_ + "/deep.yaml";
    testing::writeFile(path, "defaults:\n  output: " + c.text);
    errs::Result<LoadResult> got;
    RunOnSmallStack([&] { got = NewLoader(path).Load(); });
    ASSERT_FALSE(got) << c.name;
    const errs::Error* rec = got.error().record();
    ASSERT_NE(rec, nullptr) << c.name;
    EXPECT_EQ(rec->Cat, errs::CatConfig) << c.name;
    EXPECT_TRUE(rec->Message.starts_with("read " + path + ": YAML nested deeper than 256 levels"))
        << rec->Message;
  }
}

}  // namespace
}  // namespace tamrix::config
