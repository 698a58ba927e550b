// Decisions on gateway answers: success bodies, error records per status, the explanation text.
#include <gtest/gtest.h>

#include "api/identity.hpp"
#include "api/server_error.hpp"

namespace tamrix::api {
namespace {

// A record for the tests: one text field.
struct Target {
  std::string value;
  bool called = false;
  // `called` is set before the body is compared, so a test can see whether decoding was tried at
  // all; only the exact body `{"v":"x"}` is accepted.
  errs::error UnmarshalJSON(std::string_view body) {
    called = true;
    if (body != R"({"v":"x"})") return errs::error::plain("not what I expected");
    value = "x";
    return {};
  }
};

TEST(ReadJSONOrServerError, SuccessBodies) {
  Target t;
  // A 204 with an empty body is a success, and the target is never asked to decode.
  EXPECT_FALSE(readJSONOrServerError("POST", "/p", 204, "", "rid", &t));
  EXPECT_FALSE(t.called);  // empty body: target untouched

  // With no target, a success body is ignored and no error comes back.
  EXPECT_FALSE(readJSONOrServerError("POST", "/p", 200, R"({"v":"x"})", "rid"));  // no target

  EXPECT_FALSE(readJSONOrServerError("POST", "/p", 201, R"({"v":"x"})", "rid", &t));
  EXPECT_EQ(t.value, "x");

  // 299 is still in the success range, so the target's refusal becomes a SERVER_ERROR prefixed
  // "decode POST /p response: ", with no status, request id or hint.
  errs::error e = readJSONOrServerError("POST", "/p", 299, "<html>", "rid", &t);
  ASSERT_TRUE(e);
  const errs::Error* rec = e.record();
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Cat, errs::CatServer);
  EXPECT_EQ(errs::CodeName(rec->Code), "SERVER_ERROR");
  EXPECT_EQ(rec->Message, "decode POST /p response: not what I expected");
  EXPECT_EQ(rec->HTTPStatus, 0);
  EXPECT_EQ(rec->RequestID, "");
  EXPECT_EQ(rec->Hint, "");
}

// Each status maps to a category, a code name and a hint. Unlisted 1xx, 3xx and 4xx statuses such
// as 101, 302, 418 and 499 all become HTTP_ERROR under CatClient; every 5xx is SERVER_ERROR.
TEST(ReadJSONOrServerError, StatusDecidesCategoryCodeAndHint) {
  struct Case {
    int status;
    errs::Category cat;
    std::string code;
    std::string_view hint;
  } cases[] = {
      {400, errs::CatClient, "BAD_REQUEST", ""},
      {401, errs::CatAuth, "UNAUTHORIZED", kUnauthorizedHint},
      {403, errs::CatAuth, "FORBIDDEN", kForbiddenHint},
      {404, errs::CatClient, "NOT_FOUND", ""},
      {409, errs::CatClient, "CONFLICT", ""},
      {415, errs::CatClient, "UNSUPPORTED_MEDIA_TYPE", ""},
      {422, errs::CatClient, "UNPROCESSABLE_ENTITY", ""},
      {418, errs::CatClient, "HTTP_ERROR", ""},
      {302, errs::CatClient, "HTTP_ERROR", ""},
      {101, errs::CatClient, "HTTP_ERROR", ""},
      {499, errs::CatClient, "HTTP_ERROR", ""},
      {500, errs::CatServer, "SERVER_ERROR", ""},
      {502, errs::CatServer, "SERVER_ERROR", ""},
      {599, errs::CatServer, "SERVER_ERROR", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The body is empty, so every message ends in "(no body)" and the status, the request id and
    // the absent cause can be compared directly.
    errs::error e = readJSONOrServerError("PATCH", "/api/x", c.status, "", "rid-1");
    ASSERT_TRUE(e) << c.status;
    const errs::Error* rec = e.record();
    ASSERT_NE(rec, nullptr);
    EXPECT_EQ(rec->Cat, c.cat) << c.status;
    EXPECT_EQ(errs::CodeName(rec->Code), c.code) << c.status;
    EXPECT_EQ(rec->Hint, c.hint) << c.status;
    EXPECT_EQ(rec->HTTPStatus, c.status);
    EXPECT_EQ(rec->RequestID, "rid-1");
    EXPECT_FALSE(rec->Cause);
    EXPECT_EQ(rec->Message, "PATCH /api/x -> " + std::to_string(c.status) + ": (no body)");
    // errCodeForStatus must agree with the code in the record for every status in the table.
    EXPECT_EQ(errs::CodeName(errCodeForStatus(c.status)), c.code);
  }
  EXPECT_EQ(kUnauthorizedHint, "Re-run `tamrix admin auth login`.");
  EXPECT_EQ(kForbiddenHint,
            "Your account lacks the required privilege. Use a sys-admin account that holds "
            "ManageVerificationDocuments.");
}

// The explanation is taken from the first non-empty text among detail, message, error and title,
// in that order. Keys ignore case and the last duplicate wins. A non-empty `errors` object adds
// one "\n  - key: text" line per entry, keys in byte order (B before a) and each list in its
// order, after the title; detail is then ignored.
TEST(HumanMessage, PicksTheExplanation) {
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"empty body", "", "(no body)"},
      {"html", "<html><body>Bad gateway</body></html>", "(no body)"},
      {"truncated json", R"({"detail":"cut)", "(no body)"},
      {"not an object", R"(["detail"])", "(no body)"},
      {"detail beats the rest", R"({"title":"T","detail":"D","message":"M","error":"E"})", "D"},
      {"message second", R"({"title":"T","message":"M","error":"E"})", "M"},
      {"error third", R"({"title":"T","error":"E"})", "E"},
      {"title last", R"({"title":"T"})", "T"},
      {"empty texts skipped", R"({"title":"T","detail":"","message":null})", "T"},
      {"keys ignore case", R"({"DETAIL":"upper"})", "upper"},
      {"last duplicate wins", R"({"detail":"first","Detail":"second"})", "second"},
      {"wrong type leaves the field empty", R"({"detail":42,"title":"T"})", "T"},
      {"errors sorted by key, lists in order",
       R"({"title":"Validation failed","detail":"ignored","errors":{"Email":["bad","taken"],"CompanyName":["required"]}})",
       "Validation failed\n  - CompanyName: required\n  - Email: bad\n  - Email: taken"},
      {"byte order puts capitals first", R"({"errors":{"b":["x"],"B":["y"],"a":["z"]}})",
       "\n  - B: y\n  - a: z\n  - b: x"},
      {"empty lists give an empty explanation", R"({"errors":{"Email":[],"Name":[]}})", ""},
      {"empty errors object falls back", R"({"errors":{},"detail":"D"})", "D"},
      {"errors of the wrong type fall back", R"({"errors":["x"],"detail":"D"})", "D"},
      {"a list of the wrong type adds nothing", R"({"title":"T","errors":{"A":"text","B":["b"]}})",
       "T\n  - B: b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every body is decoded under status 400; the explanation depends only on the body.
    EXPECT_EQ(ServerError::Decode(400, c.body).HumanMessage(), c.want) << c.name;
  }
}

TEST(HumanMessage, MessageEndsWithColonBlankWhenTheExplanationIsEmpty) {
  // When the explanation is empty, the message keeps ": " after the status, with nothing after it.
  errs::error e = readJSONOrServerError("POST", "/p", 422, R"({"errors":{"X":[]}})", "r");
  EXPECT_EQ(e.text(), "POST /p -> 422: ");
}

// The friendly text replaces the gateway's answer when a key contains "document number", ignoring
// case, blanks and a leading path, and any of its texts reads "verification document not found",
// ignoring case and runs of blanks. "Number" alone, a plain "not found", or another field leaves
// the answer as it is.
TEST(FriendlyMessage, ReplacesTheUnknownDocumentNumberAnswer) {
  const std::string friendly =
      "The document number you entered is not valid. Please contact Tamrix partner support.";
  struct Case {
    std::string name, errors;
    bool friendlyWanted;
  } cases[] = {
      {"gateway's own key", R"({"DocumentNumber":["Verification document not found."]})", true},
      {"camel case key", R"({"documentNumber":["verification document not found"]})", true},
      {"blanks in key and message", R"({"document number":["VERIFICATION  DOCUMENT\tNOT FOUND"]})", true},
      {"key inside a longer path", R"({"request.DocumentNumber":["x","Verification document not found"]})",
       true},
      {"number without document", R"({"Number":["Verification document not found"]})", false},
      {"plain not found", R"({"DocumentNumber":["not found"]})", false},
      {"other field", R"({"TaxId":["Verification document not found"]})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ServerError se = ServerError::Decode(
        422, R"({"title":"One or more validation errors occurred.","errors":)" + c.errors + "}");
    // An empty result means "no replacement"; with a match, HumanMessage also returns the friendly
    // text.
    EXPECT_EQ(friendlyServerErrorMessage(&se), c.friendlyWanted ? friendly : "") << c.name;
    if (c.friendlyWanted) {
      EXPECT_EQ(se.HumanMessage(), friendly) << c.name;
    }
  }
  EXPECT_EQ(friendlyServerErrorMessage(nullptr), "");
  // The friendly text also reaches the full error line built for a 422 answer.
  errs::error e = readJSONOrServerError(
      "POST", "/api/v1/identity/open/auth/signup/partner", 422,
      R"({"title":"One or more validation errors occurred.","errors":{"DocumentNumber":["Verification document not found."]}})",
      "r");
  EXPECT_EQ(e.text(), "POST /api/v1/identity/open/auth/signup/partner -> 422: " + friendly);
}

TEST(ServerErrorDecode, SurvivesHostileBodies) {
  // 200000 open brackets exceed the nesting limit; the decode gives "(no body)" rather than
  // failing. 9000 levels, below, still decode.
  std::string deep(200000, '[');
  std::string deepObject;
  for (int i = 0; i < 50000; ++i) deepObject += R"({"detail":)";
  // A detail of 4 << 20 bytes (4194304) is kept whole, as the assertion after the loop checks.
  std::string huge = R"({"detail":")" + std::string(4 << 20, 'x') + R"("})";
  struct Case {
    std::string name, body, want;
  } cases[] = {
      {"deep arrays", deep, "(no body)"},
      {"deep objects", deepObject, "(no body)"},
      {"nesting just inside the limit",
       R"({"detail":"ok","x":)" + std::string(9000, '[') + std::string(9000, ']') + "}", "ok"},
      {"status as text", R"({"status":"400","detail":"d"})", "d"},
      {"nul byte", std::string("{\"detail\":\"a\0b\"}", 15), "(no body)"},
      {"escaped text", R"({"detail":"line\nnext \u00e9"})", "line\nnext \xc3\xa9"},
      {"trailing garbage", R"({"detail":"d"} x)", "(no body)"},
      // Text in another encoding than UTF-8 is shown, each stray byte as \xNN.
      {"latin-1",
       "{\"detail\":\"Ung\xfc"
       "ltig\"}",
       "Ung\\xfcltig"},
      {"a lone continuation byte and a cut sequence",
       "{\"title\":\"a\x80"
       "b\xe2\x82\"}",
       "a\\x80b\\xe2\\x82"},
      {"an overlong slash",
       "{\"detail\":\"x\xc0\xaf"
       "y\"}",
       "x\\xc0\\xafy"},
      {"valid text around a stray byte", "{\"detail\":\"\xc3\xa9\xff\xe2\x82\xac\"}",
       "\xc3\xa9\\xff\xe2\x82\xac"},
      {"a stray byte outside a string", "{\"detail\":\"d\"\xff}", "(no body)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServerError::Decode(500, c.body).HumanMessage(), c.want) << c.name;
  }
  EXPECT_EQ(ServerError::Decode(500, huge).Detail.size(), std::size_t{4 << 20});
  // The body's "status" field fills Status, while StatusCode keeps the HTTP status passed in, 500
  // here.
  ServerError st = ServerError::Decode(500, R"({"status":409,"type":"t"})");
  EXPECT_EQ(st.Status, 409);
  EXPECT_EQ(st.Type, "t");
  EXPECT_EQ(st.StatusCode, 500);
}

// RedactSecrets returns a new error with the same code and leaves the given record's message
// unchanged. The cases put the length cut between seven bytes, which stay, and eight, which are
// replaced.
TEST(RedactSecrets, HidesEchoedSecretsInMessagesOnly) {
  struct Case {
    std::string message;
    std::string secret, other;  // two secrets, the second often empty
    std::string want;
  } cases[] = {
      {"POST /p -> 400: bad password hunter2!", "hunter2!", "", "POST /p -> 400: bad password [REDACTED]"},
      {R"(POST /p -> 400: {"Password":"pa\"ss-word"} and pa"ss-word)", "pa\"ss-word", "",
       "POST /p -> 400: {\"Password\":\"[REDACTED]\"} and [REDACTED]"},
      {"PATCH /v -> 400: token=a%2Bb-c%2Bd/a+b-c+d", "a+b-c+d", "a%2Bb-c%2Bd",
       "PATCH /v -> 400: token=[REDACTED]/a+b-c+d"},  // the 7-letter form is too short to search for
      {"x REDACTED-ish y", "REDACTED-ish", "", "x [REDACTED] y"},  // the marker itself never loops
      {"POST http://127.0.0.1:8080/api/login: connection refused to 127.0.0.1:8080", "127.0.0.1:8080", "",
       "POST http://127.0.0.1:8080/api/login: connection refused to [REDACTED]"},
      {"nothing to hide", "", "secret-longer", "nothing to hide"},
      // Short secrets would match ordinary words and spell themselves out letter by letter; the text
      // stays whole. Long enough ones are replaced where they occur whole, and only there.
      {"PATCH /v -> 400: Invalid or expired verification token.", "e", "",
       "PATCH /v -> 400: Invalid or expired verification token."},
      {"PATCH /v -> 400: Invalid or expired verification token.", "ver", "",
       "PATCH /v -> 400: Invalid or expired verification token."},
      {"PATCH /v -> 400: token Xk9-Tq2z was used; Xk9-Tq2 is not Xk9-Tq2z", "Xk9-Tq2z", "",
       "PATCH /v -> 400: token [REDACTED] was used; Xk9-Tq2 is not [REDACTED]"},
      {"PATCH /v -> 400: 0123456789abcdef0123456789abcdef expired (0123456789abcdef)",
       "0123456789abcdef0123456789abcdef", "", "PATCH /v -> 400: [REDACTED] expired (0123456789abcdef)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    errs::ErrorPtr rec = errs::New(errs::CatClient, errs::Code::BadRequest, c.message);
    errs::error out = RedactSecrets(rec, {c.secret, c.other});
    EXPECT_EQ(out.text(), c.want) << c.message;
    EXPECT_EQ(errs::CodeName(out.record()->Code), "BAD_REQUEST");
    EXPECT_EQ(rec->Message, c.message);  // the original record is not changed
  }
  errs::error plain = errs::error::plain("hunter2");
  // A plain error that has no record comes back with its text untouched, secret included.
  EXPECT_EQ(RedactSecrets(plain, {"hunter2"}).text(), "hunter2");
}

}  // namespace
}  // namespace tamrix::api
