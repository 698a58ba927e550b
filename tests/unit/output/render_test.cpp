/*
 * Checks the renderers that New picks by format name against exact expected text. JSON keeps a
 * record's member order, plain and table sort keys by byte, and YAML keeps order while quoting
 * scalars that could read as other types. Any other name, "auto" included, renders as plain.
 * Further tests cover a failed write coming back as the result, one Write call per result, how
 * Resolve turns "auto" or an empty name into a format depending on whether output is a terminal,
 * and how ErrorText lays out and escapes an error's heading and items.
 */
#include "output/output.hpp"

#include <fcntl.h>
#include <unistd.h>
#include <csignal>
#include <string>

#include <gtest/gtest.h>

namespace tamrix::output {
namespace {

using J = nlohmann::ordered_json;

// Renders through New() with the styling layer fixed to "no escapes", as on a pipe.
class RenderTest : public ::testing::Test {
 protected:
  // Fixes the shared default renderer to the plain profile, so no escape sequences appear whatever
  // terminal runs the tests.
  void SetUp() override { tui::SetDefaultRenderer({tui::Profile::Plain, true}); }

  // Renders with the named format into memory; a failed render fails the test with its error text.
  static std::string render(std::string_view format, const Value& v) {
    util::StringWriter w;
    auto r = New(format, w)->Render(v);
    EXPECT_TRUE(r.has_value()) << format << ": " << (r ? "" : r.error().text());
    return w.str();
  }
};

// Fixtures shaped like the results the commands produce.
J loginSummary() {
  return J{{"username", "alice"},
           {"env", "dev"},
           {"expiresAt", "2026-05-25T12:26:22.5Z"},
           {"emailConfirmationSent", true}};
}
J identityOverview() {
  return J{{"env", "dev"},
           {"cacheFile", "/c/t.json"},
           {"hasEntries", true},
           {"identities", J::array({J{{"username", "al"}, {"env", "dev"}, {"expired", false}},
                                    J{{"username", "bo"}, {"env", "prod"}, {"expired", true}}})}};
}
J environmentList() {
  return J::array({J{{"env", "dev"}, {"url", "https://d"}}, J{{"env", "prod"}, {"url", "https://p"}}});
}

// Cases shared by the json, plain and table tests: a value and the exact text it must render as.
struct Case {
  const char* name;
  J value;
  std::string want;
};

TEST_F(RenderTest, Json) {
  const Case cases[] = {
      {"record keeps its field order", loginSummary(),
       "{\n"
       "  \"username\": \"alice\",\n"
       "  \"env\": \"dev\",\n"
       "  \"expiresAt\": \"2026-05-25T12:26:22.5Z\",\n"
       "  \"emailConfirmationSent\": true\n"
       "}\n"},
      {"nested list, null element, empty record",
       J{{"a", J::array({nullptr, J{{"b", 1}}})}, {"c", J::object()}},
       "{\n  \"a\": [\n    null,\n    {\n      \"b\": 1\n    }\n  ],\n  \"c\": {}\n}\n"},
      {"empty record", J::object(), "{}\n"},
      {"empty list", J::array(), "[]\n"},
      {"markup characters unescaped", J{{"t", "<a> & b"}}, "{\n  \"t\": \"<a> & b\"\n}\n"},
      {"control characters escaped", J{{"t", "a\n\"\\\x01"}}, "{\n  \"t\": \"a\\n\\\"\\\\\\u0001\"\n}\n"},
      {"invalid UTF-8 replaced",
       J{{"t",
          "a\xff"
          "b"}},
       "{\n  \"t\": \"a\xef\xbf\xbd"
       "b\"\n}\n"},
      {"non-ASCII kept as is", J{{"名前", "Čačak"}}, "{\n  \"名前\": \"Čačak\"\n}\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render("json", Value::Of(c.value)), c.want) << c.name;
}

// Plain sorts keys by byte and starts every value two spaces after the longest key and its colon.
// "bbb:" is 4 wide, so values start at 6 and "a:" gets four spaces. List elements show as "- [i]"
// with their members two deeper, and null is "(none)". An empty top-level container writes
// nothing; an empty nested one keeps only its key line.
TEST_F(RenderTest, Plain) {
  const Case cases[] = {
      {"scalars aligned one column after the longest key", J{{"bbb", "2"}, {"a", "1"}},
       "a:    1\n"
       "bbb:  2\n"},
      {"record with a nested list", identityOverview(),
       "cacheFile:   /c/t.json\n"
       "env:         dev\n"
       "hasEntries:  true\n"
       "identities:\n"
       "  - [0]\n"
       "    env:       dev\n"
       "    expired:   false\n"
       "    username:  al\n"
       "  - [1]\n"
       "    env:       prod\n"
       "    expired:   true\n"
       "    username:  bo\n"},
      {"top-level list of records", environmentList(),
       "- [0]\n"
       "  env:  dev\n"
       "  url:  https://d\n"
       "- [1]\n"
       "  env:  prod\n"
       "  url:  https://p\n"},
      {"nested records", J{{"a", J{{"b", J{{"c", "d"}}}}}}, "a:\n  b:\n    c:  d\n"},
      {"null element", J::array({nullptr, "x"}), "- [0]\n  (none)\n- [1]\n  x\n"},
      {"null under a key", J{{"k", nullptr}}, "k:  (none)\n"},
      {"top-level null", J(nullptr), "(none)\n"},
      {"top-level text", J("x"), "x\n"},
      {"empty record writes nothing", J::object(), ""},
      {"empty list writes nothing", J::array(), ""},
      {"empty nested containers keep only their key line", J{{"a", J::object()}, {"b", J::array()}},
       "a:\nb:\n"},
      {"numbers", J{{"n", 42}, {"f", 1.5}}, "f:  1.5\nn:  42\n"},
      {"keys in byte order, upper case first", J{{"b", "1"}, {"B", "2"}, {"a", "3"}},
       "B:  2\na:  3\nb:  1\n"},
      {"markup characters unescaped", J{{"t", "<a> & b"}}, "t:  <a> & b\n"},
      {"invalid UTF-8 replaced",
       J{{"t",
          "a\xff"
          "b"}},
       "t:  a\xef\xbf\xbd"
       "b\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render("plain", Value::Of(c.value)), c.want) << c.name;
}

// Table flattens nested members into dotted, indexed keys, drops empty containers and boxes the
// rows. It measures width in terminal cells, so each CJK character counts two, and shows controls
// escaped. An empty value is "(empty)" without a box, and a lone scalar has an empty key.
TEST_F(RenderTest, Table) {
  const Case cases[] = {
      {"top-level list of records", environmentList(),
       "╭────────────────────╮\n"
       "│ [0].env  dev       │\n"
       "│ [0].url  https://d │\n"
       "│ [1].env  prod      │\n"
       "│ [1].url  https://p │\n"
       "╰────────────────────╯\n"},
      {"nested records flatten with dots, empty containers vanish",
       J{{"e", J::array()}, {"a", J{{"b", J{{"c", "d"}}}}}, {"f", J::object()}},
       "╭──────────╮\n"
       "│ a.b.c  d │\n"
       "╰──────────╯\n"},
      {"null element", J::array({nullptr, "x"}),
       "╭─────────────╮\n"
       "│ [0]  (none) │\n"
       "│ [1]  x      │\n"
       "╰─────────────╯\n"},
      {"wide characters measured in cells", J{{"名前", "値"}, {"id", "1"}},
       "╭──────────╮\n"
       "│ id    1  │\n"
       "│ 名前  値 │\n"
       "╰──────────╯\n"},
      {"control characters shown escaped", J{{"k", "a\nb\x1b[31m"}},
       "╭─────────────────╮\n"
       "│ k  a\\nb\\x1b[31m │\n"
       "╰─────────────────╯\n"},
      {"empty record", J::object(), "(empty)\n"},
      {"empty list", J::array(), "(empty)\n"},
      {"top-level scalar has an empty key", J("x"), "╭─────╮\n│   x │\n╰─────╯\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render("table", Value::Of(c.value)), c.want) << c.name;
}

// Each key is searched as "│ key " from one past the previous match, so a key that comes before an
// earlier one fails the test. The trailing space stops a key from matching a longer key that
// begins with it.
TEST_F(RenderTest, TableRowOrderFollowsKeys) {
  std::string out = render("table", Value::Of(identityOverview()));
  const char* keys[] = {"cacheFile",
                        "env",
                        "hasEntries",
                        "identities[0].env",
                        "identities[0].expired",
                        "identities[0].username",
                        "identities[1].env",
                        "identities[1].expired",
                        "identities[1].username"};
  std::size_t pos = 0;
  for (const char* k : keys) {
    std::size_t at = out.find(std::string("│ ") + k + " ", pos);
    ASSERT_NE(at, std::string::npos) << k << " missing or out of order in\n" << out;
    pos = at + 1;
  }
}

TEST(TableColourTest, StylesFollowColourSwitchAndProfile) {
  // True-colour profile; its second field is true here and false in the light-background case.
  const tui::Renderer trueDark{tui::Profile::TrueColor, true};
  const std::string border = "\x1b[38;2;75;85;99m";  // #4B5563
  const std::string reset = "\x1b[0m";
  struct ColourCase {
    const char* name;
    TableOptions opts;
    J value;
    std::string want;
  };
  // With colour on, each border piece is wrapped in the border style and a reset, the key is bold
  // and coloured, and the value is coloured; colour off keeps only the bold key. A null inside a
  // value is dimmed within the value style, so two resets close it. The plain profile writes no
  // escapes even with colour on.
  const ColourCase cases[] = {
      {"colour on",
       {true, trueDark},
       J{{"k", "v"}},
       border + "╭──────╮" + reset + "\n" + border + "│" + reset +
           " \x1b[1;38;2;209;213;219mk\x1b[0m  \x1b[38;2;249;250;251mv\x1b[0m " + border + "│" + reset +
           "\n" + border + "╰──────╯" + reset + "\n"},
      {"colour off keeps bold and layout",
       {false, trueDark},
       J{{"k", "v"}},
       "╭──────╮\n│ \x1b[1mk\x1b[0m  v │\n╰──────╯\n"},
      {"light background picks the light half",
       {true, {tui::Profile::TrueColor, false}},
       J::object(),
       "\x1b[38;2;107;114;128m(empty)\x1b[0m\n"},
      {"dimmed empty", {true, trueDark}, J::object(), "\x1b[38;2;156;163;175m(empty)\x1b[0m\n"},
      {"dimmed null inside the value style",
       {true, trueDark},
       J{{"k", nullptr}},
       border + "╭───────────╮" + reset + "\n" + border + "│" + reset +
           " \x1b[1;38;2;209;213;219mk\x1b[0m  "
           "\x1b[38;2;249;250;251m\x1b[38;2;156;163;175m(none)\x1b[0m\x1b[0m " +
           border + "│" + reset + "\n" + border + "╰───────────╯" + reset + "\n"},
      {"no escapes off a terminal",
       {true, {tui::Profile::Plain, true}},
       J{{"k", "v"}},
       "╭──────╮\n│ k  v │\n╰──────╯\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    util::StringWriter w;
    ASSERT_TRUE(NewTableRenderer(w, c.opts)->Render(Value::Of(c.value)).has_value()) << c.name;
    EXPECT_EQ(w.str(), c.want) << c.name;
  }
}

// The same record in three formats: only JSON keeps z before a.
TEST_F(RenderTest, RecordOrderInJsonSortedElsewhere) {
  J rec{{"z", "1"}, {"a", "2"}};
  EXPECT_EQ(render("json", Value::Of(rec)), "{\n  \"z\": \"1\",\n  \"a\": \"2\"\n}\n");
  EXPECT_EQ(render("plain", Value::Of(rec)), "a:  2\nz:  1\n");
  EXPECT_EQ(render("table", Value::Of(rec)), "╭──────╮\n│ a  2 │\n│ z  1 │\n╰──────╯\n");
}

// An unconvertible value makes JSON fail with the carried error and write nothing, while plain and
// table print the value's second argument as text.
TEST_F(RenderTest, UnconvertibleValue) {
  Value v = Value::Unconvertible(errs::error::plain("json: unsupported type: func()"), "0x4a1f20");
  util::StringWriter w;
  auto r = New("json", w)->Render(v);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "json: unsupported type: func()");
  EXPECT_EQ(w.str(), "");
  EXPECT_EQ(render("plain", v), "0x4a1f20\n");
  EXPECT_EQ(render("table", v), "0x4a1f20\n");
}

// Format names match exactly: "JSON", "Table", "YAML", an empty name and "auto" all render as
// plain here, because New is given the name unresolved; Resolve, tested below, handles "auto".
TEST_F(RenderTest, FormatNamesAreExact) {
  const J rec{{"k", "v"}};
  EXPECT_EQ(render("plain", Value::Of(rec)), "k:  v\n");
  for (const char* name : {"JSON", "Table", "YAML", "", "auto"}) {
    EXPECT_EQ(render(name, Value::Of(rec)), "k:  v\n") << '"' << name << '"';
  }
}

// YAML keeps member order and quotes keys and texts that could read as a boolean, number, null,
// mapping, list item or comment, including the key "n", the empty text and the list item "y".
// Controls are escaped inside quotes, and empty containers are written as [] and {}.
TEST_F(RenderTest, YamlKeepsOrderAndQuotesWhatCouldReadAsSomethingElse) {
  struct YamlCase {
    const char* name;
    J value;
    std::string want;
  };
  const YamlCase cases[] = {
      {"flat record, plain scalars",
       J{{"username", "sysadmin"}, {"env", "dev"}, {"expired", false}, {"n", 3}},
       "username: sysadmin\nenv: dev\nexpired: false\n\"n\": 3\n"},  // "n" would read as a boolean
      {"texts that read as other types are quoted",
       J{{"a", "true"}, {"b", "123"}, {"c", ""}, {"d", "null"}, {"e", "a: b"}, {"f", "-x"}, {"g", "# c"}},
       "a: \"true\"\nb: \"123\"\nc: \"\"\nd: \"null\"\ne: \"a: b\"\nf: \"-x\"\ng: \"# c\"\n"},
      {"controls are escaped inside quotes", J{{"m", "line\nnext\x1b[2J"}}, "m: \"line\\nnext\\u001b[2J\"\n"},
      {"nested objects and lists",
       J{{"env", "dev"},
         {"identities", J::array({J{{"username", "a"}, {"expired", true}}, J{{"username", "b"}}})},
         {"tags", J::array({"x", "y"})},
         {"none", J::array()},
         {"empty", J::object()}},
       "env: dev\nidentities:\n  - username: a\n    expired: true\n  - username: b\ntags:\n  - x\n  - \"y\"\n"
       "none: []\nempty: {}\n"},
      {"a list at the top", J::array({J{{"env", "dev"}, {"url", "https://gw.example"}}}),
       "- env: dev\n  url: https://gw.example\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(render("yaml", Value::Of(c.value)), c.want) << c.name;
}

TEST(RenderWriteErrorTest, FirstFailedWriteIsReturned) {
  // SIGPIPE is ignored so that a write to a pipe without a reader returns EPIPE instead of ending
  // the test process.
  std::signal(SIGPIPE, SIG_IGN);
  for (const char* format : {"json", "plain", "table"}) {
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ::close(fds[0]);  // nobody reads: the write fails with EPIPE
    // The name given here is the one the error text names: "write /dev/stdout: broken pipe".
    util::FdWriter w(fds[1], "/dev/stdout");
    auto r = New(format, w)->Render(Value::Of(loginSummary()));
    ASSERT_FALSE(r.has_value()) << format;
    EXPECT_EQ(r.error().text(), "write /dev/stdout: broken pipe") << format;
    ::close(fds[1]);
  }
}

// Counts writes, so a renderer that dribbles output shows up.
class CountingWriter final : public util::Writer {
 public:
  // Counts every call and keeps the data; it never fails.
  errs::Result<void> Write(std::string_view data) override {
    ++calls;
    data_.append(data);
    return {};
  }
  int calls = 0;

 private:
  std::string data_;
};

// Each of json, plain and table builds its whole output and hands it to the writer in one call.
TEST(RenderWriteErrorTest, OneWritePerResult) {
  for (const char* format : {"json", "plain", "table"}) {
    CountingWriter w;
    ASSERT_TRUE(New(format, w)->Render(Value::Of(identityOverview())).has_value());
    EXPECT_EQ(w.calls, 1) << format;
  }
}

// Resolve turns "auto" or an empty name into table when out is a terminal and into json otherwise;
// any other name, even "AUTO", comes back unchanged. Here /dev/null counts as a terminal, while a
// pipe, an in-memory writer and descriptor -1 do not.
TEST(ResolveTest, AutoFollowsTheWriter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  util::FdWriter pipe(fds[1]);
  int nullFd = ::open("/dev/null", O_WRONLY);
  ASSERT_GE(nullFd, 0);
  util::FdWriter devNull(nullFd);
  util::StringWriter memory;
  util::FdWriter closed(-1);

  struct ResolveCase {
    const char* name;
    std::string format;
    util::Writer* writer;
    std::string want;
  };
  const ResolveCase cases[] = {
      {"pipe, auto", "auto", &pipe, "json"},
      {"pipe, empty", "", &pipe, "json"},
      {"null device counts as a terminal", "auto", &devNull, "table"},
      {"null device, empty", "", &devNull, "table"},
      {"in-memory writer", "auto", &memory, "json"},
      {"closed descriptor", "auto", &closed, "json"},
      {"explicit format unchanged", "plain", &devNull, "plain"},
      {"unknown format unchanged", "JSON", &pipe, "JSON"},
      {"case matters for auto", "AUTO", &pipe, "AUTO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Input descriptor -1 and the case's writer as both out and err, so OutIsTerminal reports on
    // that writer.
    const util::IoStreams io(-1, *c.writer, *c.writer);
    EXPECT_EQ(Resolve(c.format, io.OutIsTerminal()), c.want) << c.name;
  }
  ::close(fds[0]);
  ::close(fds[1]);
  ::close(nullFd);
}

// An error as shown: the record's items each on a line of their own, the text of the heading and
// of every item escaped; written into JSON, our line breaks are JSON's "\n" and the gateway's
// stay escaped text ("\\n"), so the two can be told apart after decoding.
TEST(ErrorText, ItemsOnTheirOwnLinesWithTheirTextEscaped) {
  // Builds a client error with the UnprocessableEntity code, a message and items.
  auto record = [](std::string message, std::vector<std::string> items) {
    auto e = std::make_shared<errs::Error>();
    e->Cat = errs::CatClient;
    e->Code = errs::Code::UnprocessableEntity;
    e->Message = std::move(message);
    e->Items = std::move(items);
    return errs::error(errs::ErrorPtr(std::move(e)));
  };
  // Items go on their own lines as "  - item". CR, LF, ESC, BEL and C1 controls inside the heading
  // or an item are escaped, so an item holding "\n  - B: forged" stays on its own line. With no
  // message, the code's name heads the list.
  const struct {
    const char* name;
    errs::error err;
    std::string shown;
    std::string inJSON;
  } cases[] = {
      {"no items", record("POST /p -> 422: T", {}), "POST /p -> 422: T", R"("POST /p -> 422: T")"},
      {"one item", record("H", {"Email: bad"}), "H\n  - Email: bad", R"("H\n  - Email: bad")"},
      {"several", record("H", {"A: 1", "B: 2"}), "H\n  - A: 1\n  - B: 2", R"("H\n  - A: 1\n  - B: 2")"},
      {"LF and CR in the heading and an item", record("H\r\nX", {"A: x\n  - B: forged"}),
       "H\\r\\nX\n  - A: x\\n  - B: forged", R"("H\\r\\nX\n  - A: x\\n  - B: forged")"},
      {"ESC, BEL and C1",
       record("H", {"F\x1b[2J: \xc2\x9b"
                    "1m\x07"}),
       "H\n  - F\\x1b[2J: \\u009b1m\\x07", R"("H\n  - F\\x1b[2J: \\u009b1m\\x07")"},
      {"the code when there is no message", record("", {"A: 1"}), "UNPROCESSABLE_ENTITY\n  - A: 1",
       R"("UNPROCESSABLE_ENTITY\n  - A: 1")"},
      {"a plain error", errs::error::plain("read a\nb: gone"), "read a\\nb: gone", R"("read a\\nb: gone")"},
  };
  // Checks the shown text and its JSON encoding: the layout's line breaks encode as \n, the
  // escaped ones as \\n.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string shown = ErrorText(c.err);
    EXPECT_EQ(shown, c.shown);
    EXPECT_EQ(J(shown).dump(), c.inJSON);
  }
}

}  // namespace
}  // namespace tamrix::output
