// Running code on a thread with a small stack, to show that parsers refuse deep nesting instead
// of recursing into a stack overflow; and the deeply nested documents such tests feed them.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace tamrix::testsupport {

// The stack the deep-nesting tests give a parser: a quarter of a MiB, far below the usual 8 MiB.
inline constexpr std::size_t kSmallStack = 256 * 1024;

// Runs `fn` to completion on a new thread whose stack is `stackBytes` long (four times that in a
// sanitizer build, whose frames are that much larger). A stack overflow in `fn` kills the test
// process (that is the failure such a test looks for).
void RunOnSmallStack(const std::function<void()>& fn, std::size_t stackBytes = kSmallStack);

// `open` repeated `levels` times, then `middle`, then `close` repeated `levels` times.
std::string Nested(std::string_view open, std::string_view middle, std::string_view close, int levels);

}  // namespace tamrix::testsupport
