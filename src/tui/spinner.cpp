#include "tui/spinner.hpp"

#include <poll.h>
#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <exception>
#include <latch>
#include <mutex>
#include <optional>
#include <thread>

#include "tui/keys.hpp"
#include "tui/style.hpp"
#include "tui/terminal.hpp"
#include "util/fs.hpp"
#include "util/strings.hpp"
#include "util/wiping_alloc.hpp"

namespace tamrix::tui {

namespace {

constexpr std::string_view kHideCursor = "\x1b[?25l";
constexpr std::string_view kShowCursor = "\x1b[?25h";
constexpr std::string_view kEraseLine = "\x1b[2K";

using Clock = std::chrono::steady_clock;

// Escape sequences only where the styling layer would write them: the null device, pipes and
// TERM=dumb get plain text. NO_COLOR does not matter here: the frame is bold, not coloured.
bool escapesAllowed(const util::Writer& w) {
  return DetectRenderer(w.Fd()).profile != Profile::Plain;
}

// `s` cut to at most `cells` terminal cells; escape sequences are kept whole and the style is
// reset when something was cut after one.
std::string fitCells(std::string_view s, std::size_t cells) {
  if (util::CellWidth(s) <= cells) return std::string(s);
  std::string out;
  std::size_t used = 0;
  bool styled = false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = util::CsiLength(s.substr(i));
    if (len > 0) {
      styled = true;
    } else {
      len = std::min(std::max<std::size_t>(util::Utf8SequenceLength(static_cast<unsigned char>(s[i])), 1),
                     s.size() - i);
      std::size_t w = util::CellWidth(s.substr(i, len));
      if (used + w > cells) break;
      used += w;
    }
    out.append(s.substr(i, len));
    i += len;
  }
  if (styled) out += "\x1b[0m";
  return out;
}

// The name a key message carries: "ctrl+c", "esc", "enter", the typed text, ...
std::string keyName(const Key& k) {
  switch (k.type) {
    case KeyType::CtrlC:
      return "ctrl+c";
    case KeyType::Esc:
      return "esc";
    case KeyType::Enter:
      return "enter";
    case KeyType::Runes:
    case KeyType::Paste:
      return k.text;
    default:
      return util::ToLower(KeyName(k));
  }
}

// Draws one line in place: carriage return, erase, the new view. Without escapes it pads with
// blanks over the previous view instead of erasing.
class lineRenderer {
 public:
  lineRenderer(util::Writer& w, bool escapes) : w_(w), escapes_(escapes) {}

  errs::Result<void> start() { return escapes_ ? w_.Write(kHideCursor) : errs::Result<void>{}; }

  errs::Result<void> draw(std::string_view view) {
    std::string line = fit(view);
    if (line == last_) return {};
    std::size_t width = util::CellWidth(line);
    std::string out = "\r";
    if (escapes_) {
      out += kEraseLine;
      out += line;
    } else {
      out += line;
      // Blank out the rest of the longer previous view, then put the cursor back after the view.
      if (lastWidth_ > width) out += std::string(lastWidth_ - width, ' ') + "\r" + line;
    }
    last_ = std::move(line);
    lastWidth_ = width;
    return w_.Write(out);
  }

  // Leaves the last view on its own line (`keep`) or clears it; shows the cursor again.
  errs::Result<void> finish(bool keep) {
    std::string out;
    if (keep && !last_.empty()) {
      out = "\n";
    } else if (escapes_) {
      out = "\r";
      out += kEraseLine;
    } else if (lastWidth_ > 0) {
      out = "\r" + std::string(lastWidth_, ' ') + "\r";
    }
    if (escapes_) out += kShowCursor;
    last_.clear();
    lastWidth_ = 0;
    return out.empty() ? errs::Result<void>{} : w_.Write(out);
  }

 private:
  // One cell short of the width, so the cursor never wraps to a new line.
  std::string fit(std::string_view view) const {
    auto size = TerminalSize(w_.Fd());
    if (!size || size->cols < 2) return std::string(view);
    return fitCells(view, static_cast<std::size_t>(size->cols - 1));
  }

  util::Writer& w_;
  bool escapes_;
  std::string last_;
  std::size_t lastWidth_ = 0;
};

// The event loop: runs the model on the calling thread until it quits (success) or the stop
// token fires or drawing fails (error). Other threads hand it messages with Send.
class Program {
 public:
  Program(spinnerModel model, util::Writer& out, std::stop_token stop, int inFd, bool inIsTerminal,
          bool escapes)
      : model_(std::move(model)),
        out_(out),
        stop_(std::move(stop)),
        inFd_(inFd),
        inIsTerminal_(inIsTerminal),
        escapes_(escapes) {}

  // Queues a message for the loop; once the loop has ended the message is dropped.
  void Send(Msg msg) {
    {
      std::lock_guard lock(mu_);
      if (closed_) return;
      inbox_.push_back(std::move(msg));
    }
    inboxWake_.Signal();
  }

