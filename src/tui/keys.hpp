// Keys decoded from the raw bytes a terminal sends in key-by-key mode: printable text, control
// keys, CSI and SS3 escape sequences, bracketed paste, and Esc on its own (told apart from the start
// of a sequence by a short wait for more bytes).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::tui {

enum class KeyType {
  Runes,  // printable characters typed (several when they arrived together); see `text`
  Paste,  // bracketed paste, control characters removed; see `text`
  Enter,
  Tab,
  ShiftTab,
  Backspace,
  Delete,
  Left,
  Right,
  Up,
  Down,
  Home,         // also Ctrl+A
  End,          // also Ctrl+E
  KillToStart,  // Ctrl+U
  KillToEnd,    // Ctrl+K
  CtrlC,
  Esc,
  Unknown,  // any other control key or sequence; ignored by the forms
};

// One decoded key.
struct Key {
  KeyType type = KeyType::Unknown;
  std::string text;  // the characters of Runes and Paste (valid UTF-8), empty otherwise

  bool operator==(const Key&) const = default;
};

// A readable name for a key, for test messages ("Runes(\"ab\")", "Enter", ...).
std::string KeyName(const Key& k);

// How long to wait for the rest of an escape sequence before a lone Esc counts as the Esc key.
inline constexpr int kEscTimeoutMs = 40;

// Turns bytes into keys. Bytes may arrive split anywhere; an incomplete sequence at the end waits
// for the next Feed, or for Flush when no more bytes came within kEscTimeoutMs.
class KeyDecoder {
 public:
  // Appends bytes read from the terminal.
  void Feed(std::string_view bytes);
  // The next complete key, or nothing when the buffer is empty or holds only an incomplete
  // sequence.
  std::optional<Key> Next();
  // True when bytes are waiting for the rest of their sequence.
  bool Pending() const { return !buf_.empty(); }
  // Resolves what is waiting after the timeout: a lone Esc becomes the Esc key, an unfinished paste
  // its text so far; other fragments are dropped.
  std::vector<Key> Flush();

 private:
  std::string buf_;
};

// Decodes a complete byte string (Feed, every Next, then Flush).
std::vector<Key> DecodeKeys(std::string_view bytes);

}  // namespace tamrix::tui
