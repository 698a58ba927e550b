/*
 * Turns terminal bytes into Key values. Next repeatedly runs scan over the buffered bytes and
 * erases what each result used. scan looks at the first byte: ESC leads to scanEscape (CSI through
 * scanCSI, SS3, bracketed paste through scanPaste); anything else goes to scanRunes, which groups
 * printable UTF-8 characters and passes single control bytes to scanControl. Each scanner returns
 * a Scan that says to emit a key, drop bytes, or wait for more, and Flush settles whatever is
 * still waiting once no more bytes come.
 */
#include "tui/keys.hpp"

#include <fmt/format.h>

#include "util/strings.hpp"

namespace tamrix::tui {

namespace {

constexpr char kEsc = '\x1b';
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

// What the decoder found at the start of its buffer.
struct Scan {
  // Done emits `key` and consumes `used` bytes; Skip drops `used` bytes without a key; Incomplete
  // consumes nothing (used stays 0) until more bytes arrive.
  enum Kind { Done, Incomplete, Skip } kind = Incomplete;
  Key key;
  std::size_t used = 0;
};

Scan done(KeyType t, std::size_t used, std::string text = {}) {
  return {Scan::Done, Key{t, std::move(text)}, used};
}
Scan incomplete() {
  return {};
}
Scan skip(std::size_t used) {
  return {Scan::Skip, {}, used};
}

enum class Rune { Printable, Control, Invalid, Incomplete };

// Classifies the character at s[i] and sets `len` to its byte length (1 for invalid bytes).
Rune classify(std::string_view s, std::size_t i, std::size_t& len) {
  auto c = static_cast<unsigned char>(s[i]);
  len = util::Utf8SequenceLength(c);
  if (len == 0) {
    len = 1;
    return Rune::Invalid;
  }
  if (len == 1) return (c < 0x20 || c == 0x7F) ? Rune::Control : Rune::Printable;
  // A character cut off by the end of the buffer is waited for only while every byte present after
  // the lead byte is a continuation byte. For example "\xC3" alone is Incomplete, but "\xC3a" is
  // Invalid with len 1, so the 'a' is decoded next.
  if (i + len > s.size()) {
    for (std::size_t k = i + 1; k < s.size(); ++k) {
      if ((static_cast<unsigned char>(s[k]) & 0xC0) != 0x80) {
        len = 1;
        return Rune::Invalid;
      }
    }
    return Rune::Incomplete;
  }
  std::string_view r = s.substr(i, len);
  // Any change util::ValidUTF8 makes marks the sequence as invalid. Only the lead byte is dropped,
  // so the bytes after it are classified again.
  if (util::ValidUTF8(r) != r) {
    len = 1;
    return Rune::Invalid;
  }
  // U+0080..U+009F are the C1 control characters.
  if (c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0) return Rune::Control;
  return Rune::Printable;
}

// The printable characters of `s`; control characters and invalid bytes are dropped.
std::string printableOnly(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t len = 0;
    // For an Incomplete character at the end, len runs past the buffer, so the loop ends and the
    // fragment is dropped. Control characters such as '\n' are dropped too, so a pasted line break
    // never acts as Enter.
    if (classify(s, i, len) == Rune::Printable) out.append(s.substr(i, len));
    i += len;
  }
  return out;
}

// The final byte of a CSI or SS3 sequence; for example ESC [ A and ESC O A both give Up.
KeyType cursorKey(char final) {
  switch (final) {
    case 'A':
      return KeyType::Up;
    case 'B':
      return KeyType::Down;
    case 'C':
      return KeyType::Right;
    case 'D':
      return KeyType::Left;
    case 'H':
      return KeyType::Home;
    case 'F':
      return KeyType::End;
    default:
      return KeyType::Unknown;
  }
}

KeyType tildeKey(std::string_view params) {
  // Modifiers follow a ';' ("3;5~" is Ctrl+Delete); the key is the first number.
  std::string_view first = params.substr(0, params.find(';'));
  // Without a ';', find returns npos and `first` is the whole parameter string.
  if (first == "1" || first == "7") return KeyType::Home;
  if (first == "4" || first == "8") return KeyType::End;
  if (first == "3") return KeyType::Delete;
  return KeyType::Unknown;
}

Scan scanPaste(std::string_view s) {
  // A paste stays Incomplete until its end marker has arrived, so a paste split across reads is
  // put back together.
  std::size_t end = s.find(kPasteEnd, kPasteStart.size());
  if (end == std::string_view::npos) return incomplete();
  std::string_view body = s.substr(kPasteStart.size(), end - kPasteStart.size());
  return done(KeyType::Paste, end + kPasteEnd.size(), printableOnly(body));
}

// s starts with ESC '['.
Scan scanCSI(std::string_view s) {
  // CSI layout: parameter bytes 0x30..0x3F, then intermediate bytes 0x20..0x2F, then one final
  // byte 0x40..0x7E. For example "\x1b[3;5~" has params "3;5" and final '~', and uses 6 bytes.
  std::size_t i = 2;
  while (i < s.size() && s[i] >= 0x30 && s[i] <= 0x3F) ++i;
  std::size_t paramsEnd = i;
  while (i < s.size() && s[i] >= 0x20 && s[i] <= 0x2F) ++i;
  if (i >= s.size()) return incomplete();
  char final = s[i];
  // skip(i) keeps the offending byte, so it is scanned again as the start of the next key. For
  // example ESC [ \x01 drops "ESC [" and \x01 then becomes a control key.
  if (final < 0x40 || final > 0x7E) return skip(i);  // malformed: drop what came so far
  std::string_view params = s.substr(2, paramsEnd - 2);
  std::size_t used = i + 1;
  if (final == '~') {
    // The paste is scanned again from the start marker, because its body follows the "200~" just
    // read.
    if (params == "200") return scanPaste(s);
    return done(tildeKey(params), used);
  }
  if (final == 'Z') return done(KeyType::ShiftTab, used);
  return done(cursorKey(final), used);
}

Scan scanEscape(std::string_view s) {
  if (s.size() < 2) return incomplete();
  if (s[1] == '[') return scanCSI(s);
  if (s[1] == 'O') {
    if (s.size() < 3) return incomplete();
    // An SS3 sequence is always three bytes; 'M' is the keypad Enter.
    if (s[2] == 'M') return done(KeyType::Enter, 3);
    return done(cursorKey(s[2]), 3);
  }
  // ESC ESC: only the first is consumed as Esc, and the second is examined afresh.
  if (s[1] == kEsc) return done(KeyType::Esc, 1);
  // Alt+key: one character after ESC; not used by the forms.
  std::size_t len = 0;
  // The character after ESC is consumed with it, so an Alt+letter is never typed as text. If that
  // character is still incomplete, the whole sequence waits.
  if (classify(s, 1, len) == Rune::Incomplete) return incomplete();
  return done(KeyType::Unknown, 1 + len);
}

// Only a single control byte reaches here. Both DEL and BS mean Backspace, Ctrl+A/E move to
// Home/End, Ctrl+U/K kill text, and every other byte is Unknown.
Scan scanControl(unsigned char c) {
  switch (c) {
    case '\r':
    case '\n':
      return done(KeyType::Enter, 1);
    case '\t':
      return done(KeyType::Tab, 1);
    case 0x7F:
    case 0x08:
      return done(KeyType::Backspace, 1);
    case 0x01:
      return done(KeyType::Home, 1);
    case 0x05:
      return done(KeyType::End, 1);
    case 0x15:
      return done(KeyType::KillToStart, 1);
    case 0x0B:
      return done(KeyType::KillToEnd, 1);
    case 0x03:
      return done(KeyType::CtrlC, 1);
    default:
      return done(KeyType::Unknown, 1);
  }
}

// A run of printable characters; stops before the first other byte.
Scan scanRunes(std::string_view s) {
  // A run stops at the first non-printable character, so "ab\r" gives Runes("ab") now and Enter on
  // the next call. Only when that character comes first is it waited for, skipped (invalid bytes
  // and C1 controls) or decoded as a control key.
  std::size_t i = 0;
  for (;;) {
    if (i >= s.size()) break;
    std::size_t len = 0;
    Rune r = classify(s, i, len);
    if (r != Rune::Printable) {
      if (i > 0) break;
      if (r == Rune::Incomplete) return incomplete();
      if (r == Rune::Invalid || len > 1) return skip(len);  // invalid bytes, C1 controls
      return scanControl(static_cast<unsigned char>(s[0]));
    }
    i += len;
  }
  return done(KeyType::Runes, i, std::string(s.substr(0, i)));
}

Scan scan(std::string_view s) {
  if (s.empty()) return incomplete();
  if (s[0] == kEsc) return scanEscape(s);
  return scanRunes(s);
}

}  // namespace

