// Reading the owner's protocol file: strict JSON over the built-in facts.
#include <charconv>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/facts.h"
#include "util/base64.h"
#include "util/format.h"

namespace wa::protocol {
namespace {

using nlohmann::json;

// The file holds a few thousand short texts; anything far larger is not a protocol file.
constexpr size_t kMaxFileSize = 1 << 20;

// Turns a JSON key into an array index below size, or nothing. With size 236, "235" gives 235 and
// "236" is refused.
std::optional<size_t> parseIndex(const std::string& key, size_t size) {
  // A leading zero is refused so that each index has one spelling; otherwise "7" and "07" would
  // name the same entry without counting as a repeated key.
  if (key.empty() || key.size() > 3 || (key.size() > 1 && key[0] == '0')) return std::nullopt;
  size_t v = 0;
  auto [p, ec] = std::from_chars(key.data(), key.data() + key.size(), v);
  // The end pointer must reach the end of the key, or "1a" would be read as 1.
  if (ec != std::errc() || p != key.data() + key.size() || v >= size) return std::nullopt;
  return v;
}

// An empty text is not a number here, so a bot row cannot have an empty user.
bool allDigits(const std::string& s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Fills one dictionary from an object of index → text. A position already filled is accepted
// only with the same text.
kvt::Error fillDict(const json& obj, std::string* entries, size_t size, size_t first,
                    const std::string& name) {
  if (!obj.is_object()) return kvt::errorf("%s must be an object of index to text", name);
  for (const auto& [key, val] : obj.items()) {
    auto idx = parseIndex(key, size);
    // For the single-byte list first is 1, which keeps the file from filling entry 0; the
    // double-byte lists start at 0.
    if (!idx || *idx < first) return kvt::errorf("%s index %q out of range", name, key);
    if (!val.is_string()) return kvt::errorf("%s entry %s must be a text", name, key);
    const auto& text = val.get_ref<const std::string&>();
    // An empty text means unknown in Facts, so the file has to leave such an entry out.
    if (text.empty()) return kvt::errorf("%s entry %s is empty", name, key);
    std::string& slot = entries[*idx];
    if (!slot.empty() && slot != text)
      return kvt::errorf("%s entry %s is fixed as %q, not %q", name, key, slot, text);
    slot = text;
  }
  return {};
}

// Writes into f as it goes and may return an error with f half filled; parse drops its copy in
// that case.
kvt::Error applyFile(const json& doc, Facts& f) {
  if (!doc.is_object()) return kvt::Error("the file must hold one JSON object");
  for (const auto& [key, val] : doc.items()) {
    if (key == "single") {
      if (auto err = fillDict(val, f.single.data(), kSingleByteSize, 1, "single-byte"))
        return err;
    } else if (key == "double") {
      // The place in the array is the dictionary number. Fewer than four objects are accepted, and
      // an empty object skips a dictionary.
      if (!val.is_array() || val.size() > kDoubleByteDicts)
        return kvt::errorf("double must be an array of at most %d objects", kDoubleByteDicts);
      for (size_t d = 0; d < val.size(); ++d)
        if (auto err = fillDict(val[d], f.dbl[d].data(), kDoubleByteSize, 0,
                                kvt::format("double-byte dictionary %d", d)))
          return err;
    } else if (key == "root_key") {
      if (!val.is_string()) return kvt::Error("root_key must be a standard Base64 text");
      auto raw = kvt::base64::decode(val.get_ref<const std::string&>(), kvt::base64::Form::Std);
      if (!raw) return kvt::Error("root_key must be a standard Base64 text");
      if (raw->size() != kRootKeySize)
        return kvt::errorf("root key must be %d bytes, got %d", kRootKeySize, raw->size());
      // Copied, not moved: moving out of the optional trips a false -Warray-bounds in gcc 12.
      f.rootKey.assign(raw->begin(), raw->end());
    } else if (key == "issuer_serial") {
      // A negative or fractional number is not of the unsigned kind. The range is tested on 64
      // bits before narrowing, or 4294967296 would become 0.
      if (!val.is_number_unsigned() || val.get<uint64_t>() > UINT32_MAX)
        return kvt::Error("issuer_serial must be a whole number from 0 to 4294967295");
      f.issuerSerial = static_cast<uint32_t>(val.get<uint64_t>());
    } else if (key == "bots") {
      if (!val.is_array()) return kvt::Error("bots must be an array of [bot user, phone user]");
      for (const auto& row : val) {
        // The order matters: the texts are read only after the row's shape and types are known,
        // because get throws on a wrong type and parse calls this outside its try block.
        if (!row.is_array() || row.size() != 2 || !row[0].is_string() || !row[1].is_string() ||
            !allDigits(row[0].get<std::string>()) || !allDigits(row[1].get<std::string>()))
          return kvt::Error("bots must be an array of [bot user, phone user] digit texts");
        const auto& bot = row[0].get_ref<const std::string&>();
        const auto& phone = row[1].get_ref<const std::string&>();
        // emplace keeps an existing row, so repeating a pair is accepted and giving a known bot
        // another phone user is an error.
        auto [it, fresh] = f.bots.emplace(bot, phone);
        if (!fresh && it->second != phone)
          return kvt::errorf("bot user %q is given as %q and as %q", bot, it->second, phone);
      }
    } else if (key == "sticker_pack_host") {
      if (!val.is_string() || val.get_ref<const std::string&>().empty())
        return kvt::Error("sticker_pack_host must be a host name, with an optional port");
      // Only emptiness is checked here; the form of the host is checked by validate below.
      f.stickerPackHost = val.get<std::string>();
    } else {
      // A misspelt key fails the load instead of leaving its value silently unset.
      return kvt::errorf("unknown key %q", key);
    }
  }
  // Runs after all keys are in, since a text used in two dictionaries shows only when both are
  // filled.
  return validate(f);
}

}  // namespace

kvt::Result<std::shared_ptr<const Facts>> parse(std::string_view text) {
  if (text.size() > kMaxFileSize)
    return kvt::errorf("protocol file: larger than %d bytes", kMaxFileSize);
  // The JSON reader keeps the last of repeated keys; a repeated key is refused instead.
  std::vector<std::set<std::string>> keys;
  // Holds the first repeated key; later ones do not replace it.
  std::string repeated;
  // Keeps a stack with one set of keys for each open object, so "1" may occur once in each
  // dictionary but not twice in the same one.
  auto watch = [&](int, json::parse_event_t ev, json& parsed) {
    if (ev == json::parse_event_t::object_start) {
      keys.emplace_back();
    } else if (ev == json::parse_event_t::object_end) {
      if (!keys.empty()) keys.pop_back();
    } else if (ev == json::parse_event_t::key && !keys.empty()) {
      const auto& k = parsed.get_ref<const std::string&>();
      if (!keys.back().insert(k).second && repeated.empty()) repeated = k;
    }
    // Returning true keeps the value in the document; a repeat is reported only after parsing
    // ends.
    return true;
  };
  json doc;
  try {
    doc = json::parse(text.begin(), text.end(), watch);
  } catch (const std::exception& e) {
    return kvt::errorf("protocol file: %s", e.what());
  }
  if (!repeated.empty()) return kvt::errorf("protocol file: key %q appears twice", repeated);
  // A full copy, so the shared built-in record stays as it was whatever the file holds.
  auto f = std::make_shared<Facts>(*builtIn());
  if (auto err = applyFile(doc, *f)) return kvt::errorf("protocol file: %w", err);
  return std::shared_ptr<const Facts>(std::move(f));
}

kvt::Result<std::shared_ptr<const Facts>> load(const std::string& path) {
  if (path.empty()) return builtIn();
  std::ifstream in(path, std::ios::binary);
  if (!in) return kvt::errorf("failed to open protocol file %s", path);
  std::string text;
  char buf[8192];
  // The last, short chunk makes read fail although bytes arrived, so gcount is tested too. A file
  // of 10000 bytes gives 8192, then 1808, then 0, which ends the loop.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    text.append(buf, static_cast<size_t>(in.gcount()));
    // Checked inside the loop, so an oversized file is dropped at most one buffer past the limit.
    if (text.size() > kMaxFileSize)
      return kvt::errorf("failed to load protocol file %s: larger than %d bytes", path, kMaxFileSize);
  }
  // Reaching the end sets the eof and fail bits but not bad, which marks a real read error.
  if (in.bad()) return kvt::errorf("failed to read protocol file %s", path);
  auto r = parse(text);
  if (!r.ok()) return kvt::errorf("failed to load protocol file %s: %w", path, r.err);
  return r;
}

}  // namespace wa::protocol
