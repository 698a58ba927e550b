// The token store on top of a working secret store, with an in-memory keyring standing in for the
// Secret Service: items, the index file beside tokens.json, and the mapping of every failure.
#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "secret/store.hpp"
#include "unit/secret/secret_fixture.hpp"

namespace tamrix::secret {
namespace {

using testing::ErrorOf;
using testing::Exists;
using testing::InodeOf;
using testing::ModeOf;
using testing::Slurp;
using testing::TempDir;
using testing::WriteText;

// In-memory Keyring keyed by (service, account). Each non-empty failSet, failGet or failDelete
// string makes that call fail with the string as its text. probeOK decides Probe's answer, and
// probes counts every Probe call.
class FakeKeyring final : public Keyring {
 public:
  // Probe takes no lock. That is why probes is atomic: the threaded test counts probes that may
  // come from several Put calls at once.
  errs::Result<void> Probe() override {
    ++probes;
    if (!probeOK) return errs::fail(errs::error::plain("no secret service"));
    return {};
  }
  // failSet is checked before the map is written, so a failing Set leaves items as they were.
  errs::Result<void> Set(std::string_view service, std::string_view account,
                         std::string_view secret) override {
    std::lock_guard lk(mu);
    if (!failSet.empty()) return errs::fail(errs::error::plain(failSet));
    items[{std::string(service), std::string(account)}] = std::string(secret);
    return {};
  }
  // An absent item is a success holding an empty optional, not an error. Store callers rely on
  // this to tell "not stored" from "store failed".
  errs::Result<std::optional<std::string>> Get(std::string_view service, std::string_view account) override {
    std::lock_guard lk(mu);
    if (!failGet.empty()) return errs::fail(errs::error::plain(failGet));
    auto it = items.find({std::string(service), std::string(account)});
    if (it == items.end()) return std::optional<std::string>{};
    return std::optional<std::string>{it->second};
  }
  // The returned bool says whether an item was erased, so deleting an absent item succeeds with
  // false rather than failing.
  errs::Result<bool> Delete(std::string_view service, std::string_view account) override {
    std::lock_guard lk(mu);
    if (!failDelete.empty()) return errs::fail(errs::error::plain(failDelete));
    return items.erase({std::string(service), std::string(account)}) > 0;
  }
  std::string Name() const override { return "fake"; }

  // Guards items inside Set, Get and Delete. Tests read and edit items directly only while no
  // store call is running.
  std::mutex mu;
  std::map<std::pair<std::string, std::string>, std::string> items;
  std::atomic<int> probes{0};
  bool probeOK = true;
  std::string failSet, failGet, failDelete;
};

// Every test gets a fresh temporary directory and a fresh fake keyring, so no item or index file
// leaks between tests.
class KeyringStoreTest : public ::testing::Test {
 protected:
  // Each call makes a new Store on the same keyring_ and tokens path. Tests use a second store to
  // show that the backend choice belongs to one Store object. Warnings are collected into notices_
  // rather than printed.
  std::unique_ptr<Store> newStore() {
    auto s = std::make_unique<Store>(tokensPath(), keyring_);
    s->SetWarnFn([this](std::string_view text) { notices_.emplace_back(text); });
    return s;
  }
  std::string tokensPath() const { return tmp_ / "cache/tamrix/tokens.json"; }
  // The index lives in the same directory as tokens.json, so both depend on that directory being
  // creatable.
  std::string indexPath() const { return tmp_ / "cache/tamrix/tokens-index.json"; }

