/*
 * Keeps a running hash of a set up to date by stretching each input with HKDF and adding it to, or
 * subtracting it from, the caller's array in place.
 */
#include "appstate/lthash.h"

#include "crypto/kdf.h"

namespace wa::appstate::lthash {

namespace {

void performPointwiseWithOverflow(Hash& base, std::string_view e, bool subtract) {
  for (size_t i = 0; i + 1 < base.size() && i + 1 < e.size(); i += 2) {
    // Lanes wrap modulo 65536, which makes subtraction undo addition: bytes ff ff (65535) plus 2
    // give 01 00 (1), and 1 minus 2 gives 65535 back.
    uint16_t x = uint16_t(base[i] | (base[i + 1] << 8));
    uint16_t y = uint16_t(uint8_t(e[i]) | (uint8_t(e[i + 1]) << 8));
    uint16_t r = subtract ? uint16_t(x - y) : uint16_t(x + y);
    base[i] = uint8_t(r & 0xff);
    base[i + 1] = uint8_t(r >> 8);
  }
}

}  // namespace

void LTHash::multipleOp(Hash& base, bool subtract, const std::vector<std::string>& inputs) const {
  for (const auto& in : inputs) {
    // Cannot fail: the size is at most 255 bytes.
    auto e = crypto::hkdfSha256(in, std::nullopt, info_, size_);
    performPointwiseWithOverflow(base, e.value, subtract);
  }
}

void LTHash::SubtractThenAddInPlace(Hash& base, const std::vector<std::string>& sub,
                                    const std::vector<std::string>& add) const {
  multipleOp(base, true, sub);
  multipleOp(base, false, add);
}

}  // namespace wa::appstate::lthash
