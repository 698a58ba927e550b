/*
 * Parses CSV from a pull-style ByteSource, one buffer at a time. peek and get serve bytes first
 * from pushback_, which holds bytes a partial byte order mark consumed, then from a 64 KiB buffer
 * refilled from the source. takeRun copies whole runs of ordinary bytes straight out of the
 * buffer. Next uses these to skip blank lines, split a record into fields and handle quoted fields
 * with doubled quotes and embedded line breaks. line_ counts physical lines, so each record and
 * each error names the line it starts on.
 */
#include "onboard/csv.hpp"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace tamrix::onboard {

namespace {
constexpr std::size_t kBufferSize = std::size_t{64} << 10;
}  // namespace

CsvReader::CsvReader(ByteSource source, char delimiter)
    : source_(std::move(source)),
      delimiter_(delimiter),
      stops_{delimiter, '\r', '\n', '"'},
      buf_(kBufferSize, '\0') {}

ByteSource TextSource(std::string_view text) {
  // Each call copies min(cap, what is left) and moves the offset on. Example: 10 bytes with cap 4
  // give 4, 4, 2, then 0 from then on.
  return [text, at = std::size_t{0}](char* buf, std::size_t cap) mutable -> errs::Result<std::size_t> {
    const std::size_t n = std::min(cap, text.size() - at);
    if (n > 0) std::memcpy(buf, text.data() + at, n);
    at += n;
    return n;
  };
}

CsvReader CsvReader::FromText(std::string_view text, char delimiter) {
  return CsvReader(TextSource(text), delimiter);
}

errs::Result<int> CsvReader::peek() {
  if (!pushback_.empty()) return static_cast<unsigned char>(pushback_.front());
  if (pos_ < len_) return static_cast<unsigned char>(buf_[pos_]);
  if (eof_) return -1;
  // The source is asked only once the buffer is used up. A 0 sets eof_, so the source is never
  // asked again.
  TRY_ASSIGN(const std::size_t n, source_(buf_.data(), buf_.size()));
  pos_ = 0;
  len_ = n;
  if (n == 0) {
    eof_ = true;
    return -1;
  }
  return static_cast<unsigned char>(buf_[0]);
}

errs::Result<int> CsvReader::get() {
  if (!pushback_.empty()) {
    const auto c = static_cast<unsigned char>(pushback_.front());
    pushback_.erase(0, 1);
    return c;
  }
  TRY_ASSIGN(const int c, peek());
  // pos_ moves only past a real byte; at the end it stays.
  if (c >= 0) ++pos_;
  return c;
}

void CsvReader::takeRun(std::string& field, std::string_view stops) {
  // Nothing is taken while pushback_ holds bytes, because they come before the buffer; get hands
  // them out one at a time. Example: with stops ",\r\n\"" and "ab,c" left in the buffer, "ab" is
  // appended and pos_ moves by 2.
  if (!pushback_.empty() || pos_ >= len_) return;
  const std::string_view rest(buf_.data() + pos_, len_ - pos_);
  const std::size_t n = std::min(rest.find_first_of(stops), rest.size());
  field.append(rest.substr(0, n));
  pos_ += n;
}

errs::Result<bool> CsvReader::Next(CsvRecord& rec) {
  // The record's strings are reused from one record to the next, so reading allocates only when a
  // field is longer than the same field was before.
  std::size_t count = 0;
  // Fields are reused by position; count tracks how many this record has used.
  auto nextField = [&]() -> std::string& {
    if (count == rec.fields.size()) rec.fields.emplace_back();
    std::string& f = rec.fields[count++];
    f.clear();
    return f;
  };
  if (!started_) {
    started_ = true;
    // A byte order mark is dropped only when all three bytes are there; a partial one is data.
    static constexpr unsigned char kBOM[] = {0xEF, 0xBB, 0xBF};
    std::string head;
    // Example: input EF BB 78 puts EF and BB into head, stops at the third byte, and pushes both
    // back, so they are read as data.
    for (unsigned char b : kBOM) {
      TRY_ASSIGN(const int c, peek());
      if (c != b) break;
      head.push_back(static_cast<char>(c));
      (void)get();
    }
    if (head.size() < 3) pushback_ = std::move(head);
  }
  for (;;) {
    // Skip empty lines.
    TRY_ASSIGN(int c, peek());
    if (c == -1) return false;
    // A CR followed by LF counts as one line break.
    if (c == '\n' || c == '\r') {
      (void)get();
      if (c == '\r') {
        TRY_ASSIGN(int n, peek());
        if (n == '\n') (void)get();
      }
      ++line_;
      continue;
    }
    break;
  }
  rec.line = line_;
  std::string* field = &nextField();
  for (;;) {
    takeRun(*field, stops_);
    TRY_ASSIGN(int c, get());
    if (c == '"') {
      // A quote is allowed only as the first character of a field.
      if (!field->empty()) {
        return errs::fail(errs::Errorf(
            "line {}: a double quote inside an unquoted field; quote the whole field and double the quote",
            line_));
      }
      // Kept so an unclosed quote is reported at the line it opened on, not at the end of the
      // input.
      const int openedOn = line_;
      for (;;) {
        takeRun(*field, "\"\r\n");
        TRY_ASSIGN(int q, get());
        if (q == -1) {
          return errs::fail(
              errs::Errorf("line {}: the quoted field opened here has no closing double quote", openedOn));
        }
        if (q == '"') {
          TRY_ASSIGN(int n, peek());
          // A doubled quote inside a quoted field stands for one quote character.
          if (n == '"') {
            (void)get();
            field->push_back('"');
            continue;
          }
          break;
        }
        // Line breaks inside quotes still count lines: LF adds one, and CR adds one only when no
        // LF follows, so CRLF counts once through its LF.
        if (q == '\n') ++line_;
        if (q == '\r') {
          TRY_ASSIGN(int n, peek());
          if (n != '\n') ++line_;
        }
        field->push_back(static_cast<char>(q));
      }
      // After the closing quote only a delimiter, a line end or the end of the input may follow.
      TRY_ASSIGN(int after, peek());
      if (after != delimiter_ && after != '\n' && after != '\r' && after != -1) {
        return errs::fail(errs::Errorf(
            "line {}: a character follows the closing double quote of a field; a quote inside a quoted "
            "field must be doubled",
            line_));
      }
      continue;
    }
    if (c == delimiter_) {
      field = &nextField();
      continue;
    }
    // The end of the input also ends a last record that has no line break; the next call then
    // returns false.
    if (c == '\n' || c == '\r' || c == -1) {
      if (c == '\r') {
        TRY_ASSIGN(int n, peek());
        if (n == '\n') (void)get();
      }
      if (c != -1) ++line_;
      // Drops the stale fields left over from an earlier, longer record.
      rec.fields.resize(count);
      return true;
    }
    field->push_back(static_cast<char>(c));
  }
}

}  // namespace tamrix::onboard
