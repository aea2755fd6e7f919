/*
 * Appends padding whose bytes state their own count, and later reads the last byte to check and
 * strip it.
 */
#include "crypto/padding.h"

#include "util/uuid.h"

namespace wa::crypto {

std::string padMessageWith(std::string_view plaintext, uint8_t randomByte) {
  uint8_t n = randomByte & 0x0f;
  // A zero nibble becomes 15 so that at least one byte is added: 0x20 pads with 15 bytes, 0x23
  // with 3.
  if (n == 0) n = 0x0f;
  std::string out;
  out.reserve(plaintext.size() + n);
  out.append(plaintext);
  out.append(n, static_cast<char>(n));
  return out;
}

std::string padMessage(std::string_view plaintext) {
  std::string r = kvt::randomBytes(1);
  return padMessageWith(plaintext, static_cast<uint8_t>(r[0]));
}

bool isValidPadding(std::string_view plaintext) {
  if (plaintext.empty()) return false;
  const auto k = static_cast<uint8_t>(plaintext.back());
  // Keeps the subtraction below from wrapping: 2 bytes ending in 5 are refused here.
  if (plaintext.size() < k) return false;
  for (size_t i = plaintext.size() - k; i < plaintext.size(); ++i)
    if (static_cast<uint8_t>(plaintext[i]) != k) return false;
  return true;
}

kvt::Result<std::string> unpadMessage(std::string_view plaintext, int version) {
  if (version == 3) return std::string(plaintext);
  // isValidPadding would refuse empty input too; testing it first gives it its own message.
  if (plaintext.empty()) return kvt::Error("plaintext is empty");
  if (!isValidPadding(plaintext)) return kvt::Error("plaintext doesn't have expected padding");
  const auto k = static_cast<uint8_t>(plaintext.back());
  return std::string(plaintext.substr(0, plaintext.size() - k));
}

}  // namespace wa::crypto
