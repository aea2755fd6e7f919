// Reading a node from JSON.
#include <cmath>
#include <limits>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "binary/node.h"
#include "util/base64.h"
#include "util/format.h"

namespace wa::binary {
namespace {

using nlohmann::json;

constexpr size_t kMaxJSONDepth = 64;

// Folds ASCII letters only; other bytes must match exactly.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// Decides which addresses in attributes become JID values; a string on another server stays text.
bool jidServer(std::string_view server) {
  return server == DefaultUserServer || server == NewsletterServer || server == GroupServer ||
         server == BroadcastServer;
}

kvt::Result<Value> attrValue(const std::string& name, const json& v) {
  if (v.is_number()) {
    // is_number_integer is true for unsigned numbers as well, and the parser stores non-negative
    // integers as unsigned, so this takes the negative ones.
    if (v.is_number_integer() && !v.is_number_unsigned()) return Value(v.get<int64_t>());
    if (v.is_number_unsigned()) {
      uint64_t u = v.get<uint64_t>();
      if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return kvt::errorf("attribute %q: number out of range", name);
      return Value(static_cast<int64_t>(u));
    }
    double d = std::trunc(v.get<double>());
    // The bounds are minus and plus 2 to the 63rd, both exact as a double; the upper one is
    // excluded because it does not fit int64_t. Fractions were cut toward zero, so 2.9 gives 2 and
    // -2.9 gives -2. The negated test also refuses NaN.
    if (!(d >= -9.2233720368547758e18 && d < 9.2233720368547758e18))
      return kvt::errorf("attribute %q: number out of range", name);
    return Value(static_cast<int64_t>(d));
  }
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    auto r = ParseJID(s);
    if (r.ok() && jidServer(r.value.Server)) return Value(r.value);
    // A broken address on a group, channel or broadcast server keeps what parsed.
    if (!r.ok() && r.value.Server != DefaultUserServer && jidServer(r.value.Server))
      return Value(r.value);
    return Value(s);
  }
  if (v.is_boolean()) return Value(v.get<bool>());
  if (v.is_null()) return Value();
  // Kept as its JSON text so that it can still be printed, although Marshal fails on such a value.
  if (v.is_array()) return Value(Unsupported{"[]interface {}", v.dump()});
  return Value(Unsupported{"map[string]interface {}", v.dump()});
}

// Members absent from the JSON leave the node's fields as they were, and an error can leave the
// node partly filled. The root has depth 0, so nodes up to 64 levels below it are accepted.
kvt::Error fill(Node& n, const json& j, size_t depth) {
  if (depth > kMaxJSONDepth) return kvt::errorf("nodes nested deeper than %d", kMaxJSONDepth);
  if (!j.is_object()) return kvt::errorf("json: cannot unmarshal %s into a node", j.type_name());
  const json* tag = nullptr;
  const json* attrs = nullptr;
  const json* content = nullptr;
  // Keys come in byte order and the last match wins, so with both Tag and tag present, tag is
  // used.
  for (const auto& [k, v] : j.items()) {
    if (equalFold(k, "Tag")) tag = &v;
    else if (equalFold(k, "Attrs")) attrs = &v;
    else if (equalFold(k, "Content")) content = &v;
  }
  if (tag && !tag->is_null()) {
    if (!tag->is_string()) return kvt::errorf("json: cannot unmarshal %s into Tag", tag->type_name());
    n.Tag = tag->get<std::string>();
  }
  if (attrs && !attrs->is_null()) {
    if (!attrs->is_object())
      return kvt::errorf("json: cannot unmarshal %s into Attrs", attrs->type_name());
    for (const auto& [k, v] : attrs->items()) {
      auto val = attrValue(k, v);
      if (!val.ok()) return val.err;
      n.Attrs.set(k, std::move(val.value));
    }
  }
  // Only a missing Content ends here; a null one is refused below, while null Tag and Attrs count
  // as absent.
  if (!content) return {};
  if (content->is_array()) {
    // An empty array gives an empty list, which is a different value from no content.
    Nodes kids(content->size());
    for (size_t i = 0; i < kids.size(); ++i)
      if (auto err = fill(kids[i], (*content)[i], depth + 1)) return err;
    n.Content = Value(std::move(kids));
    return {};
  }
  if (content->is_string()) {
    auto raw = kvt::base64::decode(content->get_ref<const std::string&>(), kvt::base64::Form::Std);
    if (!raw) return kvt::Error("illegal base64 data in node content");
    n.Content = Value(Bytes(std::move(*raw)));
    return {};
  }
  return kvt::Error("node content must be an array of nodes or a base64 string");
}

}  // namespace

kvt::Error Node::UnmarshalJSON(std::string_view text) {
  json j;
  try {
    // Deep nesting is refused while parsing, before anything walks it recursively.
    j = json::parse(text, [](int depth, json::parse_event_t, json&) {
      // A node level takes two JSON levels, its object and its Content array, so a cap of 256
      // leaves room for 64 nested nodes and for structures inside attributes.
      if (static_cast<size_t>(depth) > 4 * kMaxJSONDepth)
        throw std::runtime_error("json: nested too deeply");
      return true;
    });
  } catch (const std::exception& e) {
    return kvt::Error(e.what());
  }
  return fill(*this, j, 0);
}

}  // namespace wa::binary
