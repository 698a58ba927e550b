/*
 * Tests EditYAMLValue, which takes a file's text, a dotted key path and a new scalar, and returns
 * the text with only that one setting changed. Each expected output is the input with one
 * substring replaced or text appended, so any other change to comments, blank lines, quoting or
 * key spelling fails the comparison. Path parts match file keys whatever their case. New keys
 * follow their parent's existing style, block or flow, and new parents go at the end of the file.
 * Edits whose value is shared through an alias are refused with an error.
 */
#include "config/yaml_edit.hpp"

#include <string>

#include <gtest/gtest.h>

namespace tamrix::config {
namespace {

// A file as a user keeps it: notes, keys spelled their own way, blank lines, flow mappings,
// quoted values and a trailing comment after a value.
const std::string kUserFile =
    "# my tamrix settings\n"
    "ActiveEnvironment: 'dev'   # switched back after the release\n"
    "\n"
    "Defaults:\n"
    "  # slow VPN at home\n"
    "  timeout: \"45s\"\n"
    "  Output: table\n"
    "\n"
    "environments:\n"
    "  dev: {}\n"
    "  test: { retries: 2 }\n"
    "  prod:\n"
    "    timeout: 1m0s   # the gateway is slow\n"
    "\n"
    "# audit goes below\n";

// One edit: the test name, the input text, the dotted key path, the new value and the whole
// expected output.
struct EditCase {
  const char* name;
  std::string text;
  std::string key;
  std::string scalar;
  std::string want;
};

class EditYAMLValueTest : public ::testing::TestWithParam<EditCase> {};

TEST_P(EditYAMLValueTest, ChangesOnlyTheOneValue) {
  const auto& c = GetParam();
  // The new value is written unquoted in every case here, replacing any quotes or tag the old
  // value had while keeping the comment after it.
  auto out = EditYAMLValue(c.text, c.key, c.scalar);
  ASSERT_TRUE(out) << out.error().text();
  EXPECT_EQ(*out, c.want);
}

// Replaces only the first occurrence of from; each use relies on that substring being present,
// since a find that returns npos would make replace throw out_of_range.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
  text.replace(text.find(from), from.size(), to);
  return text;
}

// A new key under a block parent takes its siblings' two-blank indentation and goes after the
// parent's last line, even one ending in a comment. A key spelled twice in different case edits
// the later one. A block scalar's indicator and lines are replaced by one plain value. An empty
// parent with a trailing comment gets a two-blank child. An explicit null parent, or a parent
// added to a comment-only file, gets a four-blank one. Added lines end in CRLF when the file's
// lines do, and a file lacking a final line break gets one before the addition.
INSTANTIATE_TEST_SUITE_P(
    Cases, EditYAMLValueTest,
    ::testing::Values(
        EditCase{"ExistingNestedKeyInOtherSpelling", kUserFile, "defaults.output", "yaml",
                 replaced(kUserFile, "Output: table", "Output: yaml")},
        EditCase{"QuotedValueKeepsTheCommentAfterIt", kUserFile, "activeEnvironment", "prod",
                 replaced(kUserFile, "'dev'   # switched", "prod   # switched")},
        EditCase{"ValueBeforeACommentInADeeperBlock", kUserFile, "environments.prod.timeout", "2m",
                 replaced(kUserFile, "1m0s   # the", "2m   # the")},
        EditCase{"NewKeyUnderAnExistingBlockParent", kUserFile, "defaults.retries", "5",
                 replaced(kUserFile, "  Output: table\n", "  Output: table\n  retries: 5\n")},
        EditCase{"NewKeyUnderAnEmptyFlowMapping", kUserFile, "environments.dev.insecure", "true",
                 replaced(kUserFile, "dev: {}", "dev: {insecure: true}")},
        EditCase{"NewKeyUnderAFlowMapping", kUserFile, "environments.test.output", "json",
                 replaced(kUserFile, "{ retries: 2 }", "{ retries: 2, output: json }")},
        EditCase{"ExistingKeyInAFlowMapping", kUserFile, "environments.test.retries", "7",
                 replaced(kUserFile, "{ retries: 2 }", "{ retries: 7 }")},
        EditCase{"NewNestedKeysUnderAFlowMapping", kUserFile, "environments.dev.auth.username", "ci-admin",
                 replaced(kUserFile, "dev: {}", "dev: {auth: {username: ci-admin}}")},
        EditCase{"NewKeyUnderANewParentGoesAtTheEnd", kUserFile, "audit.enabled", "true",
                 kUserFile + "audit:\n  enabled: true\n"},
        EditCase{"NewBlockUnderAnExistingEnvironment", kUserFile, "environments.prod.documents.maxFileSize",
                 "10MiB", replaced(kUserFile, "slow\n", "slow\n    documents:\n      maxFileSize: 10MiB\n")},
        EditCase{"TheLastOfKeysSpelledAlikeCounts", "defaults:\n  output: json\nDEFAULTS:\n  output: table\n",
                 "defaults.output", "yaml", "defaults:\n  output: json\nDEFAULTS:\n  output: yaml\n"},
        EditCase{"AKeyWithNoValueGetsOne", "defaults:\n  retries:\n  output: json\n", "defaults.retries", "4",
                 "defaults:\n  retries: 4\n  output: json\n"},
        EditCase{"AnEmptyParentGetsABlock", "defaults: # later\naudit:\n  enabled: false\n",
                 "defaults.retries", "4", "defaults: # later\n  retries: 4\naudit:\n  enabled: false\n"},
        EditCase{"AnExplicitNullParentGetsABlock", "defaults: ~\n", "defaults.retries", "4",
                 "defaults:\n    retries: 4\n"},
        EditCase{"ABlockScalarIsReplacedWhole", "audit:\n  path: |\n    /tmp/a\n  enabled: true\n",
                 "audit.path", "/tmp/b", "audit:\n  path: /tmp/b\n  enabled: true\n"},
        EditCase{"AFileWithoutFinalNewline", "defaults:\n  output: json", "audit.enabled", "true",
                 "defaults:\n  output: json\naudit:\n  enabled: true\n"},
        EditCase{"ACommentOnlyFile", "# nothing yet\n", "defaults.output", "json",
                 "# nothing yet\ndefaults:\n    output: json\n"},
        EditCase{"AnEmptyFile", "", "activeEnvironment", "prod", "activeEnvironment: prod\n"},
        EditCase{"AWholeFlowDocument", "{defaults: {output: json}}", "defaults.retries", "2",
                 "{defaults: {output: json, retries: 2}}"},
        EditCase{"ATaggedValue", "defaults:\n  retries: !!str 5 # five\n", "defaults.retries", "6",
                 "defaults:\n  retries: 6 # five\n"},
        EditCase{"CRLFLines", "defaults:\r\n  output: json\r\n", "defaults.output", "yaml",
                 "defaults:\r\n  output: yaml\r\n"},
        // Lines a change adds end as the file's lines do.
        EditCase{"CRLFNewKeyUnderABlock", "defaults:\r\n  output: json\r\naudit:\r\n  enabled: false\r\n",
                 "defaults.retries", "4",
                 "defaults:\r\n  output: json\r\n  retries: 4\r\naudit:\r\n  enabled: false\r\n"},
        EditCase{"CRLFNewParentAtTheEnd", "defaults:\r\n  output: json\r\n", "environments.test.retries", "5",
                 "defaults:\r\n  output: json\r\nenvironments:\r\n  test:\r\n    retries: 5\r\n"},
        EditCase{"CRLFWithoutFinalLineBreak", "defaults:\r\n  output: json", "audit.enabled", "true",
                 "defaults:\r\n  output: json\r\naudit:\r\n  enabled: true\r\n"},
        EditCase{"CRLFNullParentGetsABlock", "defaults: ~\r\naudit: {}\r\n", "defaults.retries", "4",
                 "defaults:\r\n    retries: 4\r\naudit: {}\r\n"}),
    [](const auto& p) { return std::string(p.param.name); });

// An edit that would change more than the one setting is refused, never written.
TEST(EditYAMLValue, RefusesAValueSharedThroughAnAlias) {
  // The alias *fmt shares the value anchored at defaults.output; writing yaml there would either
  // change both settings or break the alias, so the edit is refused.
  const std::string text = "defaults:\n  output: &fmt json\nenvironments:\n  dev:\n    output: *fmt\n";
  auto out = EditYAMLValue(text, "environments.dev.output", "yaml");
  ASSERT_FALSE(out);
  EXPECT_EQ(
      out.error().text(),
      "cannot change \"environments.dev.output\" in place: its value is an alias of another one; edit the "
      "file by hand");
  // The alias can also stand for the parent: adding retries under dev would have to go inside the
  // anchored mapping, so this is refused too.
  auto parent =
      EditYAMLValue("base: &b {output: json}\nenvironments:\n  dev: *b\n", "environments.dev.retries", "2");
  ASSERT_FALSE(parent);
}

}  // namespace
}  // namespace tamrix::config
