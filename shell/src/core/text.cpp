/*
 * Checks and repairs UTF-8, and cuts a byte stream into lines under a length cap. Both UTF-8
 * functions walk the bytes with the same sequence check: one stops at a malformed byte, the other
 * substitutes it. The splitter carries an unfinished line and its skipping state from one feed to
 * the next, so chunks must come in stream order, with finish after the last.
 */
#include "text.h"

namespace shell {

namespace {

// Length of the well-formed sequence starting at s[i], or 0 when there is none.
size_t utf8_sequence_length(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n;
  // The lead byte narrows only the second byte's range: E0 A0 80 passes, E0 9F BF does not.
  unsigned lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;  // overlong
    if (c == 0xED) hi = 0x9F;  // surrogates
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;  // overlong
    if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
  } else {
    return 0;
  }
  // Must come before the later bytes are read; a sequence cut off by the end counts as malformed.
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (b(i + k) < 0x80 || b(i + k) > 0xBF) return 0;
  }
  return n;
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string to_text_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    size_t n = utf8_sequence_length(bytes, i);
    if (n == 0) {
      // Only one byte is passed over, so the bytes E2 41 give U+FFFD and then "A".
      out += "\xEF\xBF\xBD";
      i += 1;
    } else {
      out.append(bytes.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool LineSplitter::feed(std::string_view chunk, const Sink& sink) {
  size_t start = 0;
  while (true) {
    const size_t nl = chunk.find('\n', start);
    const std::string_view part =
        chunk.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    // One byte over the cap for a "\r" that is not part of the line.
    if (!skipping_ && buf_.size() + part.size() > max_line_ + 1) {
      skipping_ = true;
      // Swapping frees the memory, which clear() would keep.
      std::string().swap(buf_);
      ++dropped_;
    }
    if (nl == std::string_view::npos) {
      if (!skipping_) buf_.append(part);
      return true;
    }
    start = nl + 1;
    if (skipping_) {
      skipping_ = false;  // the long line ends here; the next one is taken again
      continue;
    }
    std::string line;
    if (buf_.empty()) {
      line.assign(part);
    } else {
      buf_.append(part);
      line.swap(buf_);
      buf_.clear();
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // With a cap of 4, "abcde" passes the earlier check and is dropped here, while "abcd\r" is
    // kept.
    if (line.size() > max_line_) {
      ++dropped_;
      continue;
    }
    if (!sink(line)) return false;
  }
}

bool LineSplitter::finish(const Sink& sink) {
  if (skipping_) {
    // This line was already counted when skipping began.
    skipping_ = false;
    return true;
  }
  if (buf_.empty()) return true;
  std::string line;
  line.swap(buf_);
  if (line.back() == '\r') line.pop_back();
  if (line.size() > max_line_) {
    ++dropped_;
    return true;
  }
  return sink(line);
}

size_t LineSplitter::take_dropped() {
  const size_t n = dropped_;
  dropped_ = 0;
  return n;
}

}  // namespace shell