  TempDir tmp_;
  std::shared_ptr<FakeKeyring> keyring_ = std::make_shared<FakeKeyring>();
  std::vector<std::string> notices_;
};

// Builds an entry with an empty refresh token and a fixed, non-zero expiry. Only env, user and
// access token vary between tests.
Entry entry(std::string env, std::string user, std::string token = "at") {
  return Entry{std::move(env), std::move(user), std::move(token), "", util::Time::FromUnix(1'700'000'000)};
}

std::vector<std::string> usernames(const std::vector<Entry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Username);
  return out;
}

// Each item's account is "env/user" under service "tamrix", and its value is the entry as JSON.
// Users stay in insertion order within an environment: "alice" is listed before "Carol", although
// byte order would put "Carol" first. The index file gets mode 0600, and tokens.json is never
// written while the keyring works.
TEST_F(KeyringStoreTest, PutStoresItemAndIndexButNoTokensFile) {
  auto s = newStore();
  ASSERT_TRUE(s->Put(Entry{"dev", "alice", "at", "rt", util::Time{}}));
  ASSERT_TRUE(s->Put(entry("prod", "bob")));
  ASSERT_TRUE(s->Put(entry("dev", "Carol")));
  EXPECT_EQ(s->Backend(), "fake");
  EXPECT_EQ(s->Path(), tokensPath());
  EXPECT_FALSE(Exists(tokensPath()));
  EXPECT_TRUE(notices_.empty());

  EXPECT_EQ(
      (keyring_->items[{"tamrix", "dev/alice"}]),
      R"({"env":"dev","username":"alice","accessToken":"at","refreshToken":"rt","expiresAt":"0001-01-01T00:00:00Z"})");
  EXPECT_EQ(Slurp(indexPath()), R"({
  "keys": {
    "dev": [
      "alice",
      "Carol"
    ],
    "prod": [
      "bob"
    ]
  }
})");
  EXPECT_EQ(ModeOf(indexPath()), 0600);
}

// Eight concurrent Puts must still probe exactly once. All eight users must land in the index, so
// concurrent index updates are not lost.
TEST_F(KeyringStoreTest, ProbesOnceAcrossOperationsAndThreads) {
  auto s = newStore();
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] { (void)s->Put(entry("dev", "u" + std::to_string(i))); });
  }
  for (auto& t : threads) t.join();
  ASSERT_TRUE(s->FindByEnv("dev"));
  EXPECT_EQ(keyring_->probes, 1);
  auto all = s->FindByEnv("dev");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 8u);
}

// Probing is lazy, so Backend() reads "undecided" until the first operation. After a failed probe
// it reads "file", and one warning naming the tokens path and its 0600 mode is emitted.
TEST_F(KeyringStoreTest, FailedProbeUsesTheFileOnlyAndWarns) {
  keyring_->probeOK = false;
  auto s = newStore();
  EXPECT_EQ(s->Backend(), "undecided");
  ASSERT_TRUE(s->Put(entry("dev", "alice")));
  ASSERT_TRUE(s->Get("dev", "alice"));
  EXPECT_EQ(s->Backend(), "file");
  EXPECT_EQ(keyring_->probes, 1);
  EXPECT_TRUE(keyring_->items.empty());
  EXPECT_TRUE(Exists(tokensPath()));
  EXPECT_FALSE(Exists(indexPath()));
  ASSERT_EQ(notices_.size(), 1u);
  EXPECT_NE(notices_[0].find(tokensPath() + " (0600)."), std::string::npos);

  // The decision holds for this store even when the secret store starts working.
  keyring_->probeOK = true;
  ASSERT_TRUE(s->Put(entry("dev", "bob")));
  EXPECT_TRUE(keyring_->items.empty());
  // A new store uses it, and does not see what the file holds.
  auto fresh = newStore();
  // The fresh store's probe succeeds, so it reads only the keyring. Alice, who exists only in
  // tokens.json, comes back as a successful empty result.
  auto got = fresh->Get("dev", "alice");
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

// An unchanged inode shows the index file was not replaced when the user was already listed, while
// the keyring item itself is overwritten with "two".
TEST_F(KeyringStoreTest, IndexAddOfListedUserDoesNotRewrite) {
  auto s = newStore();
  ASSERT_TRUE(s->Put(entry("dev", "alice", "one")));
  ino_t before = InodeOf(indexPath());
  ASSERT_TRUE(s->Put(entry("dev", "alice", "two")));
  EXPECT_EQ(InodeOf(indexPath()), before);
  auto got = s->Get("dev", "alice");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->AccessToken, "two");
}

