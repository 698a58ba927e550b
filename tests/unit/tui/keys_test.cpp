/*
 * Checks key decoding from two sides: DecodeKeys turns one complete byte string into a list of Key
 * values, and a KeyDecoder object takes bytes in chunks. On the decoder, Feed adds bytes, Next
 * hands out finished keys, Pending reports whether an incomplete sequence is held back, and Flush
 * resolves that remainder. Each table pairs input bytes with the expected keys. On failure the
 * bytes and the decoded key names are printed, so a mismatch can be read off directly.
 */
#include "tui/keys.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tamrix::tui {
namespace {

// Builds an expected Key of type t; the text stays empty except for Runes and Paste keys, which
// carry characters.
Key K(KeyType t, std::string text = {}) {
  return Key{t, std::move(text)};
}
// Consecutive printable characters are expected as one Runes key holding the whole run, not one
// key per character.
Key Runes(std::string text) {
  return K(KeyType::Runes, std::move(text));
}

// Joins KeyName of every key, each followed by a blank, so a failure message lists what was
// actually decoded.
std::string Names(const std::vector<Key>& keys) {
  std::string out;
  for (const auto& k : keys) out += KeyName(k) + " ";
  return out;
}

struct DecodeCase {
  std::string bytes;
  std::vector<Key> want;
};

TEST(KeyDecoder, DecodesByteSequences) {
  // Each case is one whole read. One key may arrive under several byte forms: Home comes as CSI H,
  // SS3 H, CSI 1~, CSI 7~ or Ctrl+A. Modifier parameters such as ;5 are dropped, so Ctrl+Right
  // decodes as plain Right.
  const std::vector<DecodeCase> cases = {
      {"a", {Runes("a")}},
      {"héllo wörld", {Runes("héllo wörld")}},
      {"日本😀", {Runes("日本😀")}},
      {"\r", {K(KeyType::Enter)}},
      {"\n", {K(KeyType::Enter)}},
      {"\x1bOM", {K(KeyType::Enter)}},
      {"\t", {K(KeyType::Tab)}},
      {"\x1b[Z", {K(KeyType::ShiftTab)}},
      {"\x7f", {K(KeyType::Backspace)}},
      {"\x08", {K(KeyType::Backspace)}},
      {"\x1b[3~", {K(KeyType::Delete)}},
      {"\x1b[3;5~", {K(KeyType::Delete)}},
      {"\x1b[A", {K(KeyType::Up)}},
      {"\x1b[B", {K(KeyType::Down)}},
      {"\x1b[C", {K(KeyType::Right)}},
      {"\x1b[D", {K(KeyType::Left)}},
      {"\x1b[1;5C", {K(KeyType::Right)}},
      {"\x1bOA", {K(KeyType::Up)}},
      {"\x1bOB", {K(KeyType::Down)}},
      {"\x1bOC", {K(KeyType::Right)}},
      {"\x1bOD", {K(KeyType::Left)}},
      {"\x1b[H", {K(KeyType::Home)}},
      {"\x1bOH", {K(KeyType::Home)}},
      {"\x1b[1~", {K(KeyType::Home)}},
      {"\x1b[7~", {K(KeyType::Home)}},
      {"\x01", {K(KeyType::Home)}},
      {"\x1b[F", {K(KeyType::End)}},
      {"\x1bOF", {K(KeyType::End)}},
      {"\x1b[4~", {K(KeyType::End)}},
      {"\x1b[8~", {K(KeyType::End)}},
      {"\x05", {K(KeyType::End)}},
      {"\x15", {K(KeyType::KillToStart)}},
      {"\x0b", {K(KeyType::KillToEnd)}},
      {"\x03", {K(KeyType::CtrlC)}},
      {"\x1b", {K(KeyType::Esc)}},
      {"\x1b\x1b", {K(KeyType::Esc), K(KeyType::Esc)}},
      // Keys the forms do not use still come out whole, so their bytes never turn into text.
      {"\x1b[2~", {K(KeyType::Unknown)}},
      {"\x1b[15~", {K(KeyType::Unknown)}},
      {"\x1b"
       "b",
       {K(KeyType::Unknown)}},
      {"\x1bé", {K(KeyType::Unknown)}},
      {"\x1a", {K(KeyType::Unknown)}},
      // Several keys in one read, as when typing fast or pasting without bracketed paste.
      {"ab\rcd", {Runes("ab"), K(KeyType::Enter), Runes("cd")}},
      {"x\x1b[Dy", {Runes("x"), K(KeyType::Left), Runes("y")}},
      {"\x1b[A\x1b[A", {K(KeyType::Up), K(KeyType::Up)}},
      // Bracketed paste: one key, control characters (line breaks, tabs) removed.
      {"\x1b[200~one\r\ntwo\tthree\x1b[201~", {K(KeyType::Paste, "onetwothree")}},
      {"\x1b[200~tök\x1b[201~\r", {K(KeyType::Paste, "tök"), K(KeyType::Enter)}},
      {"\x1b[200~\x1b[201~", {K(KeyType::Paste, "")}},
      // Invalid UTF-8 and C1 control characters are dropped, never passed on as text.
      {"a\xff"
       "b",
       {Runes("a"), Runes("b")}},
      {"\xc3(", {Runes("(")}},
      {"\xc2\x85", {}},
      {"\xed\xa0\x80", {}},
      {"", {}},
  };
  // Cases with an empty want list expect every byte to be dropped rather than passed on as text.
  for (const auto& c : cases) {
    auto got = DecodeKeys(c.bytes);
    EXPECT_EQ(got, c.want) << "bytes " << testing::PrintToString(c.bytes) << " gave " << Names(got);
  }
}

// One streaming scenario: keys are collected after each chunk, and then the decoder state is
// checked before and after Flush.
struct ChunkCase {
  std::string name;
  std::vector<std::string> chunks;  // fed one after another, keys taken after each
  // Keys expected from Next across all chunks, before any flush.
  std::vector<Key> beforeFlush;
  bool pending;  // bytes still waiting after the last chunk
  // What Flush returns for the held-back bytes: a lone Esc becomes Esc, an unfinished paste keeps
  // its text, and unfinished CSI or UTF-8 bytes give nothing.
  std::vector<Key> afterFlush;
};

TEST(KeyDecoder, WaitsForSplitSequencesAndResolvesThemOnFlush) {
  // A split CSI, SS3, UTF-8 character or paste must yield nothing until its last byte arrives;
  // then exactly one key comes out.
  const std::vector<ChunkCase> cases = {
      {"csi split", {"\x1b", "[", "A"}, {K(KeyType::Up)}, false, {}},
      {"ss3 split", {"\x1bO", "D"}, {K(KeyType::Left)}, false, {}},
      {"utf8 split", {"\xe6", "\x97", "\xa5"}, {Runes("日")}, false, {}},
      {"text then split utf8", {"a\xc3", "\xa9"}, {Runes("a"), Runes("é")}, false, {}},
      {"paste split", {"\x1b[200~ab", "cd\x1b[2", "01~"}, {K(KeyType::Paste, "abcd")}, false, {}},
      {"lone esc after timeout", {"\x1b"}, {}, true, {K(KeyType::Esc)}},
      {"text then lone esc", {"ok\x1b"}, {Runes("ok")}, true, {K(KeyType::Esc)}},
      {"unfinished csi is dropped", {"\x1b[1;"}, {}, true, {}},
      {"unfinished utf8 is dropped", {"\xe6\x97"}, {}, true, {}},
      {"unfinished paste keeps its text", {"\x1b[200~half"}, {}, true, {K(KeyType::Paste, "half")}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh decoder per case, so bytes held in one scenario cannot leak into the next.
    KeyDecoder d;
    std::vector<Key> got;
    for (const auto& chunk : c.chunks) {
      // Next is drained after every Feed, as a terminal reader would; a key completed by this
      // chunk must be available at once.
      d.Feed(chunk);
      while (auto k = d.Next()) got.push_back(*k);
    }
    EXPECT_EQ(got, c.beforeFlush) << c.name << ": " << Names(got);
    // True only while bytes are held back; for example, a trailing Esc could still start a
    // sequence.
    EXPECT_EQ(d.Pending(), c.pending) << c.name;
    auto flushed = d.Flush();
    EXPECT_EQ(flushed, c.afterFlush) << c.name << ": " << Names(flushed);
    // After Flush nothing may stay held, whatever the case.
    EXPECT_FALSE(d.Pending()) << c.name;
  }
}

}  // namespace
}  // namespace tamrix::tui
