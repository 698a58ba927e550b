// The editing model of a one-line text field, independent of any terminal: a text and a cursor
// that moves by whole characters (UTF-8 code points).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "tui/keys.hpp"

namespace tamrix::tui {

// Edits a string in place. Memory the text leaves behind (when it shrinks or grows into a new
// allocation) is zeroed, so a password typed here leaves no stray copies.
class TextBuffer {
 public:
  // Edits `*text` (must outlive the buffer) with the cursor at byte `cursor` (clamped to the text
  // and moved back to a character boundary); by default at the end.
  explicit TextBuffer(std::string* text, std::size_t cursor = std::string::npos);

  const std::string& text() const { return *text_; }
  // Byte offset of the cursor, always at a character boundary.
  std::size_t cursor() const { return cursor_; }
  // Applies an editing key (text, Backspace, Delete, Left, Right, Home, End, kills); other keys are
  // ignored. Returns true when the text changed.
  bool Apply(const Key& k);

  void Insert(std::string_view s);
  bool Backspace();
  bool Delete();
  void Left();
  void Right();
  void Home() { cursor_ = 0; }
  void End() { cursor_ = text_->size(); }
  bool KillToStart();
  bool KillToEnd();

 private:
  std::size_t prevBoundary(std::size_t i) const;
  std::size_t nextBoundary(std::size_t i) const;
  // Removes [from, to) and zeroes the bytes the text no longer uses.
  void erase(std::size_t from, std::size_t to);

  std::string* text_;
  std::size_t cursor_ = 0;
};

}  // namespace tamrix::tui
