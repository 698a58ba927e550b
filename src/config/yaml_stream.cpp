/*
 * Reads YAML through yaml-cpp's event parser with Handler, which turns each parser callback into a
 * YAMLEvent on one reused object, tracks how many collections are open, and hands the event to the
 * caller's callback. Reading is ended early by throwing Stop out of the handler; StreamYAML
 * catches it and returns its error, and turns any other exception into a plain error. The
 * string_view overload wraps the text in a ViewBuffer and calls the istream overload.
 */
#include "config/yaml_stream.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/mark.h>
#include <yaml-cpp/parser.h>

#include <streambuf>
#include <utility>

namespace tamrix::config {

namespace {

// Thrown through the parser to end the reading with the caller's error.
struct Stop {
  errs::error err;
};

class Handler : public YAML::EventHandler {
 public:
  Handler(const std::function<errs::error(const YAMLEvent&)>& onEvent, int maxDepth,
          const std::stop_token& stop)
      : onEvent_(onEvent), maxDepth_(maxDepth), stop_(stop) {}

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    // The mark's line is counted from 0, so 1 is added to match YAMLEvent's lines counted from 1.
    emit(YAMLEvent::Kind::Null, mark.line + 1, anchor);
  }
  void OnAlias(const YAML::Mark& mark, YAML::anchor_t anchor) override {
    emit(YAMLEvent::Kind::Alias, mark.line + 1, anchor);
  }
  void OnScalar(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                const std::string& value) override {
    // The value is set only for this emit and cleared after, so every other event carries an empty
    // value.
    event_.value = value;
    emit(YAMLEvent::Kind::Scalar, mark.line + 1, anchor);
    event_.value.clear();
  }
  void OnSequenceStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                       YAML::EmitterStyle::value) override {
    open(YAMLEvent::Kind::SequenceStart, mark.line + 1, anchor);
  }
  void OnSequenceEnd() override { close(YAMLEvent::Kind::SequenceEnd); }
  void OnMapStart(const YAML::Mark& mark, const std::string&, YAML::anchor_t anchor,
                  YAML::EmitterStyle::value) override {
    open(YAMLEvent::Kind::MapStart, mark.line + 1, anchor);
  }
  void OnMapEnd() override { close(YAMLEvent::Kind::MapEnd); }

 private:
  void emit(YAMLEvent::Kind kind, int line, YAML::anchor_t anchor) {
    // The stop request is checked at each event, so cancellation ends the reading between events.
    if (stop_.stop_requested()) throw Stop{errs::error::canceled()};
    event_.kind = kind;
    event_.line = line;
    event_.depth = depth_;
    event_.anchor = anchor;
    if (errs::error e = onEvent_(event_)) throw Stop{std::move(e)};
  }
  void open(YAMLEvent::Kind kind, int line, YAML::anchor_t anchor) {
    // Refused here, before the parser descends into the collection.
    if (depth_ >= maxDepth_) {
      throw Stop{errs::Errorf("YAML nested deeper than {} levels (line {})", maxDepth_, line)};
    }
    emit(kind, line, anchor);
    // Incremented after the emit so a start event reports the depth outside its collection.
    ++depth_;
  }
  void close(YAMLEvent::Kind kind) {
    // Decremented before the emit so an end event reports the same depth as its start event.
    --depth_;
    emit(kind, 0, 0);
  }

  // Held by reference: the callback and stop token must outlive the Handler, which StreamYAML
  // ensures by passing its own parameters.
  const std::function<errs::error(const YAMLEvent&)>& onEvent_;
  int maxDepth_;
  const std::stop_token& stop_;
  int depth_ = 0;
  // One event object is reused for every call, so onEvent must copy whatever it keeps.
  YAMLEvent event_{};
};

// Reads text in memory in place.
class ViewBuffer : public std::streambuf {
 public:
  explicit ViewBuffer(std::string_view text) {
    // NOLINTNEXTLINE(cppcoreguidelines-pro-type-const-cast): the buffer is only read.
    char* p = const_cast<char*>(text.data());
    setg(p, p, p + text.size());
  }
};

}  // namespace

errs::Result<void> StreamYAML(std::string_view text,
                              const std::function<errs::error(const YAMLEvent&)>& onEvent, int maxDepth,
                              const std::stop_token& stop) {
  ViewBuffer buf(text);
  std::istream in(&buf);
  return StreamYAML(in, onEvent, maxDepth, stop);
}

errs::Result<void> StreamYAML(std::istream& in, const std::function<errs::error(const YAMLEvent&)>& onEvent,
                              int maxDepth, const std::stop_token& stop) {
  Handler handler(onEvent, maxDepth, stop);
  try {
    YAML::Parser parser(in);
    // Only the first document is handled; anything after it is not read.
    parser.HandleNextDocument(handler);
  } catch (Stop& s) {
    return errs::fail(std::move(s.err));
  } catch (const std::exception& e) {
    // yaml-cpp's own messages: "yaml-cpp: error at line 2, column 3: ...".
    return errs::fail(errs::error::plain(e.what()));
  }
  return {};
}

}  // namespace tamrix::config
