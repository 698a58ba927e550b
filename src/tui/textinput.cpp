/*
 * Keeps a caller-owned string and a byte cursor that always sits on the first byte of a UTF-8
 * character, found by skipping continuation bytes. Apply turns one key into one edit and reports
 * whether the text changed. Insert and erase zero the bytes the string stops using, both when it
 * grows and when it shrinks.
 */
#include "tui/textinput.hpp"

#include <algorithm>

#include "util/strings.hpp"

namespace tamrix::tui {

namespace {

// Continuation bytes have the form 10xxxxxx: 0xA9 & 0xC0 is 0x80, while the lead byte 0xC3 gives
// 0xC0.
bool isContinuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

TextBuffer::TextBuffer(std::string* text, std::size_t cursor) : text_(text) {
  // The default npos clamps to the end; a cursor inside a character then moves back to that
  // character's lead byte.
  cursor_ = std::min(cursor, text->size());
  while (cursor_ > 0 && cursor_ < text->size() && isContinuation((*text)[cursor_])) --cursor_;
}

bool TextBuffer::Apply(const Key& k) {
  switch (k.type) {
    case KeyType::Runes:
    case KeyType::Paste:
      Insert(k.text);
      return !k.text.empty();
    case KeyType::Backspace:
      return Backspace();
    case KeyType::Delete:
      return Delete();
    case KeyType::Left:
      Left();
      return false;
    case KeyType::Right:
      Right();
      return false;
    case KeyType::Home:
      Home();
      return false;
    case KeyType::End:
      End();
      return false;
    case KeyType::KillToStart:
      return KillToStart();
    case KeyType::KillToEnd:
      return KillToEnd();
    default:
      return false;
  }
}

void TextBuffer::Insert(std::string_view s) {
  std::string& t = *text_;
  if (t.size() + s.size() > t.capacity()) {
    // Grow into a fresh allocation ourselves so the old one can be wiped before it is freed.
    std::string grown;
    // At least doubles the capacity: with capacity 15, size 14 and 5 bytes to insert, max(30, 19)
    // is 30. The old storage is zeroed first and is freed when grown leaves scope.
    grown.reserve(std::max(t.capacity() * 2, t.size() + s.size()));
    grown.append(t);
    util::SecureZero(t.data(), t.size());
    t.swap(grown);
  }
  t.insert(cursor_, s);
  cursor_ += s.size();
}

bool TextBuffer::Backspace() {
  if (cursor_ == 0) return false;
  std::size_t from = prevBoundary(cursor_);
  erase(from, cursor_);
  cursor_ = from;
  return true;
}

bool TextBuffer::Delete() {
  if (cursor_ >= text_->size()) return false;
  erase(cursor_, nextBoundary(cursor_));
  return true;
}

void TextBuffer::Left() {
  cursor_ = prevBoundary(cursor_);
}

void TextBuffer::Right() {
  cursor_ = nextBoundary(cursor_);
}

bool TextBuffer::KillToStart() {
  if (cursor_ == 0) return false;
  erase(0, cursor_);
  cursor_ = 0;
  return true;
}

bool TextBuffer::KillToEnd() {
  if (cursor_ >= text_->size()) return false;
  erase(cursor_, text_->size());
  return true;
}

// For "aé" (61 C3 A9), 3 steps to 2, a continuation byte, and then to 1, the lead byte.
std::size_t TextBuffer::prevBoundary(std::size_t i) const {
  if (i == 0) return 0;
  --i;
  while (i > 0 && isContinuation((*text_)[i])) --i;
  return i;
}

std::size_t TextBuffer::nextBoundary(std::size_t i) const {
  const std::string& t = *text_;
  if (i >= t.size()) return t.size();
  ++i;
  while (i < t.size() && isContinuation(t[i])) ++i;
  return i;
}

void TextBuffer::erase(std::size_t from, std::size_t to) {
  std::string& t = *text_;
  // Shifts the tail over the gap, then zeroes the n stale bytes at the end before shrinking. For
  // example, "abcdef" with erase(1, 3) becomes "adefef", and the resize leaves "adef".
  std::size_t n = to - from;
  std::copy(t.begin() + static_cast<std::ptrdiff_t>(to), t.end(),
            t.begin() + static_cast<std::ptrdiff_t>(from));
  util::SecureZero(t.data() + t.size() - n, n);
  t.resize(t.size() - n);
}

}  // namespace tamrix::tui
