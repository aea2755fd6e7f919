// Helpers for the fuzz targets that read WhatsApp binary nodes: the input decoded with the test
// dictionary, and a walk over a node and its descendants.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "binary/codec.h"
#include "types/jid.h"
#include "wa/facts.h"

namespace kvt::fuzz {

inline const wa::binary::Dictionary& testDictionary() {
  static const wa::binary::Dictionary dict(wa::fake::testFacts());
  return dict;
}

// The input as an unpacked frame (a flag byte first) or as a bare node; nothing when it does
// not decode.
inline std::optional<wa::binary::Node> node(const uint8_t* data, size_t size, bool packed) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (packed) {
    auto enc = wa::binary::Unpack(std::move(bytes));
    if (!enc.ok()) return std::nullopt;
    bytes = std::move(enc.value);
  }
  auto n = wa::binary::Unmarshal(testDictionary(), std::move(bytes));
  if (!n.ok()) return std::nullopt;
  return std::move(n.value);
}

// f on the node and on every descendant down to maxDepth levels below it.
template <class F>
void walk(const wa::binary::Node& n, int maxDepth, F&& f) {
  f(n);
  if (maxDepth <= 0) return;
  for (const auto& c : n.GetChildren()) walk(c, maxDepth - 1, f);
}


}  // namespace kvt::fuzz