// Results follow index order (bob, alice, carol), not name order. An environment with no index
// entry gives an empty list, not an error.
TEST_F(KeyringStoreTest, FindByEnvFollowsIndexOrderAndSkipsVanishedItems) {
  auto s = newStore();
  for (const char* user : {"bob", "alice", "carol"}) ASSERT_TRUE(s->Put(entry("dev", user)));
  ASSERT_TRUE(s->Put(entry("test", "dave")));
  auto dev = s->FindByEnv("dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(usernames(*dev), (std::vector<std::string>{"bob", "alice", "carol"}));

  // Another program removes an item; the index keeps listing it.
  keyring_->items.erase({"tamrix", "dev/alice"});
  std::string indexBefore = *Slurp(indexPath());
  // The vanished item is skipped silently, and the index byte comparison below shows it is not
  // pruned from the file.
  dev = s->FindByEnv("dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(usernames(*dev), (std::vector<std::string>{"bob", "carol"}));
  EXPECT_EQ(Slurp(indexPath()), indexBefore);

  auto none = s->FindByEnv("prod");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

// The stored JSON wins over the lookup key: Get does not compare the decoded env and username with
// the ones it was asked for.
TEST_F(KeyringStoreTest, GetReturnsTheEntryAsStored) {
  keyring_->items[{"tamrix", "dev/alice"}] = R"({"env":"elsewhere","username":"someone","accessToken":"x"})";
  auto s = newStore();
  auto got = s->Get("dev", "alice");
  ASSERT_TRUE(got && got->has_value());
  EXPECT_EQ((*got)->Env, "elsewhere");
  EXPECT_EQ((*got)->Username, "someone");
}

// Deleting removes the keyring item and the user's index name, and an environment left with no
// users is dropped from the index. The expected strings give the index's two-space indented
// layout.
TEST_F(KeyringStoreTest, DeleteRemovesItemAndIndexEntry) {
  auto s = newStore();
  ASSERT_TRUE(s->Put(entry("dev", "alice")));
  ASSERT_TRUE(s->Put(entry("dev", "bob")));
  ASSERT_TRUE(s->Put(entry("test", "alice")));

  ASSERT_TRUE(s->Delete("dev", "alice"));
  EXPECT_FALSE(keyring_->items.contains({"tamrix", "dev/alice"}));
  EXPECT_EQ(Slurp(indexPath()),
            "{\n  \"keys\": {\n    \"dev\": [\n      \"bob\"\n    ],\n    \"test\": [\n      \"alice\"\n    "
            "]\n  }\n}");

  // The last user of an environment takes the environment with it.
  ASSERT_TRUE(s->Delete("test", "alice"));
  ASSERT_TRUE(s->Delete("dev", "bob"));
  EXPECT_EQ(Slurp(indexPath()), "{\n  \"keys\": {}\n}");

  // Absent: no error, and the index is written all the same.
  ASSERT_TRUE(s->Delete("prod", "nobody"));
  EXPECT_EQ(Slurp(indexPath()), "{\n  \"keys\": {}\n}");
  EXPECT_FALSE(Exists(tokensPath()));
}

// Every copy of alice goes from a hand-written list. "test", whose list was null and which was not
// touched, is rewritten as an empty list rather than dropped.
TEST_F(KeyringStoreTest, DeleteRemovesEveryDuplicateFromAHandEditedIndex) {
  WriteText(indexPath(), R"({"keys": {"dev": ["alice", "bob", "alice"], "test": null}})");
  auto s = newStore();
  ASSERT_TRUE(s->Delete("dev", "alice"));
  EXPECT_EQ(Slurp(indexPath()),
            "{\n  \"keys\": {\n    \"dev\": [\n      \"bob\"\n    ],\n    \"test\": []\n  }\n}");
}

// The account joins env and user with a slash even when the user contains one. Listing uses the
// index's stored username, so "team/alice" comes back whole.
TEST_F(KeyringStoreTest, UsernameWithSlash) {
  auto s = newStore();
  ASSERT_TRUE(s->Put(entry("dev", "team/alice")));
  EXPECT_TRUE(keyring_->items.contains({"tamrix", "dev/team/alice"}));
  auto dev = s->FindByEnv("dev");
  ASSERT_TRUE(dev);
  EXPECT_EQ(usernames(*dev), (std::vector<std::string>{"team/alice"}));
  ASSERT_TRUE(s->Delete("dev", "team/alice"));
  EXPECT_TRUE(keyring_->items.empty());
}

// Each case arms one failure knob, runs one operation, and disarms it before asserting, so the
// next case starts with a working fake. Every failure maps to exit code 8 with a hint. The index
// bytes never change, so a Put whose Set fails does not list bob.
TEST_F(KeyringStoreTest, KeyringFailuresAreSecretErrorsAndLeaveTheIndexAlone) {
  auto s = newStore();
  ASSERT_TRUE(s->Put(entry("dev", "alice")));
  const std::string indexBefore = *Slurp(indexPath());

  struct Case {
    const char* name;
    // Pointer to one of FakeKeyring's three failure strings, so one loop can arm whichever call
    // the case needs.
    std::string FakeKeyring::*knob;
    std::function<errs::error(Store&)> op;
    const char* message;
  };
  const Case cases[] = {
      {"put", &FakeKeyring::failSet, [&](Store& st) { return ErrorOf(st.Put(entry("dev", "bob"))); },
       "keyring set: bus gone"},
      {"get", &FakeKeyring::failGet, [&](Store& st) { return ErrorOf(st.Get("dev", "alice")); },
       "keyring get: bus gone"},
      {"find", &FakeKeyring::failGet, [&](Store& st) { return ErrorOf(st.FindByEnv("dev")); },
       "keyring get: bus gone"},
      {"delete", &FakeKeyring::failDelete, [&](Store& st) { return ErrorOf(st.Delete("dev", "alice")); },
       "keyring delete: bus gone"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    (*keyring_).*c.knob = "bus gone";
    errs::error err = c.op(*s);
    (*keyring_).*c.knob = "";
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.text(), c.message) << c.name;
    EXPECT_EQ(errs::ExitCodeFor(err), 8) << c.name;
    EXPECT_FALSE(errs::AsError(err)->Hint.empty()) << c.name;
    EXPECT_EQ(Slurp(indexPath()), indexBefore) << c.name;
  }
  // The failed delete case did not erase alice, because failDelete is checked before the map is
  // touched.
  EXPECT_TRUE(keyring_->items.contains({"tamrix", "dev/alice"}));
}

// Both a non-JSON value and a wrongly typed member are decode errors with exit code 8. FindByEnv
// only reaches bob through the index, so its error carries bob's member-type message.
TEST_F(KeyringStoreTest, UndecodableItemIsASecretError) {
  keyring_->items[{"tamrix", "dev/alice"}] = "not json";
  keyring_->items[{"tamrix", "dev/bob"}] = R"({"accessToken": 12})";
  WriteText(indexPath(), R"({"keys": {"dev": ["bob"]}})");
  auto s = newStore();
  auto get = s->Get("dev", "alice");
  ASSERT_FALSE(get);
  EXPECT_TRUE(get.error().text().starts_with("decode keyring entry: ")) << get.error().text();
  EXPECT_EQ(errs::ExitCodeFor(get.error()), 8);

  auto find = s->FindByEnv("dev");
  ASSERT_FALSE(find);
  EXPECT_EQ(find.error().text(), "decode keyring entry: member \"accessToken\" must be a string, not number");
}

// Each malformed index makes Put, Delete and FindByEnv fail with the "decode index: " prefix, a
// hint and exit code 8. Comparing the file afterwards shows none of them overwrote it.
TEST_F(KeyringStoreTest, BadIndexIsASecretErrorAndStaysUntouched) {
  struct Case {
    const char* content;
    const char* detail;  // expected text after "decode index: "; empty: only the prefix
  };
  const Case cases[] = {
      {"{", ""},
      {R"(["dev"])", "the top level must be an object, not array"},
      {R"({"keys": ["alice"]})", "member \"keys\" must be an object, not array"},
      {R"({"keys": {"dev": "alice"}})", "keys of \"dev\" must be a list, not string"},
      {R"({"keys": {"dev": [1]}})", "keys of \"dev\": a username must be a string, not number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    WriteText(indexPath(), c.content);
    auto s = newStore();
    for (const auto& err : {ErrorOf(s->Put(entry("dev", "zed"))), ErrorOf(s->Delete("dev", "zed")),
                            ErrorOf(s->FindByEnv("dev"))}) {
      ASSERT_TRUE(err) << c.content;
      EXPECT_EQ(errs::ExitCodeFor(err), 8);
      ASSERT_NE(errs::AsError(err), nullptr);
      EXPECT_FALSE(errs::AsError(err)->Hint.empty());
      EXPECT_TRUE(err.text().starts_with("decode index: ")) << err.text();
      if (*c.detail) {
        EXPECT_EQ(err.text(), std::string("decode index: ") + c.detail);
      }
    }
    EXPECT_EQ(Slurp(indexPath()), c.content);
  }
}

// An empty file, JSON null, an empty object and null keys all count as an index with no users, not
// as decode errors.
TEST_F(KeyringStoreTest, EmptyOrNullIndexIsEmpty) {
  for (const char* text : {"", "null", "{}", R"({"keys": null})"}) {
    WriteText(indexPath(), text);
    auto s = newStore();
    auto all = s->FindByEnv("dev");
    ASSERT_TRUE(all) << text;
    EXPECT_TRUE(all->empty());
  }
}

// A regular file at the cache directory's path makes creating the index directory fail. The error
// text is prefixed "mkdir index: mkdir " and maps to exit code 8.
TEST_F(KeyringStoreTest, IndexDirectoryThatCannotBeMadeIsASecretError) {
  WriteText(tmp_ / "cache", "a file where the cache directory should be");
  auto s = newStore();
  auto put = s->Put(entry("dev", "alice"));
  ASSERT_FALSE(put);
  EXPECT_TRUE(put.error().text().starts_with("mkdir index: mkdir ")) << put.error().text();
  EXPECT_EQ(errs::ExitCodeFor(put.error()), 8);
  // The item was written before the index failed; it is there but not listed.
  EXPECT_TRUE(keyring_->items.contains({"tamrix", "dev/alice"}));
  // FindByEnv goes through the index, so the stored but unlisted item is invisible to it.
  auto listed = s->FindByEnv("dev");
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
}

// A sign-out reaches every backend: the secret store when it answers, and tokens.json, where an
// earlier run may have fallen back, whenever that file exists.
TEST_F(KeyringStoreTest, DeleteEverywhereClearsEveryBackendItReaches) {
  // Answers: the probe succeeds. Silent: the probe fails. None: the Store is built with a null
  // keyring.
  enum class Service { Answers, Silent, None };
  struct Case {
    const char* name;
    Service service;
    bool item;               // the secret store holds dev/alice
    const char* index;       // tokens-index.json before, or nullptr for none
    const char* file;        // tokens.json before, or nullptr for none
    const char* failDelete;  // the secret store's answer to a delete, when it fails
    // Which backends reported removing alice: the keyring item and the tokens.json entry.
    Store::Removed removed;  // when it succeeds
    const char* error;       // the error text, when it fails
    const char* indexAfter;  // tokens-index.json afterwards, or nullptr for none
    bool fileHoldsAlice;     // afterwards
  };
  constexpr const char* kBoth = R"({"keys": {"dev": ["alice", "bob"]}})";
  // The index as the store rewrites it once alice is removed from kBoth.
  constexpr const char* kBobOnly = "{\n  \"keys\": {\n    \"dev\": [\n      \"bob\"\n    ]\n  }\n}";
  // tokens.json holding both alice and bob under "env/user" keys. Only alice may disappear from
  // it.
  constexpr const char* kFile =
      R"({"entries": {"dev/alice": {"env": "dev", "username": "alice", "accessToken": "a"},)"
      R"( "dev/bob": {"env": "dev", "username": "bob", "accessToken": "b"}}})";
  constexpr const char* kUnreachable =
      "the token of alice@dev is kept in the OS secret store, which does not answer now; it was not removed";
  // The error cases show the rules. A failed keyring delete stops before the file, so alice stays
  // there. An unreachable store with alice listed still removes her file entry but reports
  // kUnreachable. With nothing listed, a silent store is no error.
  const Case cases[] = {
      {"item, index entry and file entry",
       Service::Answers,
       true,
       kBoth,
       kFile,
       "",
       {true, true},
       "",
       kBobOnly,
       false},
      {"item only", Service::Answers, true, kBoth, nullptr, "", {true, false}, "", kBobOnly, false},
      {"file only", Service::Answers, false, nullptr, kFile, "", {false, true}, "", nullptr, false},
      {"nothing anywhere", Service::Answers, false, nullptr, nullptr, "", {false, false}, "", nullptr, false},
      {"the delete fails",
       Service::Answers,
       true,
       kBoth,
       kFile,
       "bus gone",
       {},
       "keyring delete: bus gone",
       kBoth,
       true},
      {"silent store, file entry",
       Service::Silent,
       false,
       nullptr,
       kFile,
       "",
       {false, true},
       "",
       nullptr,
       false},
      {"silent store, listed item", Service::Silent, true, kBoth, kFile, "", {}, kUnreachable, kBoth, false},
      {"no store, listed item", Service::None, true, kBoth, nullptr, "", {}, kUnreachable, kBoth, false},
      {"no store, nothing anywhere",
       Service::None,
       false,
       nullptr,
       nullptr,
       "",
       {false, false},
       "",
       nullptr,
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case rebuilds the cache directory and keyring contents from nothing, so earlier cases'
    // writes cannot leak in.
    std::filesystem::remove_all(tmp_ / "cache");
    keyring_->items.clear();
    if (c.item)
      keyring_->items[{"tamrix", "dev/alice"}] = R"({"env":"dev","username":"alice","accessToken":"k"})";
    if (c.index) WriteText(indexPath(), c.index);
    if (c.file) WriteText(tokensPath(), c.file);
    keyring_->probeOK = c.service == Service::Answers;
    keyring_->failDelete = c.failDelete;
    // Only the None case bypasses the keyring; the other cases share keyring_ through newStore.
    auto s = c.service == Service::None ? std::make_unique<Store>(tokensPath(), nullptr) : newStore();
    s->SetWarnFn([](std::string_view) {});

    auto removed = s->DeleteEverywhere("dev", "alice");
    // Disarmed before asserting so a failed assertion cannot leave the fake refusing deletes for
    // later cases.
    keyring_->failDelete = "";
    if (*c.error) {
      ASSERT_FALSE(removed);
      EXPECT_EQ(removed.error().text(), c.error);
      EXPECT_EQ(errs::ExitCodeFor(removed.error()), 8);
      ASSERT_NE(errs::AsError(removed.error()), nullptr);
      EXPECT_FALSE(errs::AsError(removed.error())->Hint.empty());
    } else {
      ASSERT_TRUE(removed) << removed.error().text();
      EXPECT_EQ(removed->keyring, c.removed.keyring);
      EXPECT_EQ(removed->file, c.removed.file);
    }
    // The item stays wherever the secret store was not asked or refused.
    EXPECT_EQ(keyring_->items.contains({"tamrix", "dev/alice"}),
              c.item && (c.service != Service::Answers || *c.failDelete));
    // An index that did not exist before must still not exist; Slurp gives no value for a missing
    // file.
    EXPECT_EQ(Slurp(indexPath()), c.indexAfter ? std::optional<std::string>(c.indexAfter) : std::nullopt);
    // A missing file is not created; an existing one keeps bob whatever happened to alice.
    EXPECT_EQ(Exists(tokensPath()), c.file != nullptr);
    if (c.file) {
      // A Store with a null keyring reads tokens.json alone, giving a view of the file independent
      // of the keyring.
      Store fileOnly(tokensPath(), nullptr);
      fileOnly.SetWarnFn([](std::string_view) {});
      auto alice = fileOnly.Get("dev", "alice");
      auto bob = fileOnly.Get("dev", "bob");
      ASSERT_TRUE(alice && bob);
      EXPECT_EQ(alice->has_value(), c.fileHoldsAlice);
      EXPECT_TRUE(bob->has_value());
    }
  }
}

}  // namespace
}  // namespace tamrix::secret
