/*
 * Converts bytes to base64 text and back by passing them through an integer six bits at a time.
 * The form picks the alphabet and whether padding is written and required; both directions take
 * these from the same helpers, so they agree. Decoding is strict and gives nothing for a wrong
 * length, a foreign character or nonzero leftover bits.
 */
#include "util/base64.h"

#include <array>

namespace kvt::base64 {

namespace {
constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
bool isUrl(Form f) { return f == Form::Url || f == Form::UrlRaw; }
bool isPadded(Form f) { return f == Form::Std || f == Form::Url; }
}  // namespace

std::string encode(std::string_view data, Form f) {
  const char* a = isUrl(f) ? kUrl : kStd;
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // The casts matter where char is signed: a byte of 0x80 or more would be sign-extended and
    // spoil the other bits.
    uint32_t v = (uint8_t(data[i]) << 16) | (uint8_t(data[i + 1]) << 8) | uint8_t(data[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  size_t rest = data.size() - i;
  if (rest) {
    uint32_t v = uint8_t(data[i]) << 16;
    if (rest == 2) v |= uint8_t(data[i + 1]) << 8;
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    if (rest == 2) out += a[(v >> 6) & 63];
    // One byte left gives two characters and two pads, two bytes give three characters and one.
    if (isPadded(f)) out.append(rest == 1 ? 2 : 1, '=');
  }
  return out;
}

std::optional<std::string> decode(std::string_view text, Form f) {
  std::array<int, 256> rev;
  // Every character outside the alphabet stays at -1, including an equals sign in the middle of
  // the text.
  rev.fill(-1);
  const char* a = isUrl(f) ? kUrl : kStd;
  for (int i = 0; i < 64; ++i) rev[uint8_t(a[i])] = i;
  if (isPadded(f)) {
    if (text.size() % 4) return std::nullopt;
    size_t pad = 0;
    while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
    text.remove_suffix(pad);
    if (text.size() % 4 == 1) return std::nullopt;
  } else if (text.size() % 4 == 1) {
    // A single character over carries six bits, too few for a byte.
    return std::nullopt;
  }
  std::string out;
  out.reserve(text.size() * 3 / 4);
  uint32_t acc = 0;
  int bits = 0;
  for (char c : text) {
    int v = rev[uint8_t(c)];
    if (v < 0) return std::nullopt;
    // Old bits shifted out at the top were already written, so the unsigned overflow on long input
    // is harmless. Example: TQ gives 19 and 16, twelve bits, of which eight form the letter M and
    // four zeros are left over.
    acc = (acc << 6) | uint32_t(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += char((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero (canonical encoding).
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
  return out;
}

}  // namespace kvt::base64
