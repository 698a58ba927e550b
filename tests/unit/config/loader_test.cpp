/*
 * Tests the configuration loader against a fresh temporary home for each test: where the config
 * path resolves, what Load returns with and without a file, how TAMRIX_ variables layer over the
 * file, and how SetAndPersist, WriteStarter and View behave. Each test writes fixture files under
 * home_ or configPath(), may set variables through env_, and builds a Loader with NewLoader,
 * passing either an explicit path or "" for the default location. Failures are compared as a
 * single "CODE: message" string built by describe and failure. Write tests check the exact bytes
 * left on disk and, where it matters, that the loader's in-memory settings are unchanged after a
 * refusal. Permission tests skip under root.
 */
#include "config/loader.hpp"

#include <sys/resource.h>
#include <csignal>
#include <filesystem>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "config_test_env.hpp"

namespace tamrix::config {
namespace {

using namespace std::chrono_literals;
using testing::modeOf;
using testing::readFile;
using testing::runningAsRoot;
using testing::writeFile;

// The YAML body that WriteStarter emits after its comment header, with four-space indentation and
// prod's timeout spelled 1m0s. Tests compare file bytes against it exactly, so any change to the
// starter output must be mirrored here.
const std::string kStarterBody =
    "activeEnvironment: dev\n"
    "defaults:\n"
    "    output: auto\n"
    "    timeout: 30s\n"
    "    retries: 3\n"
    "    insecure: false\n"
    "    logFormat: text\n"
    "environments:\n"
    "    dev: {}\n"
    "    prod:\n"
    "        timeout: 1m0s\n"
    "    test: {}\n"
    "audit:\n"
    "    enabled: false\n";

// The complete file expected from WriteStarter, and from SetAndPersist when it seeds a missing
// file: the comment header, one blank line, then kStarterBody.
const std::string kStarterFile =
    "# Tamrix CLI configuration.\n"
    "#\n"
    "# - Base URLs are NOT in this file. The CLI knows the URL for each\n"
    "#   environment (dev/test/prod) from its compiled-in table. Operators\n"
    "#   pick one via --env or activeEnvironment below.\n"
    "# - Secrets (passwords, tokens) are NEVER stored here. They live in the\n"
    "#   OS secret store (or the file-fallback under your data directory) and\n"
    "#   are passed via --password-stdin / TAMRIX_PASSWORD / prompt.\n"
    "\n" +
    kStarterBody;

// The record's code and message, for comparing failures in one line.
std::string describe(const errs::error& e) {
  // AsError yields null when the error carries no record. Such errors get a "plain: " prefix, so
  // they can never match an expected "CONFIG_ERROR: ..." string by accident.
  const auto* rec = errs::AsError(e);
  return rec ? std::string(errs::CodeName(rec->Code)) + ": " + rec->Message : "plain: " + e.text();
}

// Turns any Result, including Result<void>, into one comparable string: "success" or the described
// error. A test that expects a failure but gets success therefore shows "success" in its diff.
template <typename T>
std::string failure(const errs::Result<T>& r) {
  return r ? std::string("success") : describe(r.error());
}

// Inherits the per-test temporary HOME and XDG_CONFIG_HOME, so every test starts with no file at
// configPath().
class LoaderTest : public testing::ConfigEnvTest {};

TEST_F(LoaderTest, ResolvedPathFollowsTheFlagThenTheUserConfigDir) {
  struct Case {
    const char* name;
    std::string explicitPath;
    // nullopt unsets the variable, while "" sets it to empty; the cases below show that these two
    // resolve the same way.
    std::optional<std::string> xdg;  // nullopt: unset
    std::optional<std::string> home;
    std::string want;  // path, or the failure
  };
  for (const auto& c : {
           // An explicit path comes back verbatim: no tilde expansion and no removal of "..".
           Case{"flagAsGiven", "~/odd/../c.yml", "/x", "/h", "~/odd/../c.yml"},
           Case{"xdg", "", "/x", "/h", "/x/tamrix/config.yaml"},
           Case{"homeWhenXdgUnset", "", std::nullopt, "/h", "/h/.config/tamrix/config.yaml"},
           Case{"homeWhenXdgEmpty", "", "", "/h", "/h/.config/tamrix/config.yaml"},
           Case{"relativeXdg", "", "rel/dir", "/h",
                "CONFIG_ERROR: cannot resolve OS user config dir: path in $XDG_CONFIG_HOME is relative"},
           Case{"nothing", "", std::nullopt, std::nullopt,
                "CONFIG_ERROR: cannot resolve OS user config dir: neither $XDG_CONFIG_HOME nor $HOME are "
                "defined"},
       }) {
    // Every case sets or unsets both variables, so nothing from the previous iteration carries
    // over.
    c.xdg ? env_.Set("XDG_CONFIG_HOME", *c.xdg) : env_.Unset("XDG_CONFIG_HOME");
    c.home ? env_.Set("HOME", *c.home) : env_.Unset("HOME");
    // ResolvedPath only computes the path; none of the resolved files need to exist.
    auto p = NewLoader(c.explicitPath).ResolvedPath();
    EXPECT_EQ(p ? *p : describe(p.error()), c.want) << c.name;
  }
}

// With nothing at the default path, Load succeeds with found false and the built-in schema.
// Environments and audit stay default-constructed.
TEST_F(LoaderTest, LoadWithoutFileGivesTheBuiltInDefaults) {
  Loader l = NewLoader("");
  auto r = l.Load();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_FALSE(r->found);
  Schema want;
  want.ActiveEnvironment = "dev";
  // The brace list fills the defaults record in declaration order: output, timeout, retries,
  // insecure, logFormat.
  want.Defaults = {"auto", 30s, 3, false, "text"};
  EXPECT_EQ(r->schema, want);
}

// Each fixture trips exactly one check, and the table pins the message of each check.
TEST_F(LoaderTest, LoadFailuresAndWhatCountsAsNoFile) {
  const std::string dirAtPath = home_ + "/a-directory";
  std::filesystem::create_directories(dirAtPath);
  const std::string broken = home_ + "/broken.yaml";
  writeFile(broken, "defaults:\n  output: [json\n");
  const std::string badRetries = home_ + "/retries.yaml";
  writeFile(badRetries, "defaults:\n    retries: abc\n");
  const std::string deep = home_ + "/deep.yaml";
  writeFile(deep, "a: " + std::string(100000, '['));
  const std::string scalar = home_ + "/scalar.yaml";
  writeFile(scalar, "just text\n");
  const std::string dottedKey = home_ + "/dotted.yaml";
  writeFile(dottedKey, "environments:\n  te.st: x\n");
  // A FIFO, a directory and /dev/zero are refused by file type rather than opened and read.
  const std::string fifo = home_ + "/fifo.yaml";  // opening it must not wait for a writer
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string huge = home_ + "/huge.yaml";
  // "a: " is 3 bytes plus 2^20-2 bytes of x, giving 1048577 bytes: one byte over 1 MiB, which is
  // the count the message reports.
  writeFile(huge, "a: " + std::string((std::size_t{1} << 20) - 2, 'x'));

  struct Case {
    std::string explicitPath;
    std::string want;  // "found", "not found" (success without a file) or the failure
  };
  for (const auto& c : {
           // An explicit path that does not exist is an error; only the default location falls
           // back to the built-in defaults.
           Case{home_ + "/missing.yaml", "CONFIG_ERROR: config file not found: " + home_ + "/missing.yaml"},
           Case{dirAtPath,
                "CONFIG_ERROR: read config file: " + dirAtPath + " is not a regular file but a directory"},
           Case{fifo, "CONFIG_ERROR: read config file: " + fifo + " is not a regular file but a FIFO"},
           Case{huge, "CONFIG_ERROR: read config file: " + huge + " is larger than 1 MiB (1048577 bytes)"},
           Case{"/dev/zero",
                "CONFIG_ERROR: read config file: /dev/zero is not a regular file but a character device"},
           Case{broken, "CONFIG_ERROR: read " + broken +
                            ": yaml-cpp: error at line 3, column 1: end of sequence flow not found"},
           Case{badRetries, "CONFIG_ERROR: file:" + badRetries +
                                ":2: defaults.retries: cannot parse \"abc\" as an integer"},
           // A key with a dot of its own cannot be looked up by its dotted name; still the file's.
           Case{dottedKey,
                "CONFIG_ERROR: file:" + dottedKey + ": environments.te.st: expected a mapping, got a text"},
           Case{deep, "CONFIG_ERROR: read " + deep + ": YAML nested deeper than 256 levels (line 1)"},
           Case{scalar,
                "CONFIG_ERROR: read " + scalar + ": the top level must be a mapping of keys to values"},
       }) {
    // Successful cases skip the category check. For failures, the expected text already required a
    // record, and every one of them must be in the config category.
    auto r = NewLoader(c.explicitPath).Load();
    EXPECT_EQ(failure(r), c.want);
    if (r) continue;
    const auto* rec = errs::AsError(r.error());
    EXPECT_EQ(rec->Cat, errs::CatConfig);
  }

  // At the default location, too, only a missing file means the built-in defaults: a directory
  // there is an error, not silently another environment.
  std::filesystem::create_directories(configPath());
  // A directory at the default path is reported with the same wording as an explicit directory.
  auto r = NewLoader("").Load();
  EXPECT_EQ(failure(r),
            "CONFIG_ERROR: read config file: " + configPath() + " is not a regular file but a directory");
}

// Mode 0 makes the file unreadable to a non-root user. Load reports the open failure under "read
// config file:".
TEST_F(LoaderTest, UnreadableFileAtTheDefaultPathIsAConfigError) {
  if (runningAsRoot()) GTEST_SKIP() << "root reads any file";
  writeFile(configPath(), "activeEnvironment: prod\n");
  ::chmod(configPath().c_str(), 0);
  auto r = NewLoader("").Load();
  EXPECT_EQ(failure(r), "CONFIG_ERROR: read config file: open " + configPath() + ": permission denied");

  // SetAndPersist words its read failures as "read <path>: ...", like its other read errors
  // further down, and the open error repeats the path.
  auto set = NewLoader("").SetAndPersist("defaults.output", "json");
  EXPECT_EQ(failure(set),
            "CONFIG_ERROR: read " + configPath() + ": open " + configPath() + ": permission denied");
}

// Expected results after one Load. prodTimeout 0ns stands for "no prod entry at all" (see the
// lookup below).
struct EnvLayerCase {
  const char* name;
  std::string file;
  std::vector<std::pair<std::string, std::string>> env;
  std::string activeEnvironment;
  int64_t retries;
  std::chrono::nanoseconds prodTimeout;
  bool auditEnabled;
};

// Each parameter gets its own fresh home and environment from ConfigEnvTest.
class LoadEnvLayers : public testing::ConfigEnvTest, public ::testing::WithParamInterface<EnvLayerCase> {};

TEST_P(LoadEnvLayers, VariablesOverrideTheFile) {
  const auto& c = GetParam();
  // An empty file text means no file is written, so the loader sees nothing at the default path.
  if (!c.file.empty()) writeFile(configPath(), c.file);
  for (const auto& [k, v] : c.env) env_.Set(k, v);
  auto r = NewLoader("").Load();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->schema.ActiveEnvironment, c.activeEnvironment);
  EXPECT_EQ(r->schema.Defaults.Retries, c.retries);
  auto prod = r->schema.Environments.find("prod");
  // A missing prod entry maps to 0ns, so cases without a file can assert its absence.
  EXPECT_EQ(prod == r->schema.Environments.end() ? 0ns : prod->second.Timeout, c.prodTimeout);
  EXPECT_EQ(r->schema.Audit.Enabled, c.auditEnabled);
}

// Sets the active environment to test, prod's timeout to 1m and audit to false. It has no defaults
// block, so retries stays at the built-in 3.
const std::string kTestFile =
    "activeEnvironment: test\nenvironments:\n    prod:\n        timeout: 1m\naudit:\n    enabled: false\n";

// Precedence shown here: TAMRIX_ACTIVEENVIRONMENT beats TAMRIX_ENV, which beats the file, and an
// empty variable counts as unset. Nested variables such as TAMRIX_ENVIRONMENTS_PROD_TIMEOUT take
// effect only when the file already holds that path, while defaults.retries always applies. Keys
// in the file match regardless of case.
INSTANTIATE_TEST_SUITE_P(
    Cases, LoadEnvLayers,
    ::testing::Values(
        EnvLayerCase{"fileOnly", kTestFile, {}, "test", 3, 1min, false},
        EnvLayerCase{"envBindingOverFile", kTestFile, {{"TAMRIX_ENV", "prod"}}, "prod", 3, 1min, false},
        EnvLayerCase{"automaticOverBinding",
                     kTestFile,
                     {{"TAMRIX_ENV", "prod"}, {"TAMRIX_ACTIVEENVIRONMENT", "dev"}},
                     "dev",
                     3,
                     1min,
                     false},
        EnvLayerCase{"emptyVariableIgnored", kTestFile, {{"TAMRIX_ENV", ""}}, "test", 3, 1min, false},
        EnvLayerCase{"retriesWithoutFile", "", {{"TAMRIX_DEFAULTS_RETRIES", "7"}}, "dev", 7, 0ns, false},
        EnvLayerCase{"retriesOverFile",
                     "defaults:\n    retries: 2\n",
                     {{"TAMRIX_DEFAULTS_RETRIES", "7"}},
                     "dev",
                     7,
                     0ns,
                     false},
        EnvLayerCase{"keysOnlyKnownFromTheFile",
                     kTestFile,
                     {{"TAMRIX_ENVIRONMENTS_PROD_TIMEOUT", "45s"}, {"TAMRIX_AUDIT_ENABLED", "true"}},
                     "test",
                     3,
                     45s,
                     true},
        EnvLayerCase{"keysUnknownWithoutTheFile",
                     "",
                     {{"TAMRIX_ENVIRONMENTS_PROD_TIMEOUT", "45s"}, {"TAMRIX_AUDIT_ENABLED", "true"}},
                     "dev",
                     3,
                     0ns,
                     false},
        EnvLayerCase{"mixedCaseKeysInTheFile",
                     "ACTIVEENVIRONMENT: prod\nDefaults:\n    RETRIES: 4\n",
                     {},
                     "prod",
                     4,
                     0ns,
                     false}),
    [](const auto& p) { return std::string(p.param.name); });

// The variable is at fault, not the file: the error names it, and the advice is to correct it.
TEST_F(LoaderTest, VariableThatCannotBeConvertedFailsTheLoadNamingTheVariable) {
  // The starter file loads cleanly, so the only possible fault is the variable.
  writeFile(configPath(), kStarterFile);
  env_.Set("TAMRIX_DEFAULTS_RETRIES", "abc");
  auto r = NewLoader("").Load();
  EXPECT_EQ(
      failure(r),
      "CONFIG_ERROR: env:TAMRIX_DEFAULTS_RETRIES: defaults.retries: cannot parse \"abc\" as an integer");
  // The hint steers the user to the variable and explicitly clears the file.
  EXPECT_EQ(errs::AsError(r.error())->Hint,
            "correct TAMRIX_DEFAULTS_RETRIES or unset it; the configuration file is not at fault");
}

// On a fresh home WriteStarter returns the path it wrote, creating the file with mode 0600 and its
// directory with mode 0700.
TEST_F(LoaderTest, WriteStarterWritesTheExactFileAndRefusesToOverwrite) {
  Loader l = NewLoader("");
  auto path = l.WriteStarter(false);
  ASSERT_TRUE(path) << failure(path);
  EXPECT_EQ(*path, configPath());
  EXPECT_EQ(readFile(configPath()), kStarterFile);
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(modeOf(xdg_ + "/tamrix"), 0700u);

  auto loaded = l.Load();
  ASSERT_TRUE(loaded) << failure(loaded);
  EXPECT_TRUE(loaded->found);
  // Empty environment blocks hold no setting, so they do not come back.
  Schema want = StarterConfig();
  want.Environments.erase("dev");
  want.Environments.erase("test");
  EXPECT_EQ(loaded->schema, want);

  writeFile(configPath(), "activeEnvironment: prod\n");
  ::chmod(configPath().c_str(), 0640);
  // Without force, an existing file is refused and its bytes are left exactly as they were.
  EXPECT_EQ(failure(l.WriteStarter(false)),
            "CONFIG_ERROR: config file already exists at " + configPath() + "; use --force to overwrite");
  EXPECT_EQ(readFile(configPath()), "activeEnvironment: prod\n");

  ASSERT_TRUE(l.WriteStarter(true));
  EXPECT_EQ(readFile(configPath()), kStarterFile);
  EXPECT_EQ(modeOf(configPath()), 0640u);
}

TEST_F(LoaderTest, WriteStarterReportsADirectoryItCannotCreate) {
  writeFile(home_ + "/file", "x");
  // A regular file sits where a parent directory must be. The error names the directory wanted and
  // the mkdir of the component that failed.
  auto r = NewLoader(home_ + "/file/sub/config.yaml").WriteStarter(false);
  EXPECT_EQ(failure(r), "CONFIG_ERROR: create config dir " + home_ + "/file/sub: mkdir " + home_ +
                            "/file: not a directory");
}

TEST_F(LoaderTest, SetAndPersistRefusalsLeaveTheFileAndTheSettingsUntouched) {
  writeFile(configPath(), kStarterFile);
  // Both base URL spellings share one message, so the key check ignores case and position in the
  // path.
  const std::string baseURL =
      "CONFIG_ERROR: baseUrl is not configurable; URLs are baked in per environment. Use --base-url for "
      "one-off "
      "overrides.";
  struct Case {
    std::string key;
    std::string want;
  };
  for (const auto& c :
       {Case{"defaults.apiKey",
             "CONFIG_ERROR: refusing to write secret-like key \"defaults.apiKey\" to config; pass at runtime "
             "instead"},
        Case{"auth.Token",
             "CONFIG_ERROR: refusing to write secret-like key \"auth.Token\" to config; pass at runtime "
             "instead"},
        Case{
            "SECRETS",
            "CONFIG_ERROR: refusing to write secret-like key \"SECRETS\" to config; pass at runtime instead"},
        Case{"auth.password",
             "CONFIG_ERROR: refusing to write secret-like key \"auth.password\" to config; pass at runtime "
             "instead"},
        Case{"tokenBaseUrl",
             "CONFIG_ERROR: refusing to write secret-like key \"tokenBaseUrl\" to config; pass at runtime "
             "instead"},
        Case{"environments.dev.baseUrl", baseURL}, Case{"BASEURL", baseURL},
        Case{"defaults..output",
             "CONFIG_ERROR: invalid key \"defaults..output\": empty part in the dotted path"},
        Case{"defaults.", "CONFIG_ERROR: invalid key \"defaults.\": empty part in the dotted path"},
        // Values the next Load could not decode would lock every command out.
        Case{"Defaults.Retries",
             "CONFIG_ERROR: defaults.retries: cannot parse \"x\" as an integer; the config file was not "
             "changed"},
        Case{"defaults.retries.deeper",
             "CONFIG_ERROR: defaults.retries: expected an integer, got a mapping; the config file was not "
             "changed"},
        Case{"environments.prod",
             "CONFIG_ERROR: environments.prod: expected a mapping, got a text; the config file was not "
             "changed"}}) {
    // A fresh loader per case. The value read before and after the call shows that a refusal also
    // leaves the in-memory settings unchanged.
    Loader l = NewLoader("");
    auto before = l.SettingsReader().Get(c.key);
    EXPECT_EQ(failure(l.SetAndPersist(c.key, "x")), c.want);
    EXPECT_EQ(l.SettingsReader().Get(c.key), before) << c.key;
  }
  // After every refusal in the table, the file still holds the starter bytes.
  EXPECT_EQ(readFile(configPath()), kStarterFile);
}

// With no file yet, SetAndPersist writes the full starter file and changes only the one setting.
TEST_F(LoaderTest, SetAndPersistSeedsAMissingFileWithTheStarterFile) {
  Loader l = NewLoader("");
  ASSERT_TRUE(l.SetAndPersist("defaults.output", "json"));
  std::string want = kStarterFile;
  // 12 is the length of "output: auto", so only that value is swapped in the expected text.
  want.replace(want.find("output: auto"), 12, "output: json");
  EXPECT_EQ(readFile(configPath()), want);
  EXPECT_EQ(modeOf(configPath()), 0600u);
  EXPECT_EQ(modeOf(xdg_ + "/tamrix"), 0700u);
  // The setting is also visible at once through this loader, looked up with a differently cased
  // key.
  EXPECT_EQ(l.SettingsReader().Get("Defaults.Output"), Value("json"));

  auto r = NewLoader("").Load();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_EQ(r->schema.Defaults.Output, "json");
  // The prod timeout from the starter file survives the seeding.
  EXPECT_EQ(r->schema.Environments.at("prod").Timeout, 1min);
}

// Every other byte of the file stays; booleans and numbers are written as such, texts that would
// read as something else quoted.
TEST_F(LoaderTest, SetAndPersistKeepsTheFileAndWritesValuesInTheirType) {
  // The fixture's odd casing ("Defaults", "Retries"), quoted '2', trailing comment, blank line and
  // flow map "prod: {}" all have to survive the edits.
  const std::string file =
      "# mine\n"
      "Defaults:\n"
      "  Retries: '2'  # flaky VPN\n"
      "\n"
      "environments:\n"
      "  prod: {}\n";
  writeFile(configPath(), file);
  Loader l = NewLoader("");
  // "T" is accepted as a boolean and written back as true.
  ASSERT_TRUE(l.SetAndPersist("audit.enabled", "T"));
  ASSERT_TRUE(l.SetAndPersist("defaults.retries", "5"));
  ASSERT_TRUE(l.SetAndPersist("environments.prod.timeout", "45s"));
  // A text that reads as a boolean is quoted ("true"). Mixed-case keys are written in the schema's
  // own spelling inside prod's flow map.
  ASSERT_TRUE(l.SetAndPersist("ENVIRONMENTS.PROD.AUTH.USERNAME", "true"));
  ASSERT_TRUE(l.SetAndPersist("environments.prod.documents.maxFileSize", "1048576"));
  // The new key is appended to the existing Defaults block as logFormat, at the block's two-space
  // indentation.
  ASSERT_TRUE(l.SetAndPersist("defaults.logformat", "json"));
  EXPECT_EQ(readFile(configPath()),
            "# mine\n"
            "Defaults:\n"
            "  Retries: 5  # flaky VPN\n"
            "  logFormat: json\n"
            "\n"
            "environments:\n"
            "  prod: {timeout: 45s, auth: {username: \"true\"}, documents: {maxFileSize: 1048576}}\n"
            "audit:\n"
            "  enabled: true\n");
  auto r = NewLoader("").Load();
  ASSERT_TRUE(r) << failure(r);
  EXPECT_TRUE(r->schema.Audit.Enabled);
  EXPECT_EQ(r->schema.Defaults.Retries, 5);
  EXPECT_EQ(r->schema.Environments.at("prod").Timeout, 45s);
  EXPECT_EQ(r->schema.Environments.at("prod").Auth.Username, "true");
  // The schema keeps maxFileSize as text, although it was written unquoted as a number.
  EXPECT_EQ(r->schema.Environments.at("prod").Documents.MaxFileSize, "1048576");
}

// A shell's temporary gateway override or log format is no setting of the file: only the file's
// own values and the new one are written.
TEST_F(LoaderTest, SetAndPersistWritesTheFileValuesNotTheEnvironment) {
  // A file holding only activeEnvironment shows exactly what the write adds: a new defaults block
  // at four-space indentation.
  writeFile(configPath(), "activeEnvironment: test\n");
  env_.Set("TAMRIX_BASE_URL", "http://127.0.0.1:9");
  env_.Set("TAMRIX_DEFAULTS_LOGFORMAT", "json");
  Loader l = NewLoader("");
  ASSERT_TRUE(l.SetAndPersist("defaults.output", "plain"));
  EXPECT_EQ(readFile(configPath()),
            "activeEnvironment: test\n"
            "defaults:\n"
            "    output: plain\n");
  // The invocation itself still sees the environment's values.
  EXPECT_EQ(config::FormatValue(*l.SettingsReader().Get("defaults.logFormat")), "json");
}

// SetAndPersist reads the file before changing it, so a directory or unparsable YAML at the path
// fails as "read <path>: ...".
TEST_F(LoaderTest, SetAndPersistFailsOnWhatItCannotRead) {
  writeFile(home_ + "/broken.yaml", "a: [\n");
  std::filesystem::create_directories(home_ + "/dir.yaml");
  struct Case {
    std::string path;
    std::string want;
  };
  for (const auto& c :
       {Case{home_ + "/dir.yaml", "CONFIG_ERROR: read " + home_ + "/dir.yaml: " + home_ +
                                      "/dir.yaml is not a regular file but a directory"},
        Case{home_ + "/broken.yaml",
             "CONFIG_ERROR: read " + home_ +
                 "/broken.yaml: yaml-cpp: error at line 2, column 1: end of sequence flow not found"}}) {
    EXPECT_EQ(failure(NewLoader(c.path).SetAndPersist("defaults.output", "json")), c.want);
  }
  // The broken file is left exactly as it was.
  EXPECT_EQ(readFile(home_ + "/broken.yaml"), "a: [\n");
}

// A link planted at the configuration path (to the token cache, say) is never written through.
TEST_F(LoaderTest, WritesRefuseASymbolicLink) {
  // The link's target is itself a valid config, so only the link check can be what refuses the
  // write.
  const std::string target = home_ + "/cache/tokens.json";
  writeFile(target, kStarterFile);
  std::filesystem::create_directories(xdg_ + "/tamrix");
  std::filesystem::create_symlink(target, configPath());
  const std::string want = "CONFIG_ERROR: " + configPath() + " is a symbolic link to \"" + target +
                           "\"; tamrix does not write through links; the config file was not changed";

  Loader l = NewLoader("");
  auto set = l.SetAndPersist("defaults.output", "json");
  EXPECT_EQ(failure(set), want);
  EXPECT_EQ(errs::AsError(set.error())->Hint, "to change the file it points to, name it with --config \"" +
                                                  target + "\"; or replace the link with a regular file");
  // Even forced initialisation refuses the link with the same message, and both the link and its
  // target stay as they were.
  EXPECT_EQ(failure(l.WriteStarter(true)), want);
  EXPECT_TRUE(std::filesystem::is_symlink(configPath()));
  EXPECT_EQ(readFile(target), kStarterFile);
}

// A file whose top-level keys are no configuration keys is some other file: neither set nor init
// --force writes over it.
TEST_F(LoaderTest, WritesRefuseAFileThatIsNoConfiguration) {
  // JSON parses as a YAML mapping. "defaults" is a configuration key, but "version" and "tokens"
  // are not.
  const std::string tokens = home_ + "/tokens.json";
  const std::string content =
      R"({"version": 1, "tokens": {"dev/ci": {"access_token": "x"}}, "defaults": {}})";
  writeFile(tokens, content);
  // The unknown keys are listed sorted ("tokens" before "version"), not in the order the file has
  // them.
  const std::string want = "CONFIG_ERROR: " + tokens +
                           " does not look like a tamrix configuration file: its top-level keys \"tokens\", "
                           "\"version\" are not configuration keys; the config file was not changed";
  Loader l = NewLoader(tokens);
  EXPECT_EQ(failure(l.SetAndPersist("defaults.output", "json")), want);
  EXPECT_EQ(failure(l.WriteStarter(true)), want);
  EXPECT_EQ(readFile(tokens), content);
}

// Temporary files of a writer killed before its rename are removed by the next writer, under the lock.
TEST_F(LoaderTest, WritesRemoveStaleTemporaryFiles) {
  writeFile(configPath(), kStarterFile);
  // The stale name is the config file's own temporary pattern. The other file uses a different
  // base name and must survive, so cleanup touches only this file's temporaries.
  const std::string stale = xdg_ + "/tamrix/.config.yaml.tmp-0123456789abcdef";
  const std::string other = xdg_ + "/tamrix/.other.yaml.tmp-0123456789abcdef";
  writeFile(stale, "half a file");
  writeFile(other, "not ours");
  ASSERT_TRUE(NewLoader("").SetAndPersist("defaults.output", "json"));
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(other));
  // WriteStarter removes stale temporaries in the same way.
  writeFile(stale, "half a file");
  ASSERT_TRUE(NewLoader("").WriteStarter(true));
  EXPECT_FALSE(std::filesystem::exists(stale));
}