  // Whether the display ended because the user pressed Ctrl+C.
  bool Interrupted() const { return interrupted_; }

  errs::Result<void> Run() {
    std::optional<TermiosGuard> keys;
    bool readKeys = inIsTerminal_;
    if (readKeys) {
      keys.emplace(inFd_);
      readKeys = keys->active() && keys->Apply(RawKeysMode(*keys->saved())).has_value();
    }
    lineRenderer renderer(out_, escapes_);
    auto result = loop(renderer, readKeys);
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    // The terminal's modes come back before the last output, so whoever sees the display end
    // finds the terminal as it was.
    if (keys) keys->Restore();
    // Ctrl+C leaves the last frame and label on screen; done and errors clear the line.
    auto finished = renderer.finish(result.has_value() && !model_.done);
    interrupted_ = result.has_value() && model_.interrupted;
    if (result && !finished) return errs::fail(finished.error());
    return result;
  }

 private:
  struct Timer {
    Clock::time_point at;
    Msg msg;
  };

  // Applies one message; true when the model asked to quit.
  bool step(const Msg& msg) {
    auto [next, cmd] = model_.Update(msg);
    model_ = std::move(next);
    return exec(std::move(cmd));
  }

  bool exec(Cmd cmd) {
    switch (cmd.kind) {
      case Cmd::Kind::Quit:
        return true;
      case Cmd::Kind::After:
        timers_.push_back({Clock::now() + cmd.delay, std::move(cmd.msg)});
        break;
      case Cmd::Kind::None:
        break;
    }
    return false;
  }

  errs::Result<void> loop(lineRenderer& renderer, bool readKeys) {
    WakeFd stopWake(stop_);
    TRY(renderer.start());
    bool quit = exec(model_.Init());
    for (;;) {
      if (stop_.stop_requested()) return errs::fail(errs::error::canceled());
      for (auto& msg : takeInbox()) {
        if (!quit) quit = step(msg);
      }
      for (auto& msg : takeDueTimers()) {
        if (!quit) quit = step(msg);
      }
      TRY(renderer.draw(model_.View()));
      if (quit) return {};

      pollfd fds[3] = {{inboxWake_.fd(), POLLIN, 0}, {stopWake.fd(), POLLIN, 0}, {inFd_, POLLIN, 0}};
      int r = ::poll(fds, readKeys ? 3 : 2, nextTimeoutMs());
      if (r < 0 && errno != EINTR) return errs::fail(util::OsError("poll", "terminal", errno));
      if (r > 0 && fds[0].revents) drainEventFd(inboxWake_.fd());
      if (r > 0 && readKeys && fds[2].revents) {
        for (const Key& key : readKeyInput(readKeys)) {
          if (!quit) quit = step(KeyMsg{keyName(key)});
        }
      }
    }
  }

  std::deque<Msg> takeInbox() {
    std::lock_guard lock(mu_);
    return std::exchange(inbox_, {});
  }

  std::vector<Msg> takeDueTimers() {
    std::vector<Msg> due;
    auto now = Clock::now();
    for (auto it = timers_.begin(); it != timers_.end();) {
      if (it->at <= now) {
        due.push_back(std::move(it->msg));
        it = timers_.erase(it);
      } else {
        ++it;
      }
    }
    return due;
  }

  int nextTimeoutMs() const {
    if (timers_.empty()) return -1;
    auto next = timers_.front().at;
    for (const auto& t : timers_) next = std::min(next, t.at);
    auto wait = std::chrono::ceil<std::chrono::milliseconds>(next - Clock::now()).count();
    return wait < 0 ? 0 : static_cast<int>(wait);
  }

  // Reads and decodes the pending keys; stops reading keys at end of input or on a read error.
  // A sequence cut off at the end of a read is not waited for: only Ctrl+C matters here.
  std::vector<Key> readKeyInput(bool& readKeys) {
    char buf[64];
    ssize_t n = ::read(inFd_, buf, sizeof buf);
    if (n <= 0) {
      if (n == 0 || (errno != EINTR && errno != EAGAIN)) readKeys = false;
      return {};
    }
    KeyDecoder decoder;
    decoder.Feed(std::string_view(buf, static_cast<std::size_t>(n)));
    std::vector<Key> keys;
    while (auto k = decoder.Next()) keys.push_back(std::move(*k));
    for (auto& k : decoder.Flush()) keys.push_back(std::move(k));
    return keys;
  }

  static void drainEventFd(int fd) {
    uint64_t count = 0;
    ssize_t n = ::read(fd, &count, sizeof count);
    (void)n;
  }

  spinnerModel model_;
  bool interrupted_ = false;
  util::Writer& out_;
  std::stop_token stop_;
  int inFd_;
  bool inIsTerminal_;
  bool escapes_;
  std::vector<Timer> timers_;

