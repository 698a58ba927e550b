// Output streams that the invocation context carries, so tests can capture what a command writes.
#pragma once

#include <string>
#include <string_view>

#include "errs/errs.hpp"

namespace tamrix::util {

// Where text goes. A writer backed by an operating-system file reports its descriptor.
class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of `data`; returns the error of the failed write.
  virtual errs::Result<void> Write(std::string_view data) = 0;
  // The file descriptor behind this writer, or -1 when it is not an OS file.
  virtual int Fd() const { return -1; }
};

// Writes straight to a file descriptor (no buffering), retrying short writes.
class FdWriter final : public Writer {
 public:
  explicit FdWriter(int fd, std::string name = {}) : fd_(fd), name_(std::move(name)) {}
  errs::Result<void> Write(std::string_view data) override;
  int Fd() const override { return fd_; }

 private:
  int fd_;
  std::string name_;
};

// Collects everything in memory.
class StringWriter final : public Writer {
 public:
  errs::Result<void> Write(std::string_view data) override {
    data_.append(data);
    return {};
  }
  const std::string& str() const { return data_; }
  void clear() { data_.clear(); }

 private:
  std::string data_;
};

// True when `fd` is open and its file mode marks a character device (a terminal, /dev/null).
bool IsCharDevice(int fd);
// True when the writer is an OS file whose mode marks a character device.
bool IsCharDevice(const Writer& w);

// The three standard streams of one invocation.
struct IoStreams {
  int in = 0;
  Writer* out = nullptr;
  Writer* err = nullptr;
};

// Process-wide writers on descriptors 1 and 2.
Writer& Stdout();
Writer& Stderr();

}  // namespace tamrix::util
