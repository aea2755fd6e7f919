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

// Cuts a byte stream into lines at "\n", dropping a "\r" right before it. Lines may be of any
// length and may span any number of chunks.
class LineSplitter {
 public:
  using Sink = std::function<bool(std::string_view line)>;  // false stops the feeding

  // Feeds one chunk; calls sink for every complete line. Returns false when the sink stopped.
  bool feed(std::string_view chunk, const Sink& sink);
  // At the end of the stream: a last line without "\n" still counts.
  bool finish(const Sink& sink);

 private:
  std::string buf_;
};

}  // namespace shell
