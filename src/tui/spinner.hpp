// The progress spinner every gateway call runs under.
//
// WithSpinner runs one blocking operation on a worker thread and, while it runs, animates a
// one-line spinner with a label on the calling thread. The display is a tiny model/update/view
// loop of our own: messages (ticks, keys, the operation's completion) go through Update, which
// returns the next model and a command (start a timer, quit); View is drawn after every update.
#pragma once

#include <chrono>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "errs/errs.hpp"
#include "util/io.hpp"

namespace tamrix::tui {

// ---- messages ----------------------------------------------------------------------------

// One animation step of the spinner widget with the given id; `tag` drops stale timer chains.
struct TickMsg {
  int id = 0;
  int tag = 0;
};

// A key read from the terminal, by name: "ctrl+c", "esc", "enter", "q", "ctrl+d", ...
struct KeyMsg {
  std::string name;
};

// The operation has ended; `err` is its error, absent on success.
struct doneMsg {
  errs::error err;
};

using Msg = std::variant<TickMsg, KeyMsg, doneMsg>;

// ---- commands ----------------------------------------------------------------------------

// What Update asks the event loop to do next: nothing, end the loop, or deliver a message later.
struct Cmd {
  enum class Kind { None, Quit, After };
  Kind kind = Kind::None;
  std::chrono::milliseconds delay{0};  // for After
  Msg msg;                             // for After

  static Cmd none() { return {}; }
  static Cmd quit() { return {Kind::Quit, {}, {}}; }
  static Cmd after(std::chrono::milliseconds d, Msg m) { return {Kind::After, d, std::move(m)}; }
};

// ---- the spinner widget ------------------------------------------------------------------

// The frame style: bold or plain. `escapes` false renders the text without any escape sequence
// (for outputs that are not colour-capable terminals).
struct FrameStyle {
  bool bold = false;
  bool escapes = true;
  std::string Render(std::string_view text) const;
};

// The animated glyph: frames, interval, style, and the current frame.
struct Spinner {
  std::vector<std::string> frames;
  std::chrono::milliseconds interval{100};
  FrameStyle style;
  std::size_t frame = 0;
  int id = 0;   // distinguishes the ticks of different widgets
  int tag = 0;  // only the tick carrying the current tag advances the frame

  // A widget with a fresh id.
  static Spinner New(std::vector<std::string> frames, std::chrono::milliseconds interval, FrameStyle style);
  // The command that schedules the next frame.
  Cmd Tick() const;
  // Advances on its own ticks; ignores every other message.
  std::pair<Spinner, Cmd> Update(const Msg& msg) const;
  // The current frame in the frame style.
  std::string View() const;
};

// The eight braille frames, each followed by one blank.
const std::vector<std::string>& SpinnerFrames();

// ---- the spinner UI model ----------------------------------------------------------------

struct spinnerModel {
  Spinner sp;
  std::string label;
  bool done = false;         // set by doneMsg; a done model draws nothing
  bool interrupted = false;  // set by Ctrl+C

  // Starts the animation.
  Cmd Init() const;
  // doneMsg: done and quit; key "ctrl+c": interrupted and quit, not done; anything else goes to
  // the widget.
  std::pair<spinnerModel, Cmd> Update(const Msg& msg) const;
  // Empty when done, otherwise "<frame> <label>".
  std::string View() const;
};

// The model for `label`: the braille frames every 100 ms in bold, not done.
spinnerModel initialModel(std::string label);

// ---- running an operation ----------------------------------------------------------------

// Runs `op` and returns its result unchanged. `op` is handed the stop token it must watch: it is
// stopped by `stop`, and by Ctrl+C on the display. When the error stream is not a terminal, or the
// streams allow no progress display (quiet, tracing), `op` runs
// on the calling thread and nothing is written. Otherwise `op` runs on a worker thread while the
// calling thread animates "<frame> <label>" on the error stream, reading keys from standard
// input when that is a terminal (raw key mode, always restored). Ctrl+C ends the display (the frame and label
// stay) and stops `op`, as SIGINT would; a stop request ends the display at once. Never returns before `op`
// has returned. When the display ended with an error and `op` succeeded, writes "spinner ui error: <text>\n"
// to `w`.
errs::Result<void> WithSpinner(std::stop_token stop, const util::IoStreams& io, std::string label,
                               std::function<errs::Result<void>(std::stop_token)> op);
// The same with `w` as the display and `inFd` as the keyboard, judged from their descriptors.
errs::Result<void> WithSpinner(std::stop_token stop, util::Writer& w, std::string label,
                               std::function<errs::Result<void>(std::stop_token)> op, int inFd = 0);

}  // namespace tamrix::tui