std::string KeyName(const Key& k) {
  static constexpr std::string_view kNames[] = {
      "Runes", "Paste", "Enter", "Tab", "ShiftTab",    "Backspace", "Delete", "Left", "Right",
      "Up",    "Down",  "Home",  "End", "KillToStart", "KillToEnd", "CtrlC",  "Esc",  "Unknown"};
  // Indexed by the enumerator's value, so this list must follow KeyType's order.
  std::string_view name = kNames[static_cast<int>(k.type)];
  if (k.type == KeyType::Runes || k.type == KeyType::Paste) {
    return fmt::format("{}({})", name, util::Quote(k.text));
  }
  return std::string(name);
}

void KeyDecoder::Feed(std::string_view bytes) {
  buf_.append(bytes);
}

std::optional<Key> KeyDecoder::Next() {
  // Skipped bytes do not end the loop; it returns nothing only on Incomplete, which includes an
  // empty buffer.
  for (;;) {
    Scan s = scan(buf_);
    if (s.kind == Scan::Incomplete) return std::nullopt;
    buf_.erase(0, s.used);
    if (s.kind == Scan::Done) return std::move(s.key);
  }
}

std::vector<Key> KeyDecoder::Flush() {
  std::vector<Key> keys;
  while (auto k = Next()) keys.push_back(std::move(*k));
  // A buffer that holds just ESC is the Esc key. An unfinished CSI such as "ESC [" is dropped.
  if (buf_ == std::string_view("\x1b")) {
    keys.push_back(Key{KeyType::Esc, {}});
  } else if (buf_.starts_with(kPasteStart)) {
    keys.push_back(Key{KeyType::Paste, printableOnly(std::string_view(buf_).substr(kPasteStart.size()))});
  }
  // Anything else left is an unfinished sequence or character that will not be completed.
  buf_.clear();
  return keys;
}

std::vector<Key> DecodeKeys(std::string_view bytes) {
  KeyDecoder d;
  d.Feed(bytes);
  // Flush runs at once, so a trailing lone ESC counts as Esc without any timeout.
  return d.Flush();
}

}  // namespace tamrix::tui