  std::mutex mu_;
  std::deque<Msg> inbox_;
  bool closed_ = false;
  WakeFd inboxWake_{std::stop_token{}};
};

std::atomic<int> nextSpinnerID{1};

}  // namespace

std::string FrameStyle::Render(std::string_view text) const {
  if (!bold || !escapes) return std::string(text);
  return "\x1b[1m" + std::string(text) + "\x1b[0m";
}

Spinner Spinner::New(std::vector<std::string> frames, std::chrono::milliseconds interval, FrameStyle style) {
  Spinner s;
  s.frames = std::move(frames);
  s.interval = interval;
  s.style = style;
  s.id = nextSpinnerID.fetch_add(1);
  return s;
}

Cmd Spinner::Tick() const {
  return Cmd::after(interval, TickMsg{id, tag});
}

std::pair<Spinner, Cmd> Spinner::Update(const Msg& msg) const {
  const auto* tick = std::get_if<TickMsg>(&msg);
  if (!tick || tick->id != id || tick->tag != tag || frames.empty()) return {*this, Cmd::none()};
  Spinner next = *this;
  next.frame = (frame + 1) % frames.size();
  ++next.tag;
  return {next, next.Tick()};
}

std::string Spinner::View() const {
  if (frames.empty()) return {};
  return style.Render(frames[frame % frames.size()]);
}

const std::vector<std::string>& SpinnerFrames() {
  static const std::vector<std::string> frames = {"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "};
  return frames;
}

Cmd spinnerModel::Init() const {
  return sp.Tick();
}

std::pair<spinnerModel, Cmd> spinnerModel::Update(const Msg& msg) const {
  if (std::holds_alternative<doneMsg>(msg)) {
    spinnerModel next = *this;
    next.done = true;
    return {next, Cmd::quit()};
  }
  if (const auto* key = std::get_if<KeyMsg>(&msg); key && key->name == "ctrl+c") {
    spinnerModel next = *this;
    next.interrupted = true;
    return {next, Cmd::quit()};
  }
  spinnerModel next = *this;
  auto [sp2, cmd] = sp.Update(msg);
  next.sp = std::move(sp2);
  return {next, cmd};
}

std::string spinnerModel::View() const {
  if (done) return {};
  return fmt::format("{} {}", sp.View(), label);
}

spinnerModel initialModel(std::string label) {
  spinnerModel m;
  m.sp = Spinner::New(SpinnerFrames(), std::chrono::milliseconds(100), FrameStyle{.bold = true});
  m.label = std::move(label);
  return m;
}

errs::Result<void> WithSpinner(std::stop_token stop, util::Writer& w, std::string label,
                               std::function<errs::Result<void>(std::stop_token)> op, int inFd) {
  return WithSpinner(std::move(stop), util::IoStreams(inFd, w, w), std::move(label), std::move(op));
}

errs::Result<void> WithSpinner(std::stop_token stop, const util::IoStreams& io, std::string label,
                               std::function<errs::Result<void>(std::stop_token)> op) {
  // The operation's own stop: the caller's, or Ctrl+C on the display.
  std::stop_source opStop;
  const std::stop_callback follow(stop, [&opStop] { opStop.request_stop(); });
  if (!io.ErrIsTerminal() || !io.ProgressAllowed()) return op(opStop.get_token());

  util::Writer& w = io.Err();
  bool escapes = escapesAllowed(w);
  spinnerModel model = initialModel(std::move(label));
  model.sp.style.escapes = escapes;
  Program ui(std::move(model), w, stop, io.In(), io.InAcceptsKeys(), escapes);

  // Written by the worker before the latch is counted down, read only after the wait.
  errs::error slot;
  std::exception_ptr thrown;
  std::latch finished(1);
  std::thread worker;
  try {
    worker = std::thread([&] {
      struct CountDown {
        std::latch& l;
        ~CountDown() { l.count_down(); }
      } guard{finished};
      try {
        auto r = op(opStop.get_token());
        if (!r) slot = r.error();
        util::WipeStack();  // the operation's frames may hold a request body with a password
      } catch (...) {
        thrown = std::current_exception();
      }
      ui.Send(doneMsg{slot});
    });
  } catch (const std::system_error&) {
    return op(opStop.get_token());  // no thread to spare: run without the display
  }

  auto uiResult = ui.Run();
  // Ctrl+C is the user's way to stop the operation, not only its display.
  if (ui.Interrupted()) opStop.request_stop();
  finished.wait();
  worker.join();
  if (thrown) std::rethrow_exception(thrown);

  if (slot) return errs::fail(slot);
  if (!uiResult) (void)w.Write(fmt::format("spinner ui error: {}\n", uiResult.error().text()));
  return {};
}

}  // namespace tamrix::tui
