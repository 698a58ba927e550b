// A streaming reader of comma-separated values as RFC 4180 writes them: a record per line, fields
// in double quotes may hold the delimiter (a comma, or another one such as ";" or a tab), doubled
// quotes and line breaks; lines end in CRLF or LF; a
// UTF-8 byte order mark at the start is skipped. Every record knows the line it starts on.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "errs/errs.hpp"

namespace tamrix::onboard {

// Fills up to `cap` bytes of `buf` with the next bytes of the input; 0 at its end.
using ByteSource = std::function<errs::Result<std::size_t>(char* buf, std::size_t cap)>;

// A source over text in memory (which must outlive the source).
ByteSource TextSource(std::string_view text);

// One record: its fields and the line (counted from 1) it starts on.
struct CsvRecord {
  std::vector<std::string> fields;
  int line = 0;
};

// Reads records one at a time; memory holds one buffer and the current record only.
class CsvReader {
 public:
  explicit CsvReader(ByteSource source, char delimiter = ',');
  // A reader over text in memory (which must outlive the reader).
  static CsvReader FromText(std::string_view text, char delimiter = ',');

  // The next record into `rec`; false at the end of the input. Empty lines are skipped. A
  // malformed record (a quote left open at the end, a character after a closing quote, a quote
  // inside an unquoted field) is a plain error "line N: ..." naming where it is; the reader
  // cannot go on after one. Errors of the source are passed on.
  errs::Result<bool> Next(CsvRecord& rec);

 private:
  // The next byte (0..255), or -1 at the end of the input.
  errs::Result<int> get();
  // Looks at the next byte without taking it.
  errs::Result<int> peek();
  // Appends to `field` the bytes already in the buffer up to the first one of `stops`.
  void takeRun(std::string& field, std::string_view stops);

  ByteSource source_;
  char delimiter_;
  std::string stops_;  // what ends an unquoted run: the delimiter, line ends, a quote
  std::string buf_;
  std::string pushback_;  // bytes taken while looking for a byte order mark
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  bool started_ = false;
  int line_ = 1;
};

}  // namespace tamrix::onboard
