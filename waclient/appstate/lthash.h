// A summation hash over a set of byte strings: each element is expanded with HKDF and added
// lane-wise (64 little-endian 16-bit lanes, wrapping), so order does not matter and removing
// an element is subtracting its expansion.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace wa::appstate::lthash {

using Hash = std::array<uint8_t, 128>;

class LTHash {
 public:
  constexpr LTHash(std::string_view info, uint8_t size) : info_(info), size_(size) {}
  std::string_view info() const { return info_; }
  uint8_t size() const { return size_; }

  // Subtracts every element of sub, then adds every element of add.
  void SubtractThenAddInPlace(Hash& base, const std::vector<std::string>& sub,
                              const std::vector<std::string>& add) const;
  void multipleOp(Hash& base, bool subtract, const std::vector<std::string>& inputs) const;

 private:
  std::string_view info_;
  uint8_t size_;
};

// The integrity hash of an app-state collection.
inline constexpr LTHash PatchIntegrity{"WhatsApp Patch Integrity", 128};

}  // namespace wa::appstate::lthash
