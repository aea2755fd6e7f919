// The built-in facts and the rules every set of facts keeps.
#include <string_view>
#include <unordered_map>
#include <utility>

#include "protocol/facts.h"
#include "protocol/fixed.h"
#include "util/format.h"

namespace wa::protocol {
namespace {

// A host name or address with an optional port: nothing that could carry a scheme, a path, a
// query or credentials into the URL it is put in.
bool isBareHost(std::string_view host) {
  // An empty host fails here, so validate calls this only when a host is set.
  if (host.empty() || host.size() > 260) return false;
  for (char c : host) {
    // Colons and brackets let an IPv6 literal with a port through, such as [::1]:443, while a
    // slash, question mark, hash or at sign is refused.
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
              c == '-' || c == ':' || c == '[' || c == ']';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::shared_ptr<const Facts> builtIn() {
  // Built once, on the first call, and shared by all callers. The record is const, so code that
  // needs to add to it works on a copy, as parse does.
  static const std::shared_ptr<const Facts> facts = [] {
    auto f = std::make_shared<Facts>();
    // Entry 3 is not a row of kFixedSingle, so it is set here and checked on its own in validate.
    f->single[3] = std::string(kDefaultUserServer);
    for (const auto& [i, text] : kFixedSingle) f->single[i] = text;
    for (const auto& t : kFixedDouble) f->dbl[t.dict][t.index] = t.text;
    for (const auto& [bot, phone] : kFixedBots) f->bots.emplace(bot, phone);
    return f;
  }();
  return facts;
}

kvt::Error validate(const Facts& f) {
  if (!f.single[0].empty()) return kvt::Error("single-byte entry 0 must stay empty");
  if (f.single[3] != kDefaultUserServer)
    return kvt::errorf("single-byte entry 3 is fixed as %q, not %q", kDefaultUserServer, f.single[3]);
  for (const auto& [i, text] : kFixedSingle)
    if (f.single[i] != text)
      return kvt::errorf("single-byte entry %d is fixed as %q, not %q", i, text, f.single[i]);
  for (const auto& t : kFixedDouble)
    if (f.dbl[t.dict][t.index] != t.text)
      return kvt::errorf("double-byte entry %d/%d is fixed as %q, not %q", t.dict, t.index, t.text,
                         f.dbl[t.dict][t.index]);
  // Every text maps back to exactly one position.
  std::unordered_map<std::string_view, std::string> seen;
  // The map keys are views into the strings of f, which outlives the map; only the position text
  // is stored as a copy, for the message about a clash.
  auto place = [&](const std::string& text, std::string where) -> kvt::Error {
    // Empty texts are unknown entries and may occur many times, so they take no part in the
    // uniqueness check.
    if (text.empty()) return {};
    auto [it, fresh] = seen.emplace(text, where);
    if (!fresh)
      return kvt::errorf("text %q appears twice (%s and %s)", text, it->second, where);
    return {};
  };
  // One map serves the single-byte list and the four double-byte ones, so a text at single-byte 5
  // may not return at double-byte 2/7.
  for (size_t i = 1; i < kSingleByteSize; ++i)
    if (auto err = place(f.single[i], kvt::format("single-byte %d", i))) return err;
  for (size_t d = 0; d < kDoubleByteDicts; ++d)
    for (size_t i = 0; i < kDoubleByteSize; ++i)
      if (auto err = place(f.dbl[d][i], kvt::format("double-byte %d/%d", d, i))) return err;
  if (!f.rootKey.empty() && f.rootKey.size() != kRootKeySize)
    return kvt::errorf("root key must be %d bytes, got %d", kRootKeySize, f.rootKey.size());
  for (const auto& [bot, phone] : f.bots)
    if (bot.empty() || phone.empty()) return kvt::Error("bot row with an empty user");
  // Facts may hold more bots than these, but each fixed one must be present with its fixed phone
  // user.
  for (const auto& [bot, phone] : kFixedBots) {
    auto it = f.bots.find(bot);
    if (it == f.bots.end() || it->second != phone)
      return kvt::errorf("bot user %q is fixed as %q", bot, phone);
  }
  if (!f.stickerPackHost.empty() && !isBareHost(f.stickerPackHost))
    return kvt::errorf("sticker pack host %q is not a host name with an optional port", f.stickerPackHost);
  return {};
}

}  // namespace wa::protocol
