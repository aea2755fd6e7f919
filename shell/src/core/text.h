// Small text helpers of the shell: UTF-8 checks and line cutting for the engine's output.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace shell {

// True when the bytes are well-formed UTF-8 (no overlong forms, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// The bytes as UTF-8 text, every byte that does not start a well-formed sequence replaced by
// U+FFFD. File paths from the system are bytes; the engine only takes text.
std::string to_text_lossy(std::string_view bytes);

// The longest line the engine and the shell take from each other: 64 MiB.
inline constexpr size_t kMaxLinkLine = size_t{64} << 20;

// Cuts a byte stream into lines at "\n", dropping a "\r" right before it. Lines may span any
// number of chunks. A line longer than the cap is dropped whole (counted, never handed on), and
// no more than the cap is ever held while its end is awaited.
class LineSplitter {
 public:
  using Sink = std::function<bool(std::string_view line)>;  // false stops the feeding

  explicit LineSplitter(size_t max_line = kMaxLinkLine) : max_line_(max_line) {}

  // Feeds one chunk; calls sink for every complete line. Returns false when the sink stopped.
  bool feed(std::string_view chunk, const Sink& sink);
  // At the end of the stream: a last line without "\n" still counts.
  bool finish(const Sink& sink);

  // Lines dropped for their length since the last call.
  size_t take_dropped();
  // Bytes held of a line whose end has not come yet.
  size_t buffered() const { return buf_.size(); }

 private:
  size_t max_line_;
  std::string buf_;
  bool skipping_ = false;  // inside a line already known to be too long
  size_t dropped_ = 0;
};

}  // namespace shell
