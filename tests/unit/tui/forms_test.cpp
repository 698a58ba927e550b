/*
 * Tests for the terminal form layer. TextBuffer edits a bound string by whole UTF-8 characters,
 * and Input and Select fields inside Groups make up a Form. Keys are fed to Form::Update one at a
 * time; each test checks the returned Outcome, the focused group and field, the bound strings,
 * validation messages and the Frame lines from View. Other tests cover IsUserAbort's recognition
 * of abort errors, InlineScreen's cursor movement when redrawing wrapped lines, and Form::Run's
 * refusal of non-terminal input.
 */
#include "tui/forms.hpp"

#include <gtest/gtest.h>

#include <unistd.h>
#include <string>
#include <vector>

#include "tui/textinput.hpp"
#include "util/strings.hpp"

namespace tamrix::tui {
namespace {

// A Runes key carries a whole string, so Type("abc") arrives as one key, as a burst of typing or
// several letters would.
Key K(KeyType t, std::string text = {}) {
  return Key{t, std::move(text)};
}
Key Type(std::string text) {
  return K(KeyType::Runes, std::move(text));
}
const Key kEnter = K(KeyType::Enter);
const Key kTab = K(KeyType::Tab);
const Key kBackTab = K(KeyType::ShiftTab);
// A roomy 80-by-24 terminal, so no test except the long-list one is affected by clipping.
const Size kSize{80, 24};

// A newline follows every line including the last, so a search for "text\n" matches only text that
// ends a line.
std::string Joined(const Frame& f) {
  std::string out;
  for (const auto& l : f.lines) out += l + "\n";
  return out;
}

// A check that refuses values that are blank after trimming, like the forms' required fields.
Validator Required(std::string name) {
  // The name is captured by value, so the validator outlives the argument it was made from.
  return [name](std::string_view v) -> errs::Result<void> {
    if (util::TrimSpace(v).empty()) return errs::fail(errs::Errorf("{} is required", name));
    return {};
  };
}

// ---- text editing ----

struct EditCase {
  std::string name;
  std::string start;
  std::vector<Key> keys;
  std::string text;
  // A byte offset into text, not a character count: after one Left in "日本" it is 3.
  std::size_t cursor;
};

// No start cursor is given, so it begins at the end of the text. For example, Left over "é" in
// "aé" moves from byte 3 to 1, Home then Right over "😀" lands on byte 4, and End in "héllo" is
// byte 6.
TEST(TextBuffer, EditsByWholeCharacters) {
  const Key left = K(KeyType::Left), right = K(KeyType::Right), home = K(KeyType::Home),
            end = K(KeyType::End), bs = K(KeyType::Backspace), del = K(KeyType::Delete);
  const std::vector<EditCase> cases = {
      {"type into empty", "", {Type("abc")}, "abc", 3},
      {"insert in the middle", "ac", {left, Type("b")}, "abc", 2},
      {"paste in the middle", "ad", {left, K(KeyType::Paste, "bc")}, "abcd", 3},
      {"left over a two-byte char", "aé", {left}, "aé", 1},
      {"left over a three-byte char", "日本", {left}, "日本", 3},
      {"right over a four-byte char", "😀x", {home, right}, "😀x", 4},
      {"backspace removes a whole char", "日本", {bs}, "日", 3},
      {"backspace in the middle", "a😀b", {left, bs}, "ab", 1},
      {"delete removes a whole char", "aéb", {home, right, del}, "ab", 1},
      {"backspace at the start does nothing", "ab", {home, bs}, "ab", 0},
      {"delete at the end does nothing", "ab", {del}, "ab", 2},
      {"left stops at the start", "a", {left, left, left}, "a", 0},
      {"right stops at the end", "a", {home, right, right}, "a", 1},
      {"home and end", "héllo", {home, end}, "héllo", 6},
      {"kill to start", "hello", {left, left, K(KeyType::KillToStart)}, "lo", 0},
      {"kill to end", "hello", {home, right, K(KeyType::KillToEnd)}, "h", 1},
      {"navigation keys are ignored", "ab", {K(KeyType::Up), K(KeyType::Unknown)}, "ab", 2},
      {"long typing grows the text",
       "",
       {Type(std::string(100, 'x')), Type("y")},
       std::string(100, 'x') + "y",
       101},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string text = c.start;
    // The buffer edits the caller's string through the pointer, so text holds the result after the
    // keys.
    TextBuffer b(&text);
    for (const auto& k : c.keys) b.Apply(k);
    EXPECT_EQ(text, c.text) << c.name;
    EXPECT_EQ(b.cursor(), c.cursor) << c.name;
  }
}

// Byte 2 falls inside "é", which occupies bytes 1 and 2, so the cursor is moved back to 1. Byte 99
// is clamped to the length, 3.
TEST(TextBuffer, StartCursorIsClampedToACharacterBoundary) {
  std::string text = "aé";
  EXPECT_EQ(TextBuffer(&text, 2).cursor(), 1u);  // inside "é"
  EXPECT_EQ(TextBuffer(&text, 99).cursor(), 3u);
  EXPECT_EQ(TextBuffer(&text, 0).cursor(), 0u);
}

// Apply returns true only when the text changes. Cursor moves, Delete at the end and an empty
// Runes key all return false.
TEST(TextBuffer, ReportsWhetherTheTextChanged) {
  std::string text = "ab";
  TextBuffer b(&text);
  EXPECT_TRUE(b.Apply(Type("c")));
  EXPECT_FALSE(b.Apply(K(KeyType::Left)));
  EXPECT_TRUE(b.Apply(K(KeyType::Delete)));
  EXPECT_FALSE(b.Apply(K(KeyType::Delete)));  // now at the end
  EXPECT_FALSE(b.Apply(Type("")));
  EXPECT_EQ(text, "ab");
}

// ---- inputs in a form ----

TEST(FormInput, TypedValuesReachTheBoundStringsAndTheFormFinishes) {
  // The input's cursor starts at the end of the bound value, so Backspace turns "pre" into "pr"
  // before "x" is typed.
  std::string user = "pre", pass;
  Form form{Group{Input("Username").Value(&user), Input("Password").Password().Value(&pass)}};
  EXPECT_EQ(form.Update(K(KeyType::Backspace)), Outcome::Continue);
  EXPECT_EQ(form.Update(Type("x")), Outcome::Continue);
  // Enter on a field that is not the last one moves focus on and returns Continue. On the last
  // field of the last group it returns Done.
  EXPECT_EQ(form.Update(kEnter), Outcome::Continue);
  EXPECT_EQ(form.fieldIndex(), 1u);
  form.Update(Type("s3cr"));
  form.Update(K(KeyType::Paste, "ét"));
  EXPECT_EQ(form.Update(kEnter), Outcome::Done);
  EXPECT_EQ(user, "prx");
  EXPECT_EQ(pass, "s3crét");
  // The summary masks the password with eight stars whatever its length; "s3crét" has six
  // characters.
  EXPECT_EQ(form.Summary(0), (std::vector<std::string>{"Username: prx", "Password: ********"}));
}

TEST(FormInput, RefusedValueShowsTheMessageAndKeepsTheFieldOpen) {
  std::string user;
  Form form{Group{Input("Username").Value(&user).Validate(Required("username"))}};
  // The check sees "   " trimmed to empty and refuses it. The message appears both on the field
  // and in the rendered view.
  form.Update(Type("   "));
  EXPECT_EQ(form.Update(kEnter), Outcome::Continue);
  EXPECT_EQ(form.focused().error(), "username is required");
  EXPECT_NE(Joined(form.View(kSize)).find("username is required"), std::string::npos);
  // The message follows the value as it is corrected.
  form.Update(Type("a"));
  // After a refusal, each edit re-runs the check, so the message comes and goes with the value.
  EXPECT_EQ(form.focused().error(), "");
  form.Update(K(KeyType::Backspace));
  EXPECT_EQ(form.focused().error(), "username is required");
  form.Update(Type("b"));
  EXPECT_EQ(form.Update(kEnter), Outcome::Done);
  // The check looks at the trimmed value; the bound value keeps what was typed.
  EXPECT_EQ(user, "   b");
}

// Validate takes a Result-returning check and ValidateMessage an optional-string one. Either way
// the field shows the check's message text.
TEST(FormInput, BothCheckShapesShowTheirMessage) {
  struct Case {
    std::string name;
    Input input;
    std::string message;
  };
  std::string v;
  const std::vector<Case> cases = {
      {"result", Input("A").Value(&v).Validate([](std::string_view s) -> errs::Result<void> {
         if (s != "ok") return errs::fail(errs::error(errs::ConfigErrorf("from a record")));
         return {};
       }),
       "from a record"},
      {"message", Input("B").Value(&v).ValidateMessage([](std::string_view s) -> std::optional<std::string> {
         if (s != "ok") return "say ok";
         return std::nullopt;
       }),
       "say ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    v.clear();
    // The form gets its own copy of the case's Input, and v is cleared first, so each case starts
    // with an empty value.
    Form form{Group{c.input}};
    EXPECT_EQ(form.Update(kEnter), Outcome::Continue) << c.name;
    EXPECT_EQ(form.focused().error(), c.message) << c.name;
    form.Update(Type("ok"));
    EXPECT_EQ(form.Update(kEnter), Outcome::Done) << c.name;
  }
}

// Enter on the last field re-runs every check in the group, not just the focused one. When A now
// refuses, focus jumps back to A with A's message.
TEST(FormInput, LastFieldChecksTheWholeGroupAndFocusesTheFirstRefusedField) {
  bool refuseFirst = false;
  std::string a, b;
  Form form{Group{Input("A").Value(&a).ValidateMessage([&](std::string_view) -> std::optional<std::string> {
                    if (refuseFirst) return "A changed its mind";
                    return std::nullopt;
                  }),
                  Input("B").Value(&b)}};
  EXPECT_EQ(form.Update(kTab), Outcome::Continue);
  EXPECT_EQ(form.fieldIndex(), 1u);
  refuseFirst = true;
  EXPECT_EQ(form.Update(kEnter), Outcome::Continue);
  EXPECT_EQ(form.fieldIndex(), 0u);
  EXPECT_EQ(form.focused().error(), "A changed its mind");
  refuseFirst = false;
  EXPECT_EQ(form.Update(kEnter), Outcome::Continue);
  EXPECT_EQ(form.Update(kEnter), Outcome::Done);
}

// Shift+Tab goes back one field; on the first field of a group, to the last field of the nearest
// group before with fields, every value kept; on the very first field it does nothing.
TEST(FormInput, ShiftTabGoesBackAcrossGroups) {
  std::string a, b, c;
  // The empty middle group tests that Shift+Tab skips groups with no fields.
  Form form{Group{Input("A").Value(&a)}, Group{}, Group{Input("B").Value(&b), Input("C").Value(&c)}};
  EXPECT_EQ(form.Update(kBackTab), Outcome::Continue);
  EXPECT_EQ(form.groupIndex(), 0u);
  form.Update(Type("1"));
  EXPECT_EQ(form.Update(kEnter), Outcome::GroupDone);
  EXPECT_EQ(form.groupIndex(), 2u);
  form.Update(kTab);
  EXPECT_EQ(form.Update(kBackTab), Outcome::Continue);
  EXPECT_EQ(form.fieldIndex(), 0u);
  // Going back into an earlier group returns GroupBack and lands on that group's last field, index
  // 0 because group 0 has one field. The value "1" is kept, so typing "2" makes "12".
  EXPECT_EQ(form.Update(kBackTab), Outcome::GroupBack);
  EXPECT_EQ(form.groupIndex(), 0u);
  EXPECT_EQ(form.fieldIndex(), 0u);
  form.Update(Type("2"));
  EXPECT_EQ(form.Update(kEnter), Outcome::GroupDone);
  EXPECT_EQ(form.Update(kEnter), Outcome::Continue);
  EXPECT_EQ(form.Update(kEnter), Outcome::Done);
  EXPECT_EQ(a, "12");
}

// Both keys abort at once, even after a value was typed.
TEST(Form, EscAndCtrlCAbandonIt) {
  for (KeyType t : {KeyType::Esc, KeyType::CtrlC}) {
    std::string v;
    Form form{Group{Input("A").Value(&v)}};
    form.Update(Type("x"));
    EXPECT_EQ(form.Update(K(t)), Outcome::Aborted) << KeyName(K(t));
  }
}

// Enter on group 0's last field returns GroupDone and skips the empty group to index 2. Once Done,
// View draws nothing and later keys change no value, which still reads "2".
TEST(Form, GroupsFollowEachOtherAndEmptyGroupsAreSkipped) {
  std::string a, b;
  Form form{Group{Input("A").Value(&a)}, Group{}, Group{Input("B").Value(&b)}};
  form.Update(Type("1"));
  EXPECT_EQ(form.Update(kEnter), Outcome::GroupDone);
  EXPECT_EQ(form.groupIndex(), 2u);
  EXPECT_EQ(form.Summary(0), std::vector<std::string>{"A: 1"});
  EXPECT_EQ(form.View(kSize).lines.front(), "┃ B");
  form.Update(Type("2"));
  EXPECT_EQ(form.Update(kEnter), Outcome::Done);
  EXPECT_TRUE(form.View(kSize).lines.empty());
  EXPECT_EQ(form.Update(Type("late")), Outcome::Done);
  EXPECT_EQ(b, "2");
}

// Reset rereads the bound string, dropping the edited "first!" for the outside value "second" with
// the cursor at its end, byte 6, so "?" appends.
TEST(Form, ResetReloadsTheBoundValues) {
  std::string v = "first";
  Form form{Group{Input("A").Value(&v)}};
  form.Update(Type("!"));
  v = "second";
  form.Reset();
  auto& in = dynamic_cast<Input&>(form.focused());
  EXPECT_EQ(in.cursor(), v.size());
  form.Update(Type("?"));
  EXPECT_EQ(v, "second?");
}

// ---- what an input shows ----

struct EchoCase {
  std::string name;
  Input input;
  std::string line;  // the input line, cursor blank included
  // A byte offset within that line, so multi-byte mask characters and the bar each count all their
  // bytes.
  std::size_t cursorByte;
};

// "pässword" has eight characters and nine bytes, and four Lefts put the cursor after "päss". A
// mask repeats once per character: "•" is three bytes, so its cursor offset counts three bytes per
// masked character. An empty mask shows nothing, and the cursor stays right after "> ".
TEST(FormInput, ShowsTypedTextMasksOrNothing) {
  std::string value;
  const std::vector<EchoCase> cases = {
      {"normal", Input("T").Value(&value), "┃ > pässword ", std::string("┃ > päss").size()},
      {"password mask", Input("T").Value(&value).Password(), "┃ > ******** ", std::string("┃ > ****").size()},
      {"custom mask", Input("T").Value(&value).Password("•"), "┃ > •••••••• ",
       std::string("┃ > ••••").size()},
      {"no echo", Input("T").Value(&value).Password(""), "┃ >  ", std::string("┃ > ").size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    value = "pässword";
    Form form{Group{c.input}};
    for (int i = 0; i < 4; ++i) form.Update(K(KeyType::Left));
    Frame f = form.View(kSize);
    ASSERT_GE(f.cursorLine, 0) << c.name;
    EXPECT_EQ(f.lines[static_cast<std::size_t>(f.cursorLine)], c.line) << c.name;
    EXPECT_EQ(f.cursorByte, c.cursorByte) << c.name;
    // For the masked and silent cases, the letters "ss" from the secret must appear nowhere in the
    // frame. The summary uses the default star mask even when a custom or empty mask was set.
    if (c.name != "normal") {
      EXPECT_EQ(Joined(f).find("ss"), std::string::npos) << c.name;
      form.Update(kEnter);
      EXPECT_EQ(form.Summary(0), std::vector<std::string>{"T: ********"}) << c.name;
    }
  }
}

TEST(FormInput, TitleDescriptionAndControlCharactersAreDrawnSafely) {
  // The value holds an escape sequence, which is drawn with its ESC byte replaced by U+FFFD and
  // every other byte kept.
  std::string v = "a\x1b[2Jb";
  Form form{Group{Input("Name").Description("Who you are").Value(&v), Input("Other")}};
  Frame f = form.View(kSize);
  EXPECT_EQ(f.lines[0], "┃ Name");
  EXPECT_EQ(f.lines[1], "┃ Who you are");
  EXPECT_EQ(f.lines[2], "┃ > a\uFFFD[2Jb ");
  // The unfocused field is drawn with a two-space prefix where the focused one has the bar.
  EXPECT_EQ(f.lines[4], "  Other");
  EXPECT_EQ(f.lines[5], "  > ");
  EXPECT_EQ(Joined(f).find('\x1b'), std::string::npos);
}

// ---- selects ----

struct SelectCase {
  std::string name;
  std::string bound;
  std::vector<Key> keys;
  std::size_t cursor;
  // The index of the chosen option, or none when nothing has been chosen.
  std::optional<std::size_t> chosen;
  std::string boundAfter;
};

// The options' values are v1 to v3. A bound value that matches an option starts the cursor and the
// choice there, while one that matches none chooses nothing and is left as it was. Moving never
// chooses. Each "j" or "k" in a Runes key moves once and other letters are ignored, and movement
// stops at both ends.
TEST(FormSelect, CursorChoiceAndBoundValue) {
  const Key up = K(KeyType::Up), down = K(KeyType::Down);
  const std::vector<SelectCase> cases = {
      {"empty bound value chooses nothing", "", {}, 0, std::nullopt, ""},
      {"unknown bound value chooses nothing", "nope", {}, 0, std::nullopt, "nope"},
      {"matching bound value starts there", "v3", {}, 2, 2, "v3"},
      {"moving does not choose", "", {down, down}, 2, std::nullopt, ""},
      {"moving keeps the earlier choice", "v1", {down}, 1, 0, "v1"},
      {"enter chooses under the cursor", "", {down, K(KeyType::Enter)}, 1, 1, "v2"},
      {"j and k move", "", {Type("j"), Type("j"), Type("k")}, 1, std::nullopt, ""},
      {"several letters in one key", "", {Type("jjx")}, 2, std::nullopt, ""},
      {"up stops at the first", "", {up, Type("k")}, 0, std::nullopt, ""},
      {"down stops at the last", "", {down, down, down, down, Type("j")}, 2, std::nullopt, ""},
      {"end", "", {K(KeyType::End)}, 2, std::nullopt, ""},
      {"home", "v3", {K(KeyType::Home)}, 0, 2, "v3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string bound = c.bound;
    std::string after;
    Form form{Group{Select("Pick").Options({{"One", "v1"}, {"Two", "v2"}, {"Three", "v3"}}).Value(&bound),
                    Input("Next").Value(&after)}};
    for (const auto& k : c.keys) form.Update(k);
    // Enter chose an option and moved focus to "Next"; Shift+Tab returns to the select so its
    // state can be read.
    if (form.fieldIndex() == 1) form.Update(kBackTab);  // Enter moved on to the next field
    auto& sel = dynamic_cast<Select&>(form.focused());
    EXPECT_EQ(sel.cursor(), c.cursor) << c.name;
    EXPECT_EQ(sel.chosen(), c.chosen) << c.name;
    EXPECT_EQ(bound, c.boundAfter) << c.name;
  }
}

TEST(FormSelect, CannotLeaveWithoutAChoice) {
  std::string kind, next;
  // Tab without a choice is refused with a message, and focus and the bound value stay put. Down
  // then Enter chooses "b", writes it, and moves on.
  Form form{Group{Select("Kind").Options(OptionsOf({"a", "b"})).Value(&kind), Input("Next").Value(&next)}};
  EXPECT_EQ(form.Update(kTab), Outcome::Continue);
  EXPECT_EQ(form.fieldIndex(), 0u);
  EXPECT_NE(form.focused().error(), "");
  EXPECT_EQ(kind, "");
  form.Update(K(KeyType::Down));
  EXPECT_EQ(form.Update(kEnter), Outcome::Continue);
  EXPECT_EQ(form.focused().error(), "");
  EXPECT_EQ(form.fieldIndex(), 1u);
  EXPECT_EQ(kind, "b");
  EXPECT_EQ(form.Update(kEnter), Outcome::Done);
  EXPECT_EQ(form.Summary(0), (std::vector<std::string>{"Kind: b", "Next: "}));
}

// A bound value that is already an option counts as chosen, so Tab and Enter accept both selects
// without rewriting "test" or "json".
TEST(FormSelect, PreselectedValueCanBeKeptWithTab) {
  std::string env = "test", out = "json";
  Form form{
      Group{Select("Environment").Options(OptionsOf({"dev", "test", "prod"})).Value(&env),
            Select("Output format").Options(OptionsOf({"auto", "table", "json", "plain"})).Value(&out)}};
  EXPECT_EQ(form.Update(kTab), Outcome::Continue);
  EXPECT_EQ(form.Update(kEnter), Outcome::Done);
  EXPECT_EQ(env, "test");
  EXPECT_EQ(out, "json");
}

// With no options there is nothing to choose, so Enter keeps refusing; Esc still aborts.
TEST(FormSelect, WithoutOptionsItExplainsAndStaysOpen) {
  std::string v;
  Form form{Group{Select("Empty").Value(&v)}};
  EXPECT_EQ(form.Update(kEnter), Outcome::Continue);
  EXPECT_NE(form.focused().error(), "");
  EXPECT_EQ(form.Update(K(KeyType::Esc)), Outcome::Aborted);
}

// A select draws no text cursor, so cursorLine is -1. "> " marks the option under the pointer and
// "✓" the chosen one. The pointer starts on the chosen "b" and Down moves it to "c".
TEST(FormSelect, ViewHidesTheCursorAndMarksPointerAndChoice) {
  std::string v = "b";
  Form form{Group{Select("Pick").Description("one of them").Options(OptionsOf({"a", "b", "c"})).Value(&v)}};
  form.Update(K(KeyType::Down));
  Frame f = form.View(kSize);
  EXPECT_EQ(f.cursorLine, -1);
  EXPECT_EQ(std::vector<std::string>(f.lines.begin(), f.lines.begin() + 5),
            (std::vector<std::string>{"┃ Pick", "┃ one of them", "┃   a", "┃   b ✓", "┃ > c"}));
}

// With 30 options and 10 rows, the list is windowed: the chosen opt20 is shown under the pointer,
// opt0 is not, and the frame stays under 10 lines.
TEST(FormSelect, LongListsShowAWindowAroundTheCursor) {
  std::vector<std::string> values;
  for (int i = 0; i < 30; ++i) values.push_back("opt" + std::to_string(i));
  std::string v = "opt20";
  Form form{Group{Select("Many").Options(OptionsOf(values)).Value(&v)}};
  Frame f = form.View(Size{80, 10});
  std::string all = Joined(f);
  EXPECT_NE(all.find("> opt20"), std::string::npos);
  EXPECT_EQ(all.find("opt0\n"), std::string::npos);
  EXPECT_LT(f.lines.size(), 10u);
}

// Unfocused selects show only the chosen value as "  > y", with no options listed. One with
// nothing chosen shows "(none chosen)".
TEST(FormSelect, UnfocusedSelectShowsItsChoiceOnly) {
  std::string a, b = "y";
  Form form{Group{Input("First").Value(&a), Select("Second").Options(OptionsOf({"x", "y"})).Value(&b),
                  Select("Third").Options(OptionsOf({"p", "q"}))}};
  std::string all = Joined(form.View(kSize));
  EXPECT_NE(all.find("  > y\n"), std::string::npos);
  EXPECT_EQ(all.find("x\n"), std::string::npos);
  EXPECT_NE(all.find("(none chosen)"), std::string::npos);
}

// A message found before the form opens shows under its field from the start, the form starts
// there, and the message goes once the value is made to pass (an input) or chosen (a select);
// until then every new run of the form shows it again. Its lines stay lines.
TEST(FormPreset, ShownFromTheStartUntilTheValueIsFixed) {
  // The mail contains a blank and "Passport" is not one of the options, so both fields start with
  // preset messages.
  std::string name = "Acme", mail = "office @acme.example", kind = "Passport";
  Input mailInput = Input("Email").Value(&mail).Validate([](std::string_view v) -> errs::Result<void> {
    if (v.find(' ') != std::string_view::npos) return errs::fail(errs::error::plain("it contains a blank"));
    return {};
  });
  mailInput.Preset("Email: it contains a blank\nremove the blank");
  Select kindSelect = Select("Kind").Options(OptionsOf({"IdCard", "TinCertificate"})).Value(&kind);
  kindSelect.Preset("\"Passport\" is not a kind");
  Form form{Group{Input("Name").Value(&name), mailInput}, Group{kindSelect}};

  // The form opens on the first field that carries a message, here index 1.
  EXPECT_EQ(form.fieldIndex(), 1u) << "starts on the field with the message";
  std::string view = Joined(form.View(kSize));
  // The first message line is prefixed "✗ " and continuation lines are indented two spaces, so an
  // embedded newline stays a line break.
  EXPECT_NE(view.find("✗ Email: it contains a blank\n"), std::string::npos) << view;
  EXPECT_NE(view.find("  remove the blank\n"), std::string::npos) << view;
  form.Reset();
  EXPECT_EQ(form.focused().error(), "Email: it contains a blank\nremove the blank") << "kept until fixed";

  // Editing re-checks at once: the check's own message replaces the preset one, then clears.
  form.Update(K(KeyType::Home));
  // After Home, six Rights move past "office", putting the cursor on the blank that Delete
  // removes.
  for (int i = 0; i < 6; ++i) form.Update(K(KeyType::Right));
  form.Update(K(KeyType::Delete));
  EXPECT_EQ(mail, "office@acme.example");
  EXPECT_EQ(form.focused().error(), "");
  EXPECT_EQ(form.Update(kEnter), Outcome::GroupDone);
  EXPECT_NE(Joined(form.View(kSize)).find("\"Passport\" is not a kind"), std::string::npos);
  // "Passport" matched no option, so the pointer starts on the first option and Enter chooses
  // "IdCard".
  EXPECT_EQ(form.Update(kEnter), Outcome::Done);
  EXPECT_EQ(kind, "IdCard");

  form.Reset();
  EXPECT_EQ(form.fieldIndex(), 0u);
  EXPECT_EQ(Joined(form.View(kSize)).find("✗"), std::string::npos) << "fixed messages stay gone";
}

// ---- abort errors ----

TEST(UserAbort, RecognisedDirectlyOrWrappedNeverByText) {
  // IsUserAbort follows the wrap chain of plain errors and records to find ErrUserAborted. An
  // error whose text only reads like an abort does not count, and neither does cancellation.
  struct Case {
    std::string name;
    errs::error err;
    bool want;
  };
  const std::vector<Case> cases = {
      {"the abort error", ErrUserAborted(), true},
      {"wrapped in a plain error", errs::error::plain("menu: failed", ErrUserAborted()), true},
      {"wrapped in a record",
       errs::Wrap(ErrUserAborted(), errs::CatInternal, errs::Code::Internal, "form failed"), true},
      {"a record that only says so", errs::error(errs::UsageErrorf("sign-in: user aborted the prompt")),
       false},
      {"a plain error that only says so", errs::error::plain("user aborted"), false},
      {"another error", errs::error::plain("boom"), false},
      {"cancellation", errs::error::canceled(), false},
      {"no error", errs::error(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsUserAbort(c.err), c.want) << c.name;
  EXPECT_EQ(ErrUserAborted().text(), "user aborted");
}

// ---- inline drawing ----

TEST(InlineScreen, LineRowsAndCursorCellsFollowTheTerminalWidth) {
  // LineRows gives the rows a line takes at a width, and CursorCell gives the (row, column) just
  // after it. Escape sequences take no columns and wide characters take two. For "日本語" at five
  // columns, two characters fill four columns and the third cannot fit in the last one, so it
  // wraps to (1, 2).
  struct Case {
    std::string text;
    int cols;
    int rows;
    std::pair<int, int> cell;
  };
  const std::vector<Case> cases = {
      {"", 10, 1, {0, 0}},      {"abc", 10, 1, {0, 3}},
      {"abcd", 4, 1, {1, 0}},  // a full row: what follows starts on the next one
      {"abcde", 4, 2, {1, 1}},  {"\x1b[1mab\x1b[0m", 2, 1, {1, 0}},
      {"日本語", 5, 2, {1, 2}},  // the third wide character does not fit in the last column
      {"aé日", 3, 2, {1, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cols);
    EXPECT_EQ(LineRows(c.text, c.cols), c.rows) << testing::PrintToString(c.text) << " at " << c.cols;
    EXPECT_EQ(CursorCell(c.text, c.cols), c.cell) << testing::PrintToString(c.text) << " at " << c.cols;
  }
}

// A draw hides the cursor, returns to the block's top, clears below, and writes the lines joined
// by CRLF. It then moves up and right to the cursor cell and shows the cursor again.
TEST(InlineScreen, RedrawMovesUpOverWrappedLinesAndPlacesTheCursor) {
  util::StringWriter out;
  InlineScreen screen(out);
  // Two logical lines, the first wrapping over three rows of a 4-column terminal.
  Frame f{{"0123456789", "ab"}, 0, 6};
  ASSERT_TRUE(screen.Draw(f, 4));
  // Cursor at byte 6: row 1, column 2; the block ends on row 3, so it goes up two rows.
  EXPECT_EQ(out.str(), "\x1b[?25l\r\x1b[J0123456789\r\nab\x1b[2A\r\x1b[2C\x1b[?25h");
  out.clear();
  // The screen remembers the cursor was left on row 1 of the old block, so one move up reaches the
  // top. With no cursor line, the cursor is left hidden.
  Frame hidden{{"x"}, -1, 0};
  ASSERT_TRUE(screen.Draw(hidden, 4));
  EXPECT_EQ(out.str(), "\x1b[?25l\x1b[1A\r\x1b[Jx");
  out.clear();
  // A commit writes final lines ending in CRLF, leaving them above any later drawing and without
  // moving up first.
  ASSERT_TRUE(screen.Commit({"done: 1"}, 4));
  EXPECT_EQ(out.str(), "\r\x1b[Jdone: 1\r\n");
  out.clear();
  ASSERT_TRUE(screen.Draw(Frame{{"a", "b", "c"}, -1, 0}, 4));
  out.clear();
  // The three-line frame left the cursor on its last row, so clearing moves up two rows before
  // erasing.
  ASSERT_TRUE(screen.Clear(4));
  EXPECT_EQ(out.str(), "\x1b[2A\r\x1b[J");
}

// At width 5 the old "0123456789" takes two rows where it took one at width 20. With "z", the old
// block spans three rows, so the redraw moves up two.
TEST(InlineScreen, ResizeCountsTheOldLinesAtTheNewWidth) {
  util::StringWriter out;
  InlineScreen screen(out);
  ASSERT_TRUE(screen.Draw(Frame{{"0123456789", "z"}, -1, 0}, 20));
  out.clear();
  ASSERT_TRUE(screen.Draw(Frame{{"y"}, -1, 0}, 5));
  EXPECT_EQ(out.str(), "\x1b[?25l\x1b[2A\r\x1b[Jy");
}

// ---- the terminal layer ----

TEST(FormRun, RefusesInputThatIsNotATerminal) {
  // A pipe's read end is not a terminal. Run must fail with a message mentioning "terminal" and a
  // hint, writing nothing to the output.
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string v;
  Form form{Group{Input("A").Value(&v)}};
  util::StringWriter out;
  auto r = form.Run({}, fds[0], out);
  ::close(fds[0]);
  ::close(fds[1]);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("terminal"), std::string::npos);
  ASSERT_NE(errs::AsError(r.error()), nullptr);
  EXPECT_FALSE(errs::AsError(r.error())->Hint.empty());
  EXPECT_EQ(out.str(), "");
}

}  // namespace
}  // namespace tamrix::tui