// A change the next Load would refuse never reaches the file: a value with control characters, or
// a file grown past the size limit.
TEST_F(LoaderTest, SetAndPersistRefusesWhatWouldNotLoad) {
  // The dev username of 600 KiB is already in the file. Copying it into test as well pushes the
  // total past 1 MiB.
  const std::string big(600 * 1024, 'u');
  const std::string before = "environments:\n  dev: {auth: {username: " + big + "}}\n  test: {}\n";
  writeFile(configPath(), before);
  Loader l = NewLoader("");
  struct Case {
    std::string key;
    std::string value;
    std::string want;
  };
  for (const auto& c : {
           Case{"environments.test.auth.username", big,
                "CONFIG_ERROR: " + configPath() + " would grow to " +
                    std::to_string(before.size() + big.size() +
                                   std::string_view("auth: {username: }").size()) +
                    " bytes, past the limit of 1 MiB; the config file was not changed"},
           Case{
               "environments.test.auth.username", "ci\x1b[2Jadmin",
               "CONFIG_ERROR: invalid value \"ci\\x1b[2Jadmin\" for environments.test.auth.username: control "
               "characters and invalid UTF-8 are not allowed in settings; the config file was not changed"},
           Case{"audit.path", "/tmp/a\nb",
                "CONFIG_ERROR: invalid value \"/tmp/a\\nb\" for audit.path: control characters and invalid "
                "UTF-8 are not allowed in settings; the config file was not changed"},
       }) {
    EXPECT_EQ(failure(l.SetAndPersist(c.key, c.value)), c.want) << c.key;
  }
  // None of the refused changes touched the file, and it still loads.
  EXPECT_EQ(readFile(configPath()), before);
  EXPECT_TRUE(NewLoader("").Load());
}

