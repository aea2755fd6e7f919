// One protocol element of the WhatsApp connection: a tag, attributes and a content that is
// nothing, child nodes or bytes. Nodes are plain values, built by the code that sends them and
// read by the handlers of what arrives.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "types/jid.h"
#include "util/error.h"

namespace wa::binary {

// Binary content. Decoded bytes share the decoder's input buffer instead of copying it.
class Bytes {
 public:
  Bytes() = default;
  explicit Bytes(std::string data);
  Bytes(std::shared_ptr<const std::string> owner, std::string_view view)
      : owner_(std::move(owner)), view_(view) {}

  std::string_view view() const { return view_; }
  size_t size() const { return view_.size(); }
  bool empty() const { return view_.empty(); }
  std::string str() const { return std::string(view_); }
  bool operator==(const Bytes& o) const { return view_ == o.view_; }

 private:
  std::shared_ptr<const std::string> owner_;
  std::string_view view_;
};

// A value the wire encoder cannot write (what JSON arrays and objects become as attributes).
struct Unsupported {
  std::string typeName;  // e.g. "[]interface {}"
  std::string text;
  bool operator==(const Unsupported&) const = default;
};

struct Node;
using Nodes = std::vector<Node>;

// An attribute value or a node's content.
class Value {
 public:
  using Variant = std::variant<std::monostate, std::string, JID, Bytes, Nodes, int64_t, uint64_t,
                               bool, Unsupported>;

  // Defined where Node is complete: a list of nodes lives inside.
  Value();
  Value(std::nullptr_t);          // NOLINT
  Value(std::string s);           // NOLINT
  Value(std::string_view s);      // NOLINT
  Value(const char* s);           // NOLINT
  Value(JID j);                   // NOLINT
  Value(Bytes b);                 // NOLINT
  Value(Nodes n);                 // NOLINT
  Value(bool b);                  // NOLINT
  Value(Unsupported u);           // NOLINT
  Value(const Value&);
  Value(Value&&) noexcept;
  Value& operator=(const Value&);
  Value& operator=(Value&&) noexcept;
  ~Value();
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
  Value(T n) : Value() {  // NOLINT
    if constexpr (std::is_signed_v<T>) setInt(static_cast<int64_t>(n));
    else setUint(static_cast<uint64_t>(n));
  }

  bool isNone() const { return v_.index() == 0; }
  const std::string* text() const { return std::get_if<std::string>(&v_); }
  const JID* jid() const { return std::get_if<JID>(&v_); }
  const Bytes* bytes() const { return std::get_if<Bytes>(&v_); }
  const Nodes* nodes() const;
  const Variant& variant() const { return v_; }

  // The type name that error texts quote ("string", "types.JID", "[]uint8", ...).
  std::string_view typeName() const;
  // The default text form: texts unchanged, a JID's text form, decimal numbers, true/false.
  std::string toString() const;

  bool operator==(const Value& o) const;

 private:
  explicit Value(Variant v);
  void setInt(int64_t n);
  void setUint(uint64_t n);
  Variant v_;
};

// The attributes of a node: a small map from name to value, without order.
class Attrs {
 public:
  using Entry = std::pair<std::string, Value>;

  Attrs() = default;
  Attrs(std::initializer_list<Entry> entries);

  const Value* find(std::string_view key) const;
  // The value under key, inserted as nothing when absent.
  Value& operator[](std::string_view key);
  void set(std::string_view key, Value v) { (*this)[key] = std::move(v); }
  bool erase(std::string_view key);
  size_t size() const { return e_.size(); }
  bool empty() const { return e_.empty(); }
  auto begin() const { return e_.begin(); }
  auto end() const { return e_.end(); }
  void reserve(size_t n) { e_.reserve(n); }
  // Adds without looking for the key; the decoder calls dedupe() when it is done.
  void appendUnchecked(std::string key, Value v) { e_.emplace_back(std::move(key), std::move(v)); }
  // Keeps the last of entries with the same key.
  void dedupe();

  bool operator==(const Attrs& o) const;  // same entries, whatever their order

 private:
  std::vector<Entry> e_;
};

class AttrUtility;

struct Node {
  std::string Tag;
  binary::Attrs Attrs;
  Value Content;

  // A reader of this node's attributes that collects the errors it meets.
  AttrUtility AttrGetter() const;
  // The children when the content is a list of nodes, else an empty list.
  const Nodes& GetChildren() const;
  // Copies of the direct children with this tag, in order.
  Nodes GetChildrenByTag(std::string_view tag) const;
  // Follows the path of tags, taking the first child with each tag. Returns the node reached
  // and whether every step found a child; a failed step returns the node reached so far.
  template <class... T>
  std::pair<const Node&, bool> GetOptionalChildByTag(const T&... tags) const {
    const std::array<std::string_view, sizeof...(T)> path{std::string_view(tags)...};
    return childPath(path.data(), path.size());
  }
  // The same node, found or not.
  template <class... T>
  const Node& GetChildByTag(const T&... tags) const {
    return GetOptionalChildByTag(tags...).first;
  }

  // The one-line text form, with secrets redacted.
  std::string String() const;
  // The form for the send and receive logs: as String, but byte content only as its length.
  std::string LogString() const;

  // Fills the node from a JSON object with the members Tag, Attrs and Content.
  kvt::Error UnmarshalJSON(std::string_view json);

  bool operator==(const Node& o) const = default;

 private:
  std::pair<const Node&, bool> childPath(const std::string_view* tags, size_t n) const;
};

// The node's bytes as text; empty when its content is something else.
inline std::string bytesText(const Node& n) {
  const auto* b = n.Content.bytes();
  return b ? b->str() : std::string();
}

// Indented rendering of the text form; off unless switched on.
void SetIndentedText(bool on);

}  // namespace wa::binary
