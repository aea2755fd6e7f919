// Node values, child accessors and the one-line text form.
#include "binary/node.h"

#include <algorithm>
#include <atomic>

#include "util/format.h"

namespace wa::binary {

// The view is taken from the shared string after the move, since a short string keeps its
// characters inside the object and a view of the argument would dangle. The owner keeps the
// characters alive for every copy of this Bytes.
Bytes::Bytes(std::string data) {
  auto owner = std::make_shared<const std::string>(std::move(data));
  view_ = *owner;
  owner_ = std::move(owner);
}

Value::Value() = default;
Value::Value(std::nullptr_t) {}
Value::Value(std::string s) : v_(std::move(s)) {}
Value::Value(std::string_view s) : v_(std::string(s)) {}
Value::Value(const char* s) : v_(std::string(s)) {}
Value::Value(JID j) : v_(std::move(j)) {}
Value::Value(Bytes b) : v_(std::move(b)) {}
Value::Value(Nodes n) : v_(std::move(n)) {}
Value::Value(bool b) : v_(b) {}
Value::Value(Unsupported u) : v_(std::move(u)) {}
Value::Value(Variant v) : v_(std::move(v)) {}
Value::Value(const Value&) = default;
Value::Value(Value&&) noexcept = default;
Value& Value::operator=(const Value&) = default;
Value& Value::operator=(Value&&) noexcept = default;
Value::~Value() = default;
// The integer constructor widens its argument and ends here or in setUint, so a short and an int
// of the same value compare equal. Signed 5 and unsigned 5 sit in different alternatives and do
// not.
void Value::setInt(int64_t n) { v_ = n; }
void Value::setUint(uint64_t n) { v_ = n; }

const Nodes* Value::nodes() const { return std::get_if<Nodes>(&v_); }

bool Value::operator==(const Value& o) const { return v_ == o.v_; }

// The case numbers are the positions of the types in Variant, here and in toString, so reordering
// or inserting an alternative means changing both switches.
std::string_view Value::typeName() const {
  switch (v_.index()) {
    case 0: return "<nil>";
    case 1: return "string";
    case 2: return "types.JID";
    case 3: return "[]uint8";
    case 4: return "[]binary.Node";
    case 5: return "int64";
    case 6: return "uint64";
    case 7: return "bool";
    default: return std::get<Unsupported>(v_).typeName;
  }
}

// Bytes come out as decimal numbers, so the bytes 1 and 255 give [1 255]. The size test is true
// once something follows the opening bracket, which puts blanks between elements only. Child nodes
// go through String, so their secrets are redacted here too.
std::string Value::toString() const {
  switch (v_.index()) {
    case 0: return "<nil>";
    case 1: return std::get<std::string>(v_);
    case 2: return std::get<JID>(v_).String();
    case 3: {
      std::string out = "[";
      for (unsigned char c : std::get<Bytes>(v_).view()) {
        if (out.size() > 1) out += ' ';
        out += std::to_string(c);
      }
      return out + "]";
    }
    case 4: {
      std::string out = "[";
      for (const auto& n : std::get<Nodes>(v_)) {
        if (out.size() > 1) out += ' ';
        out += n.String();
      }
      return out + "]";
    }
    case 5: return std::to_string(std::get<int64_t>(v_));
    case 6: return std::to_string(std::get<uint64_t>(v_));
    case 7: return std::get<bool>(v_) ? "true" : "false";
    default: return std::get<Unsupported>(v_).text;
  }
}

Attrs::Attrs(std::initializer_list<Entry> entries) {
  for (const auto& e : entries) set(e.first, e.second);
}

const Value* Attrs::find(std::string_view key) const {
  for (const auto& e : e_)
    if (e.first == key) return &e.second;
  return nullptr;
}

// The reference points into the vector, so adding another entry can invalidate it.
Value& Attrs::operator[](std::string_view key) {
  for (auto& e : e_)
    if (e.first == key) return e.second;
  return e_.emplace_back(std::string(key), Value()).second;
}

bool Attrs::erase(std::string_view key) {
  auto it = std::find_if(e_.begin(), e_.end(), [&](const Entry& e) { return e.first == key; });
  if (it == e_.end()) return false;
  e_.erase(it);
  return true;
}

void Attrs::dedupe() {
  if (e_.size() < 2) return;
  if (e_.size() <= 8) {
    for (size_t i = e_.size(); i-- > 0;)
      for (size_t j = 0; j < i; ++j)
        if (e_[j].first == e_[i].first) {
          e_[j].second = std::move(e_[i].second);
          e_.erase(e_.begin() + static_cast<ptrdiff_t>(i));
          break;
        }
    return;
  }
  // Large maps only come from odd input: sort once instead of comparing every pair.
  std::stable_sort(e_.begin(), e_.end(),
                   [](const Entry& a, const Entry& b) { return a.first < b.first; });
  std::vector<Entry> out;
  out.reserve(e_.size());
  for (auto& e : e_) {
    // The sort is stable, so entries with equal keys are still in arrival order and overwriting
    // leaves the last value: b=1, a=2, b=3 among the entries sorts to a=2, b=1, b=3 and ends as
    // a=2, b=3. The result stays ordered by key.
    if (!out.empty() && out.back().first == e.first) out.back().second = std::move(e.second);
    else out.push_back(std::move(e));
  }
  e_ = std::move(out);
}

// Equal sizes plus a match for each entry are enough only while keys are unique, so entries added
// with appendUnchecked need dedupe first.
bool Attrs::operator==(const Attrs& o) const {
  if (e_.size() != o.e_.size()) return false;
  for (const auto& e : e_) {
    const Value* v = o.find(e.first);
    if (!v || !(*v == e.second)) return false;
  }
  return true;
}

// The shared empty list gives callers a valid reference when the content is no list. Otherwise the
// reference is into this node and lasts only as long as its content does.
const Nodes& Node::GetChildren() const {
  static const Nodes none;
  const Nodes* n = Content.nodes();
  return n ? *n : none;
}

Nodes Node::GetChildrenByTag(std::string_view tag) const {
  Nodes out;
  for (const auto& c : GetChildren())
    if (c.Tag == tag) out.push_back(c);
  return out;
}

// There is no backtracking: if the first child a has no b but a second a does, the path a, b fails
// and returns the first a. An empty path returns this node and true. The result refers into the
// tree, so the tree must outlive it.
std::pair<const Node&, bool> Node::childPath(const std::string_view* tags, size_t n) const {
  const Node* at = this;
  for (size_t i = 0; i < n; ++i) {
    const Node* next = nullptr;
    for (const auto& c : at->GetChildren())
      if (c.Tag == tags[i]) {
        next = &c;
        break;
      }
    if (!next) return {*at, false};
    at = next;
  }
  return {*at, true};
}

// ---- text form ----

namespace {

// One switch for the whole process, atomic so that it can be flipped while other threads render.
std::atomic<bool> indented{false};

// Attribute values that are secrets, by node tag.
bool secretAttr(std::string_view tag, std::string_view name) {
  return tag == "media_conn" && (name == "auth" || name == "ip_token");
}

// Children of a relay node whose content is secret.
bool secretRelayChild(std::string_view tag) {
  return tag == "token" || tag == "auth_token" || tag == "key" || tag == "hbh_key";
}

// Nodes whose own content, when it is not a list of children, is a secret: privacy, CS and
// reporting tokens, pairing refs and identities, phone-code and passkey pairing material.
bool secretContent(std::string_view tag) {
  static constexpr std::string_view tags[] = {
      "tctoken", "cstoken", "token", "reporting_token", "privacy", "ref", "device-identity",
      "identity", "adv_secret", "link_code_pairing_ref",
      "link_code_pairing_wrapped_companion_ephemeral_pub",
      "link_code_pairing_wrapped_primary_ephemeral_pub", "link_code_pairing_wrapped_key_bundle",
      "link_code_pairing_nonce", "companion_server_auth_key_pub", "primary_identity_pub",
      "companion_identity_public", "credential_id", "webauthn_assertion", "prologue_payload",
      "pairing_handoff_proof", "passkey_request_options", "primary_ephemeral_identity",
      "encrypted_pairing_request", "companion_nonce"};
  for (auto t : tags)
    if (t == tag) return true;
  return false;
}

// Decodes one UTF-8 character; 0 for an invalid sequence.
size_t runeAt(std::string_view s, size_t i, uint32_t& r) {
  unsigned char c = s[i];
  size_t n;
  if (c < 0x80) {
    r = c;
    return 1;
  }
  if ((c & 0xE0) == 0xC0) n = 2, r = c & 0x1F;
  else if ((c & 0xF0) == 0xE0) n = 3, r = c & 0x0F;
  else if ((c & 0xF8) == 0xF0) n = 4, r = c & 0x07;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = s[i + k];
    if ((cc & 0xC0) != 0x80) return 0;
    r = (r << 6) | (cc & 0x3F);
  }
  // The smallest value allowed for each length, which refuses overlong forms: C0 80 decodes to 0,
  // below the 0x80 that two bytes need. Surrogates and values above 0x10FFFF are refused as well.
  static constexpr uint32_t minFor[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (r < minFor[n] || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// Letters, marks, numbers, punctuation, symbols and the ASCII blank; no control, format,
// private-use or separator character other than the blank.
bool printableRune(uint32_t r) {
  if (r < 0x20 || (r >= 0x7F && r <= 0xA0)) return false;
  if (r == 0xAD || r == 0x1680 || r == 0x180E || (r >= 0x2000 && r <= 0x200F) ||
      (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F) || r == 0x3000 ||
      r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB))
    return false;
  if ((r >= 0x600 && r <= 0x605) || r == 0x61C || r == 0x6DD || r == 0x70F) return false;
  if ((r >= 0xE000 && r <= 0xF8FF) || r >= 0xF0000) return false;
  // Noncharacters: FDD0 to FDEF and the last two code points of a plane, such as FFFE and 1FFFF.
  if ((r >= 0xFDD0 && r <= 0xFDEF) || (r & 0xFFFE) == 0xFFFE) return false;
  return true;
}

// Accepts only text that is valid and printable to its end. A newline is refused, so accepted
// bytes fit on one line without splitting. Empty input gives false.
bool printable(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size();) {
    uint32_t r;
    size_t n = runeAt(s, i, r);
    if (n == 0 || !printableRune(r)) return false;
    i += n;
  }
  return true;
}

// Gives at least one line, also for empty text, and a trailing newline yields an empty last line.
void splitLines(std::string_view s, std::vector<std::string>& out) {
  size_t start = 0;
  while (true) {
    size_t nl = s.find('\n', start);
    if (nl == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return;
    }
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
}

std::string hexOf(std::string_view b) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(b.size() * 2);
  for (unsigned char c : b) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

std::string render(const Node& n, bool logForm, bool indent, bool redactContent);

std::string attrText(const Node& n, bool logForm) {
  if (n.Attrs.empty()) return "";
  std::vector<std::string> entries;
  entries.reserve(n.Attrs.size());
  for (const auto& [name, v] : n.Attrs) {
    std::string value;
    if (secretAttr(n.Tag, name)) value = "[redacted]";
    else if (logForm && v.bytes()) value = kvt::format("[%d bytes]", v.bytes()->size());
    else value = v.toString();
    entries.push_back(name + "=\"" + value + "\"");
  }
  // Attributes have no order of their own, so sorting makes equal nodes print the same text.
  std::sort(entries.begin(), entries.end());
  std::string out;
  for (const auto& e : entries) out += ' ' + e;
  return out;
}

std::vector<std::string> contentLines(const Node& n, bool logForm, bool indent, bool redact) {
  std::vector<std::string> lines;
  const Value& c = n.Content;
  // Checked before the kind of content, so a secret relay child is hidden even when it holds child
  // nodes, and an empty one still shows the mark.
  if (redact) {
    lines.emplace_back("[redacted]");
    return lines;
  }
  if (c.isNone()) return lines;
  // Children are handled before secretContent, so a listed tag that holds a list of nodes is
  // rendered child by child and each child's own tag decides. Their text is split into lines again
  // so that render can indent every nested level by two more blanks.
  if (const Nodes* kids = c.nodes()) {
    const bool relay = n.Tag == "relay";
    for (const auto& k : *kids)
      splitLines(render(k, logForm, indent, relay && secretRelayChild(k.Tag)), lines);
    return lines;
  }
  if (secretContent(n.Tag)) {
    lines.emplace_back("[redacted]");
    return lines;
  }
  if (const Bytes* b = c.bytes()) {
    std::string_view v = b->view();
    if (logForm) {
      lines.push_back(kvt::format("<!-- %d bytes -->", v.size()));
    } else if (printable(v)) {
      lines.emplace_back(v);
    } else if (v.size() > 128) {
      lines.push_back(kvt::format("<!-- %d bytes -->", v.size()));
    } else if (indent) {
      std::string hex = hexOf(v);
      // Two digits a byte make 40 bytes a line: 100 bytes give lines of 80, 80 and 40 digits.
      for (size_t i = 0; i < hex.size(); i += 80) lines.push_back(hex.substr(i, 80));
    } else {
      lines.push_back(hexOf(v));
    }
    return lines;
  }
  std::string text = c.toString();
  if (indent) {
    splitLines(text, lines);
  } else {
    std::string esc;
    esc.reserve(text.size());
    for (char ch : text) {
      if (ch == '\n') esc += "\\n";
      else esc += ch;
    }
    lines.push_back(std::move(esc));
  }
  return lines;
}

std::string render(const Node& n, bool logForm, bool indent, bool redactContent) {
  std::string attrs = attrText(n, logForm);
  auto lines = contentLines(n, logForm, indent, redactContent);
  if (lines.empty()) return "<" + n.Tag + attrs + "/>";
  std::string out = "<" + n.Tag + attrs + ">";
  // A single line stays between the tags even when indenting; only two or more lines open a block.
  if (indent && lines.size() > 1) {
    out += '\n';
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i) out += '\n';
      out += "  " + lines[i];
    }
    out += '\n';
  } else {
    for (const auto& l : lines) out += l;
  }
  return out + "</" + n.Tag + ">";
}

}  // namespace

void SetIndentedText(bool on) { indented.store(on); }

std::string Node::String() const { return render(*this, false, indented.load(), false); }

std::string Node::LogString() const { return render(*this, true, indented.load(), false); }

}  // namespace wa::binary