// Makes every write larger than a few bytes fail, even for root.
class FileSizeLimit {
 public:
  // Saves RLIMIT_FSIZE and ignores SIGXFSZ, so a write over the limit fails with "file too large"
  // instead of killing the test. Only the soft limit drops to 16 bytes; the destructor restores
  // both the limit and the handler.
  FileSizeLimit() {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
    rlimit tiny = saved_;
    tiny.rlim_cur = 16;
    ::setrlimit(RLIMIT_FSIZE, &tiny);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    std::signal(SIGXFSZ, oldHandler_);
  }

 private:
  rlimit saved_{};
  void (*oldHandler_)(int) = nullptr;
};

// The starter file is far larger than 16 bytes, so both writes fail while the limit is in force.
TEST_F(LoaderTest, FailedWriteLeavesTheFileAndTheSettingsAsTheyWere) {
  writeFile(configPath(), kStarterFile);
  Loader l = NewLoader("");
  errs::Result<void> set;
  errs::Result<std::string> starter;
  {
    FileSizeLimit limit;
    set = l.SetAndPersist("defaults.output", "json");
    starter = l.WriteStarter(true);
  }
  EXPECT_EQ(failure(set),
            "CONFIG_ERROR: write " + configPath() + ": write " + configPath() + ": file too large");
  EXPECT_EQ(failure(starter),
            "CONFIG_ERROR: write " + configPath() + ": write " + configPath() + ": file too large");
  EXPECT_EQ(readFile(configPath()), kStarterFile);
  // The failed write did not change the loader's settings either.
  EXPECT_EQ(l.SettingsReader().Get("defaults.output"), Value("auto"));
  // No temporary file is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(xdg_ + "/tamrix")) ++entries;
  // Only config.yaml and the lock file remain, so the temporary file was removed after the failed
  // write.
  EXPECT_EQ(entries, 2u) << "config.yaml and its lock file only";
}

