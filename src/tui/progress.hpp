// The live progress line of a batch on the error stream: a bar, done/total, failed, unknown,
// rows per second and time left, fitted to the terminal's width and redrawn at most ten times a
// second from a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "util/io.hpp"

namespace tamrix::tui {

// What the line shows.
struct ProgressCounts {
  std::size_t total = 0;
  std::size_t finished = 0;
  std::size_t failed = 0;
  std::size_t unknown = 0;
  std::size_t earlier = 0;  // finished rows that were done before this run (not in the rate)
};

// The line for `c` after `elapsed`, at most `width` cells wide (no line break, no escapes): the
// parts that do not fit are left out from the right, the bar shrinks first.
std::string ProgressText(const ProgressCounts& c, std::chrono::nanoseconds elapsed, std::size_t width);

// The line written every ten seconds (and at the end) when the error stream is no terminal:
// "progress: 120 done, 3 failed, 177 left" (done counts every finished row that did not fail).
std::string PlainProgressText(const ProgressCounts& c);

// How the progress is shown.
enum class ProgressMode {
  Off,       // not at all (--quiet)
  Terminal,  // one line redrawn in place
  Plain,     // a plain line every ten seconds and at the end
};

// Draws the progress on `w` while it lives, as `mode` says.
class ProgressLine {
 public:
  ProgressLine(util::Writer& w, ProgressMode mode, std::size_t total,
               std::function<std::optional<int>()> width);
  ProgressLine(const ProgressLine&) = delete;
  ProgressLine& operator=(const ProgressLine&) = delete;
  ~ProgressLine();

  // New counts; drawn with the next redraw (never more than ten a second).
  void Update(const ProgressCounts& c);
  // Writes `text` (whole lines) on lines of its own: the progress line is cleared first and drawn
  // again after it.
  void Notice(std::string_view text);
  // Erases the line (or writes the last plain line) and stops drawing (also done by the destructor).
  void Finish();

 private:
  void loop(std::stop_token stop);
  void loopPlain(std::stop_token stop);

  util::Writer& w_;
  ProgressMode mode_;
  std::mutex writeMu_;  // one writer at a time on w_
  std::function<std::optional<int>()> width_;
  std::chrono::steady_clock::time_point started_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  ProgressCounts counts_;
  bool dirty_ = true;
  bool drawn_ = false;
  std::jthread thread_;
};

}  // namespace tamrix::tui
