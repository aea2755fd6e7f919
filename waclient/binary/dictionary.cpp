/*
 * Builds one hash table from the token texts in the service facts and answers lookups in both
 * directions. Text to token goes through tokenOf, which both IndexOf methods share with the
 * encoder; token to text reads the lists in the facts directly. The table's keys are views into
 * those lists, so the facts must live as long as the table, which the shared facts_ pointer
 * ensures.
 */
#include "binary/dictionary.h"

#include "util/format.h"

namespace wa::binary {

Dictionary::Dictionary(std::shared_ptr<const protocol::Facts> facts) : facts_(std::move(facts)) {
  const auto& f = *facts_;
  tokens_.reserve(protocol::kSingleByteSize + protocol::kDoubleByteDicts * protocol::kDoubleByteSize);
  // Index 0 is left out, matching GetSingleToken, which refuses it. Single-byte entries go in
  // first and emplace keeps an existing key, so the shorter form has precedence.
  for (size_t i = 1; i < protocol::kSingleByteSize; ++i)
    if (!f.single[i].empty()) tokens_.emplace(f.single[i], Token{1, {static_cast<uint8_t>(i), 0}});
  for (size_t d = 0; d < protocol::kDoubleByteDicts; ++d)
    for (size_t i = 0; i < protocol::kDoubleByteSize; ++i)
      if (!f.dbl[d][i].empty())  // a text is in one list only (validated facts)
        tokens_.emplace(f.dbl[d][i],
                        Token{2, {static_cast<uint8_t>(236 + d), static_cast<uint8_t>(i)}});
}

std::optional<uint8_t> Dictionary::IndexOfSingleToken(std::string_view text) const {
  Token t = tokenOf(text);
  if (t.size != 1) return std::nullopt;
  return t.bytes[0];
}

std::optional<std::pair<uint8_t, uint8_t>> Dictionary::IndexOfDoubleByteToken(
    std::string_view text) const {
  Token t = tokenOf(text);
  if (t.size != 2) return std::nullopt;
  // The stored byte is the tag, 236 plus the dictionary number, so tag 237 gives dictionary 1.
  return std::pair{static_cast<uint8_t>(t.bytes[0] - 236), t.bytes[1]};
}

kvt::Result<std::string_view> Dictionary::GetSingleToken(uint8_t index) const {
  if (index == 0 || index >= protocol::kSingleByteSize || facts_->single[index].empty())
    return kvt::errorf("unknown token %d in the single-byte dictionary", index);
  return std::string_view(facts_->single[index]);
}

kvt::Result<std::string_view> Dictionary::GetDoubleToken(unsigned dict, unsigned index) const {
  if (dict >= protocol::kDoubleByteDicts)
    return kvt::errorf("index out of double byte token bounds %d-%d", dict, index);
  if (index >= protocol::kDoubleByteSize)
    return kvt::errorf("index out of double byte token index %d bounds %d", index,
                       protocol::kDoubleByteSize);
  const std::string& text = facts_->dbl[dict][index];
  if (text.empty()) return kvt::errorf("unknown token %d in dictionary %d", index, dict);
  return std::string_view(text);
}

}  // namespace wa::binary