TEST_F(LoaderTest, UnwritableDirectoryLeavesTheFileIntact) {
  if (runningAsRoot()) GTEST_SKIP() << "root writes anywhere";
  writeFile(configPath(), kStarterFile);
  // This first successful write creates the lock file, so the later failure comes from writing
  // into the now read-only directory rather than from creating the lock.
  ASSERT_TRUE(NewLoader("").SetAndPersist("defaults.output", "plain"));  // creates the lock file
  std::string before = readFile(configPath());
  ::chmod((xdg_ + "/tamrix").c_str(), 0500);
  auto r = NewLoader("").SetAndPersist("defaults.output", "json");
  // Only the prefix is checked, because the step that fails inside the read-only directory may
  // vary.
  EXPECT_TRUE(failure(r).starts_with("CONFIG_ERROR: write " + configPath() + ": ")) << failure(r);
  EXPECT_EQ(readFile(configPath()), before);
}

// The file mixes plain settings, secret-like keys and a list that merely contains the word
// password.
TEST_F(LoaderTest, ViewShowsMergedSettingsWithSecretsMasked) {
  writeFile(configPath(),
            "activeEnvironment: dev\n"
            "defaults:\n    output: auto\n"
            "environments:\n"
            "    dev:\n"
            "        auth:\n            username: ada\n            password: hunter2\n"
            "        apiKey: k-123\n"
            "        tokens: [a, b]\n"
            "        notes: [password]\n");
  env_.Set("TAMRIX_DEFAULTS_OUTPUT", "json");
  Loader l = NewLoader("");
  auto v = l.View();
  ASSERT_TRUE(v) << failure(v);
  // View shows the merged result: lowercased keys, filled-in defaults, and the environment's
  // output json. Secret-like keys are masked as "***" even when the value is a list (tokens),
  // while notes is left alone because only keys are matched.
  EXPECT_EQ(*v,
            "activeenvironment: dev\n"
            "defaults:\n"
            "    insecure: false\n"
            "    logformat: text\n"
            "    output: json\n"
            "    retries: 3\n"
            "    timeout: 30s\n"
            "environments:\n"
            "    dev:\n"
            "        apikey: \"***\"\n"
            "        auth:\n"
            "            password: \"***\"\n"
            "            username: ada\n"
            "        notes:\n"
            "            - password\n"
            "        tokens: \"***\"\n");
  EXPECT_EQ(v->find("hunter2"), std::string::npos);

  // The same loader re-reads the file for View, so a file broken afterwards makes View fail.
  writeFile(configPath(), "a: [\n");
  EXPECT_TRUE(failure(l.View()).starts_with("CONFIG_ERROR: read " + configPath() + ": "));
}

// Get matches keys regardless of case and looks through the layers. Without a file, prod has no
// timeout.
TEST_F(LoaderTest, GetLooksUpAnyKeyThroughTheLayers) {
  Loader l = NewLoader("");
  ASSERT_TRUE(l.Load());
  const auto& reader = l.SettingsReader();
  EXPECT_EQ(reader.Get("DEFAULTS.RETRIES"), Value(3));
  EXPECT_FALSE(reader.Get("environments.prod.timeout"));
  ASSERT_TRUE(reader.Get("defaults"));
  // An intermediate key returns the whole mapping, formatted with lowercase keys in sorted order.
  EXPECT_EQ(FormatValue(*reader.Get("defaults")),
            "map[insecure:false logformat:text output:auto retries:3 timeout:30s]");
}

}  // namespace
}  // namespace tamrix::config
