// The token dictionaries of the node codec, indexed both ways from one set of service facts.
// Only known (non-empty) entries are tokens: an unknown entry never encodes, and decoding one
// fails.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "protocol/facts.h"
#include "util/error.h"

namespace wa::binary {

class Dictionary {
 public:
  explicit Dictionary(std::shared_ptr<const protocol::Facts> facts);

  // Index in the single-byte dictionary.
  std::optional<uint8_t> IndexOfSingleToken(std::string_view text) const;
  // (dictionary, index) in the double-byte dictionaries.
  std::optional<std::pair<uint8_t, uint8_t>> IndexOfDoubleByteToken(std::string_view text) const;
  // The single-byte entry, or an error for an unknown one. index is 1 to 235.
  kvt::Result<std::string_view> GetSingleToken(uint8_t index) const;
  kvt::Result<std::string_view> GetDoubleToken(unsigned dict, unsigned index) const;

  // The encoder's lookup: the token bytes of a text (one byte, or the dictionary tag and the
  // index), single-byte first, in one hash lookup. 0 bytes when the text is no token.
  struct Token {
    uint8_t size = 0;
    uint8_t bytes[2] = {0, 0};
  };
  Token tokenOf(std::string_view text) const {
    auto it = tokens_.find(text);
    return it == tokens_.end() ? Token{} : it->second;
  }

  const protocol::Facts& facts() const { return *facts_; }

 private:
  std::shared_ptr<const protocol::Facts> facts_;
  std::unordered_map<std::string_view, Token> tokens_;
};

}  // namespace wa::binary
