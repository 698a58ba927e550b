// Entry: expiry with its margin, the JSON form (member order, optional refresh token, times) and
// what reading rejects.
#include "secret/entry.hpp"

#include <gtest/gtest.h>

namespace tamrix::secret {
namespace {

using namespace std::chrono_literals;

// Builds an entry with fixed env, user and both tokens filled in, so each case changes only the
// expiry.
Entry sample(util::Time expires) {
  return Entry{"dev", "alice", "at-1", "rt-1", expires};
}

// An entry counts as expired when less than 30 seconds remain. Exactly 30 s ahead is still valid,
// while 30 s minus 1 ns is expired, so the edge itself falls on the valid side. A zero instant
// means the entry never expires.
TEST(EntryIsExpired, ThirtySecondMargin) {
  const util::Time now = util::Time::FromUnix(1'700'000'000);
  struct Case {
    const char* name;
    util::Time expires;
    bool expired;
  };
  const Case cases[] = {
      {"zero instant never expires", util::Time{}, false},
      {"20 s ahead is inside the margin", now.Add(20s), true},
      {"40 s ahead is still valid", now.Add(40s), false},
      {"exactly 30 s ahead is not yet expired", now.Add(30s), false},
      {"one nanosecond under 30 s ahead is expired", now.Add(30s - 1ns), true},
      {"already past", now.Add(-1h), true},
  };
  for (const auto& c : cases) {
    // SCOPED_TRACE labels any failure inside this iteration with the case name. The streamed name
    // repeats it on the EXPECT line itself.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sample(c.expires).IsExpiredAt(now), c.expired) << c.name;
  }
}

// IsExpired compares with the wall clock. The cases stay 10 s away from the 30 s edge on each
// side, so clock movement between Now() and the check cannot flip them.
TEST(EntryIsExpired, UsesTheCurrentTime) {
  const util::Time now = util::Time::Now();
  EXPECT_TRUE(sample(now.Add(20s)).IsExpired());
  EXPECT_FALSE(sample(now.Add(40s)).IsExpired());
  EXPECT_FALSE(sample(util::Time{}).IsExpired());
}

// The key joins environment and username with one slash and escapes neither. A slash inside the
// username therefore stays in the key unchanged.
TEST(EntryKey, EnvironmentSlashUsernameUnescaped) {
  EXPECT_EQ(EntryKey("dev", "alice"), "dev/alice");
  EXPECT_EQ(EntryKey("dev", "team/alice"), "dev/team/alice");
  // Key() on an entry gives the same text as EntryKey on its two fields. The empty tokens and zero
  // expiry play no part.
  EXPECT_EQ((Entry{"prod", "bob", "", "", {}}).Key(), "prod/bob");
}

// Each entry must dump compactly (indent -1) to exactly the expected text. Members come in the
// fixed order env, username, accessToken, refreshToken, expiresAt. The text must then decode back
// to equal fields.
TEST(EntryJSON, CompactFormInTableOrder) {
  struct Case {
    const char* name;
    Entry entry;
    const char* json;
  };
  const Case cases[] = {
      {"whole seconds, UTC", Entry{"dev", "alice", "at", "rt", util::Time::FromUnix(1'700'000'000)},
       R"({"env":"dev","username":"alice","accessToken":"at","refreshToken":"rt","expiresAt":"2023-11-14T22:13:20Z"})"},
      {"empty refresh token is left out",
       Entry{"dev", "alice", "at", "", util::Time::FromUnix(1'700'000'000)},
       R"({"env":"dev","username":"alice","accessToken":"at","expiresAt":"2023-11-14T22:13:20Z"})"},
      {"zero instant is year 1 midnight UTC", Entry{"test", "bob", "at", "", util::Time{}},
       R"({"env":"test","username":"bob","accessToken":"at","expiresAt":"0001-01-01T00:00:00Z"})"},
      {"fraction digits as needed, zone offset kept",
       Entry{"prod", "c", "at", "", util::Time{1'700'000'000, 120'000'000, 2 * 3600}},
       R"({"env":"prod","username":"c","accessToken":"at","expiresAt":"2023-11-15T00:13:20.12+02:00"})"},
      {"nanoseconds", Entry{"prod", "c", "at", "", util::Time{1'700'000'000, 1, 0}},
       R"({"env":"prod","username":"c","accessToken":"at","expiresAt":"2023-11-14T22:13:20.000000001Z"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // DumpJSON returns a result that can fail, so success is asserted before the text is
    // dereferenced.
    auto text = DumpJSON(EntryToJSON(c.entry), -1);
    ASSERT_TRUE(text) << c.name;
    EXPECT_EQ(*text, c.json) << c.name;

    // Decoding the dumped text shows that the reader accepts the writer's output.
    auto back = DecodeEntry(*text);
    ASSERT_TRUE(back) << c.name << ": " << back.error().text();
    EXPECT_EQ(back->Env, c.entry.Env) << c.name;
    EXPECT_EQ(back->Username, c.entry.Username) << c.name;
    EXPECT_EQ(back->AccessToken, c.entry.AccessToken) << c.name;
    EXPECT_EQ(back->RefreshToken, c.entry.RefreshToken) << c.name;
    // The instant is compared with SameInstant and the offset separately. Both the moment and the
    // written zone must survive the round trip, as in the +02:00 case.
    EXPECT_TRUE(SameInstant(back->ExpiresAt, c.entry.ExpiresAt)) << c.name;
    EXPECT_EQ(back->ExpiresAt.offset, c.entry.ExpiresAt.offset) << c.name;
  }
}

// The byte 0xFF is not valid UTF-8. Dumping still succeeds and writes U+FFFD (bytes EF BF BD) in
// its place.
TEST(EntryJSON, InvalidUTF8IsReplacedNotFatal) {
  Entry e{"dev", "al\xff", "at", "", {}};
  auto text = DumpJSON(EntryToJSON(e), -1);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("al\xEF\xBF\xBD"), std::string::npos);
}

// A missing member or a null value reads as an empty string or the zero time. Unknown members such
// as "extra" are ignored.
TEST(EntryJSON, ReadingIsLenientAboutMissingAndNullMembers) {
  auto e = DecodeEntry(R"({"env":"dev","username":null,"extra":1})");
  ASSERT_TRUE(e) << e.error().text();
  EXPECT_EQ(e->Env, "dev");
  EXPECT_EQ(e->Username, "");
  EXPECT_TRUE(e->ExpiresAt.IsZero());
}

// A member of the wrong JSON type fails with a message naming the member, the expected type and
// the type found. The entry itself must be an object.
TEST(EntryJSON, ReadingRejectsWrongShapes) {
  struct Case {
    const char* json;
    const char* message;
  };
  const Case cases[] = {
      {R"([1,2])", "an entry must be an object, not array"},
      {R"({"env":7})", "member \"env\" must be a string, not number"},
      {R"({"accessToken":{}})", "member \"accessToken\" must be a string, not object"},
      {R"({"expiresAt":true})", "member \"expiresAt\" must be a string, not boolean"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto e = DecodeEntry(c.json);
    ASSERT_FALSE(e) << c.json;
    EXPECT_EQ(e.error().text(), c.message) << c.json;
  }
  // A string that does not parse as an RFC 3339 time gets its own message, distinct from the type
  // error.
  auto badTime = DecodeEntry(R"({"expiresAt":"tomorrow"})");
  ASSERT_FALSE(badTime);
  EXPECT_EQ(badTime.error().text(), "member \"expiresAt\" is not an RFC 3339 time");
}

// Tokens are refused when any character falls outside visible ASCII. CR LF, a space, NUL, a tab
// and a non-ASCII letter each fail, in either token. The suffix check matches both the accessToken
// and the refreshToken message.
TEST(EntryJSON, TokensHoldVisibleASCIIOnly) {
  for (const char* json :
       {R"({"accessToken":"a\r\nX-Evil: 1"})", R"({"accessToken":"a b"})", R"({"accessToken":"a\u0000"})",
        R"({"refreshToken":"r\tx"})", R"({"accessToken":"caf\u00e9"})"}) {
    auto e = DecodeEntry(json);
    ASSERT_FALSE(e) << json;
    EXPECT_TRUE(e.error().text().ends_with("Token\" holds a character that is not visible ASCII"))
        << e.error().text();
  }
  // Common token punctuation (dot, hyphen, underscore, tilde, slash, plus, equals) is accepted,
  // and so is an empty refresh token.
  EXPECT_TRUE(DecodeEntry(R"({"accessToken":"eyJ.a-b_c~d/e+f=","refreshToken":""})"));
}

// The parser's error text is passed on with its "[json.exception" tag removed and its "parse
// error" wording kept.
TEST(ParseJSON, SyntaxErrorsCarryTheParserMessageWithoutItsTag) {
  auto r = ParseJSON("{\"entries\": ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text().find("[json.exception"), std::string::npos) << r.error().text();
  EXPECT_NE(r.error().text().find("parse error"), std::string::npos) << r.error().text();
}

// Each input breaks in a different way: an unterminated string, a bad escape, an invalid UTF-8
// byte, a missing colon. The message must give the line and column but no text from the input, so
// a token in a broken file never shows up in an error.
TEST(ParseJSON, SyntaxErrorsGivePositionAndReasonButNoContent) {
  for (const char* text : {R"({"accessToken":"SECRET-TOKEN)", R"({"accessToken":"SECRET-TOKEN\q"})",
                           "{\"accessToken\":\"SECRET-TOKEN\xff\"}", R"({"SECRET-TOKEN" 1})"}) {
    auto r = ParseJSON(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().text().find("SECRET"), std::string::npos) << r.error().text();
    EXPECT_NE(r.error().text().find("at line 1, column "), std::string::npos) << r.error().text();
  }
}

}  // namespace
}  // namespace tamrix::secret
