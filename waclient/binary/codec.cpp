// Encoding and decoding of the node wire form.
#include "binary/codec.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>

#include "util/format.h"

namespace wa::binary {
namespace {

// Item tags.
constexpr uint8_t kListEmpty = 0;
// Tags from here to kDictionary3 are followed by an index byte, and tag - kDictionary0 picks the
// dictionary: 238 picks number 2. Nonzero tags below this one are whole tokens by themselves.
constexpr uint8_t kDictionary0 = 236;
constexpr uint8_t kDictionary3 = 239;
constexpr uint8_t kInteropJID = 245;
constexpr uint8_t kFBJID = 246;
constexpr uint8_t kADJID = 247;
constexpr uint8_t kList8 = 248;
constexpr uint8_t kList16 = 249;
constexpr uint8_t kJIDPair = 250;
constexpr uint8_t kHex8 = 251;
constexpr uint8_t kBinary8 = 252;
constexpr uint8_t kBinary20 = 253;
constexpr uint8_t kBinary32 = 254;
constexpr uint8_t kNibble8 = 255;

// Counted in characters, not packed bytes: 127 characters make 64 bytes, which leaves the top bit
// of the count byte free for the odd mark.
constexpr size_t kMaxPacked = 127;
constexpr size_t kMaxByteLength = 2147483647;

// ---- encoding ----

class Encoder {
 public:
  explicit Encoder(const Dictionary& dict) : dict_(dict) {}
  // Holds a partial item after an error, so it is of use only when writeNode reported none.
  std::string out;

  kvt::Error writeNode(const Node& n) {
    // A node with this tag shrinks to the two bytes 248 0; its attributes and content are not
    // written.
    if (n.Tag == "0") {
      out += static_cast<char>(kList8);
      out += '\0';
      return {};
    }
    // The list size goes out before the items, so the attributes are counted first. This pass and
    // the writing loop must skip by the same rule, written(), or the declared size would not match
    // what follows.
    size_t attrs = 0;
    for (const auto& [k, v] : n.Attrs)
      if (written(v)) ++attrs;
    // One item for the tag, two for each attribute, one for content. Two attributes with content
    // give 6, and the even number is what tells the decoder that content follows.
    size_t size = 2 * attrs + 1 + (n.Content.isNone() ? 0 : 1);
    if (auto err = writeListStart(size)) return err;
    if (auto err = writeString(n.Tag)) return err;
    for (const auto& [k, v] : n.Attrs) {
      if (!written(v)) continue;
      if (auto err = writeString(k)) return err;
      if (auto err = write(v)) return err;
    }
    if (!n.Content.isNone()) return write(n.Content);
    return {};
  }

 private:
  const Dictionary& dict_;

  // Attributes with no value or with empty text are left out altogether; false and 0 are not empty
  // and do go out.
  static bool written(const Value& v) {
    if (v.isNone()) return false;
    const std::string* s = v.text();
    return !s || !s->empty();
  }

  void byte(uint8_t b) { out += static_cast<char>(b); }

  // Picks the shortest header for n items. Zero becomes the lone kListEmpty byte, which
  // Decoder::read turns into a default Value and not into an empty Nodes.
  kvt::Error writeListStart(size_t n) {
    if (n == 0) {
      byte(kListEmpty);
    } else if (n < 256) {
      byte(kList8);
      byte(static_cast<uint8_t>(n));
    } else if (n <= 65535) {
      byte(kList16);
      byte(static_cast<uint8_t>(n >> 8));
      byte(static_cast<uint8_t>(n));
    } else {
      return kvt::errorf("list too long: %d", n);
    }
    return {};
  }

  // Numbers and bools travel as text, so their type is lost on the wire: int64_t 42 is decoded as
  // the string "42", to be parsed again by the attribute getters.
  kvt::Error write(const Value& v) {
    struct Visit {
      Encoder& e;
      kvt::Error operator()(const std::monostate&) { e.byte(kListEmpty); return {}; }
      kvt::Error operator()(const std::string& s) { return e.writeString(s); }
      kvt::Error operator()(const JID& j) { return e.writeJID(j); }
      kvt::Error operator()(const Bytes& b) { return e.writeBytes(b.view()); }
      kvt::Error operator()(const Nodes& ns) {
        if (auto err = e.writeListStart(ns.size())) return err;
        for (const auto& n : ns)
          if (auto err = e.writeNode(n)) return err;
        return {};
      }
      kvt::Error operator()(int64_t i) { return e.writeString(std::to_string(i)); }
      kvt::Error operator()(uint64_t u) { return e.writeString(std::to_string(u)); }
      kvt::Error operator()(bool b) { return e.writeString(b ? "true" : "false"); }
      kvt::Error operator()(const Unsupported& u) {
        return kvt::errorf("%w: %T", kvt::Error(ErrUnsupportedPayloadType), kvt::TypeName{u.typeName});
      }
    };
    return std::visit(Visit{*this}, v.variant());
  }

  kvt::Error writeBytes(std::string_view b) {
    if (auto err = writeByteLength(b.size())) return err;
    out.append(b);
    return {};
  }

  // Lengths are big-endian behind the smallest tag that fits. 70000 is 0x11170, so it is written
  // as 253 1 17 112.
  kvt::Error writeByteLength(size_t n) {
    if (n < 256) {
      byte(kBinary8);
      byte(static_cast<uint8_t>(n));
    } else if (n < (1u << 20)) {
      byte(kBinary20);
      byte(static_cast<uint8_t>((n >> 16) & 0x0F));
      byte(static_cast<uint8_t>(n >> 8));
      byte(static_cast<uint8_t>(n));
    } else if (n < kMaxByteLength) {
      byte(kBinary32);
      byte(static_cast<uint8_t>(n >> 24));
      byte(static_cast<uint8_t>(n >> 16));
      byte(static_cast<uint8_t>(n >> 8));
      byte(static_cast<uint8_t>(n));
    } else {
      return kvt::errorf("length is too large: %d", n);
    }
    return {};
  }

  static bool nibbleChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '.'; }
  // Upper case only, because unpacking yields upper case: "a1" packed as hex would come back as
  // "A1".
  static bool hexChar(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

  // Tries the forms from shortest to longest: a dictionary token, two characters per byte, then
  // raw bytes. Text written raw as a node's content is decoded as Bytes, while the token and
  // packed forms are decoded as strings.
  kvt::Error writeString(std::string_view s) {
    if (auto t = dict_.tokenOf(s); t.size > 0) {
      out.append(reinterpret_cast<const char*>(t.bytes), t.size);
      return {};
    }
    if (s.size() <= kMaxPacked) {
      bool nib = true, hex = true;
      for (char c : s) {
        nib = nib && nibbleChar(c);
        hex = hex && hexChar(c);
      }
      // Text of digits alone fits both alphabets and goes out as nibbles. Text mixing '-' or '.'
      // with letters fits neither and is written raw.
      if (nib) return writePacked(s, kNibble8);
      if (hex) return writePacked(s, kHex8);
    }
    return writeBytes(s);
  }

  // These codes must stay in step with Decoder::unpack. Codes 12 to 14 have no character, and 15
  // is the filler of an odd length.
  static kvt::Result<uint8_t> packNibble(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c == '-') return uint8_t{10};
    if (c == '.') return uint8_t{11};
    return kvt::errorf("invalid string to pack as nibble: %d / '%s'", static_cast<unsigned char>(c),
                       std::string(1, c));
  }
  static kvt::Result<uint8_t> packHex(char c) {
    if (c >= '0' && c <= '9') return static_cast<uint8_t>(c - '0');
    if (c >= 'A' && c <= 'F') return static_cast<uint8_t>(10 + c - 'A');
    return kvt::errorf("invalid string to pack as hex: %d / '%s'", static_cast<unsigned char>(c),
                       std::string(1, c));
  }

  // Writes the tag, a count byte, then the pairs with the first character in the high half.
  // "12345" as nibbles becomes 255 131 18 52 95: 131 is three bytes plus the odd mark 0x80, and 95
  // is 0x5F, the 5 with its filler.
  kvt::Error writePacked(std::string_view s, uint8_t tag) {
    if (s.size() > kMaxPacked) return kvt::errorf("too many bytes to pack: %d", s.size());
    if (tag != kNibble8 && tag != kHex8) return kvt::errorf("invalid packed byte data type %v", tag);
    auto pack = tag == kNibble8 ? packNibble : packHex;
    byte(tag);
    uint8_t start = static_cast<uint8_t>((s.size() + 1) / 2);
    if (s.size() % 2) start |= 0x80;
    byte(start);
    // Written as i + 1 < size because size - 1 would wrap around for an empty string.
    for (size_t i = 0; i + 1 < s.size(); i += 2) {
      auto hi = pack(s[i]), lo = pack(s[i + 1]);
      if (!hi.ok()) return hi.err;
      if (!lo.ok()) return lo.err;
      byte(static_cast<uint8_t>(hi.value << 4 | lo.value));
    }
    if (s.size() % 2) {
      auto hi = pack(s.back());
      if (!hi.ok()) return hi.err;
      byte(static_cast<uint8_t>(hi.value << 4 | 15));
    }
    return {};
  }

  kvt::Error writeJID(const JID& j) {
    // A default or hidden user address needs the agent/device form only when it names a device.
    // The two hosted servers use it even for device 0, since the agent byte is what carries their
    // server.
    const bool pnOrLID = j.Server == DefaultUserServer || j.Server == HiddenUserServer;
    if ((pnOrLID && j.Device > 0) || j.Server == HostedServer || j.Server == HostedLIDServer) {
      // This form has a single byte for the device, so a larger number is refused instead of being
      // cut.
      if (j.Device > 255)
        return kvt::errorf("device %d of %s does not fit an agent/device JID", j.Device, j.String());
      byte(kADJID);
      // The agent byte stands in for the server, which is not written: device 3 on
      // DefaultUserServer gives 247 0 3 and then the user. The values must match those in
      // Decoder::readJID.
      uint8_t agent = 0;
      if (j.Server == HiddenUserServer) agent = 1;
      else if (j.Server == HostedServer) agent = 128;
      else if (j.Server == HostedLIDServer) agent = 129;
      byte(agent);
      byte(static_cast<uint8_t>(j.Device));
      return writeString(j.User);
    }
    if (j.Server == MessengerServer) {
      byte(kFBJID);
      if (auto err = writeString(j.User)) return err;
      // The device takes two bytes, high one first: 258 is written as 1 2. The server follows even
      // though the tag implies it, and expectServer checks it on reading.
      byte(static_cast<uint8_t>(j.Device >> 8));
      byte(static_cast<uint8_t>(j.Device));
      return writeString(j.Server);
    }
    if (j.Server == InteropServer) {
      byte(kInteropJID);
      if (auto err = writeString(j.User)) return err;
      byte(static_cast<uint8_t>(j.Device >> 8));
      byte(static_cast<uint8_t>(j.Device));
      // The integrator sits between device and server; readJID relies on this order.
      byte(static_cast<uint8_t>(j.Integrator >> 8));
      byte(static_cast<uint8_t>(j.Integrator));
      return writeString(j.Server);
    }
    // The plain form holds user and server and has no place for a device.
    byte(kJIDPair);
    // An empty user is marked as an absent item, which readJIDPart accepts for the user of this
    // form.
    if (j.User.empty()) byte(kListEmpty);
    else if (auto err = writeString(j.User)) return err;
    return writeString(j.Server);
  }
};

// ---- decoding ----

class Decoder {
 public:
  // Members are initialised in the order they are declared, so buf_ must stay declared before
  // data_, which views the string buf_ owns.
  Decoder(const Dictionary& dict, std::shared_ptr<const std::string> buf, const DecodeLimits& lim)
      : dict_(dict), buf_(std::move(buf)), data_(*buf_), lim_(lim) {}

  // Set whenever a reader returns false. Callers pass the false straight up, so the first failure
  // is the one reported.
  kvt::Error err;
  size_t pos = 0;

  bool readNode(Node& out) {
    // Depth rises on entry and falls again only on success; a failure ends the whole decode, so
    // the count need not be restored. The limit bounds the recursion and with it the stack.
    if (++depth_ > lim_.maxDepth) return fail(kvt::errorf("%w: nodes nested deeper than %d",
                                                          kvt::Error(ErrLimit), lim_.maxDepth));
    // Counts nodes over the entire input and never goes down, so it also bounds wide, shallow
    // trees.
    if (++nodes_ > lim_.maxNodes)
      return fail(kvt::errorf("%w: more than %d nodes", kvt::Error(ErrLimit), lim_.maxNodes));
    uint8_t tag;
    size_t size;
    if (!readByte(tag) || !readListSize(tag, size)) return false;
    Value tagItem;
    if (!read(tagItem, true)) return false;
    const std::string* t = tagItem.text();
    // A size of 0 has to stop here: size - 1 below is unsigned and would wrap to a huge attribute
    // count.
    if (size == 0 || !t || t->empty()) return fail(ErrInvalidNode);
    // The text belongs to the local tagItem, which is not used again, so it is moved out instead
    // of copied.
    out.Tag = std::move(*const_cast<std::string*>(t));
    // Sizes 5 and 6 both mean two attributes; the sixth item is the content.
    size_t attrs = (size - 1) / 2;
    if (attrs > 0) {
      // A key and a value take at least one byte each, so a count the input cannot hold is refused
      // before memory is reserved for it.
      if (attrs * 2 > remaining()) return fail(ErrEOF);
      out.Attrs.reserve(attrs);
      for (size_t i = 0; i < attrs; ++i) {
        Value key;
        if (!read(key, true)) return false;
        const std::string* k = key.text();
        if (!k)
          return fail(kvt::errorf("%w at position %d (%T): %s", kvt::Error(ErrNonStringKey), pos,
                                  kvt::TypeName{key.typeName()}, key.toString()));
        Value val;
        if (!read(val, true)) return false;
        out.Attrs.appendUnchecked(std::move(*const_cast<std::string*>(k)), std::move(val));
      }
      out.Attrs.dedupe();
    }
    // Content is read with asString false, so binary data arrives as Bytes; tags, keys and
    // attribute values are read as text.
    if (size % 2 == 0 && !read(out.Content, false)) return false;
    --depth_;
    return true;
  }

  // Cannot wrap, because each reader checks the bytes left before it moves pos. New readers must
  // do the same.
  size_t remaining() const { return data_.size() - pos; }

 private:
  const Dictionary& dict_;
  std::shared_ptr<const std::string> buf_;
  std::string_view data_;
  DecodeLimits lim_;
  size_t depth_ = 0;
  size_t nodes_ = 0;

  bool fail(kvt::Error e) {
    err = std::move(e);
    return false;
  }

  bool readByte(uint8_t& b) {
    if (pos >= data_.size()) return fail(ErrEOF);
    b = static_cast<uint8_t>(data_[pos++]);
    return true;
  }

  // Reads n bytes, high one first: 1 17 112 gives 70000. Nothing is consumed when fewer than n are
  // left.
  bool readInt(size_t n, size_t& v) {
    if (remaining() < n) return fail(ErrEOF);
    v = 0;
    for (size_t i = 0; i < n; ++i) v = v << 8 | static_cast<uint8_t>(data_[pos++]);
    return true;
  }

  bool readListSize(uint8_t tag, size_t& size) {
    switch (tag) {
      case kListEmpty: size = 0; return true;
      case kList8: return readInt(1, size);
      case kList16: return readInt(2, size);
      default:
        return fail(kvt::errorf("readListSize with unknown tag %d at position %d", tag, pos));
    }
  }

  bool readList(uint8_t tag, Value& out) {
    size_t size;
    if (!readListSize(tag, size)) return false;
    // Each node takes at least two bytes. The list grows with what is decoded, never by the
    // declared size alone, so nested lists cannot reserve more than the input carries.
    if (size > remaining() / 2 + 1) return fail(ErrEOF);
    Nodes nodes;
    // A small first reservation; beyond 16 the vector grows as nodes are actually decoded.
    nodes.reserve(std::min<size_t>(size, 16));
    // Each node is filled in place. Nested nodes grow their own vectors, so the reference from
    // emplace_back holds until readNode returns.
    for (size_t i = 0; i < size; ++i)
      if (!readNode(nodes.emplace_back())) return false;
    out = Value(std::move(nodes));
    return true;
  }

  // Text is copied out of the input. Otherwise Bytes is given buf_ along with a view into it, so
  // the shared buffer is passed on together with the range.
  bool readBytes(size_t n, bool asString, Value& out) {
    if (remaining() < n) return fail(ErrEOF);
    std::string_view v = data_.substr(pos, n);
    pos += n;
    if (asString) out = Value(std::string(v));
    else out = Value(Bytes(buf_, v));
    return true;
  }

  bool readPacked(uint8_t tag, Value& out) {
    uint8_t start;
    if (!readByte(start)) return false;
    // The low seven bits count packed bytes, not characters; the top bit says that the last half
    // byte is filler. 131 means three bytes and five characters.
    size_t count = start & 0x7F;
    bool odd = start & 0x80;
    if (remaining() < count) return fail(ErrEOF);
    // Without this check the pop_back below would run on an empty string, which is undefined.
    if (odd && count == 0) return fail(kvt::Error("packed string with an odd mark and no bytes"));
    std::string s;
    s.resize(count * 2);
    for (size_t i = 0; i < count; ++i) {
      uint8_t b = static_cast<uint8_t>(data_[pos++]);
      if (!unpack(tag, b >> 4, s[2 * i]) || !unpack(tag, b & 15, s[2 * i + 1])) return false;
    }
    // Drops the character made from the filler: '\0' for nibbles, 'F' for the hex that writePacked
    // produces.
    if (odd) s.pop_back();
    out = Value(std::move(s));
    return true;
  }

  // The reverse of packNibble and packHex. Hex has a character for all sixteen values and cannot
  // fail; nibbles fail on 12 to 14.
  bool unpack(uint8_t tag, uint8_t v, char& c) {
    if (tag == kHex8) {
      c = v < 10 ? static_cast<char>('0' + v) : static_cast<char>('A' + v - 10);
      return true;
    }
    if (v < 10) c = static_cast<char>('0' + v);
    else if (v == 10) c = '-';
    else if (v == 11) c = '.';
    else if (v == 15) c = '\0';
    else return fail(kvt::errorf("unpackNibble with value %d", v));
    return true;
  }

  // The user or server part of an address item: text, or nothing where allowed.
  bool readJIDPart(std::string& out, bool allowNone) {
    Value v;
    if (!read(v, true)) return false;
    if (const std::string* s = v.text()) {
      out = std::move(*const_cast<std::string*>(s));
      return true;
    }
    // An absent part leaves out as it was, which for a fresh JID is its initial user.
    if (allowNone && v.isNone()) return true;
    return fail(ErrInvalidJIDType);
  }

  // Reads the server that ends the two long address forms and fails unless it is the one the tag
  // implies.
  bool expectServer(std::string_view want, JID& j) {
    Value v;
    if (!read(v, true)) return false;
    const std::string* s = v.text();
    if (!s) return fail(ErrInvalidJIDType);
    if (*s != want)
      return fail(kvt::errorf("%w: expected %q, got %q", kvt::Error(ErrInvalidJIDType), want, *s));
    j.Server = std::string(want);
    return true;
  }

  bool readJID(uint8_t tag, Value& out) {
    // An address part is read with read(), which may meet another address, so a run of kJIDPair
    // bytes would recurse once per byte. This shares depth_ with readNode so that mixed nesting is
    // bounded too.
    if (++depth_ > lim_.maxDepth)
      return fail(kvt::errorf("%w: items nested deeper than %d", kvt::Error(ErrLimit), lim_.maxDepth));
    JID j;
    size_t n;
    switch (tag) {
      case kJIDPair:
        if (!readJIDPart(j.User, true) || !readJIDPart(j.Server, false)) return false;
        break;
      case kADJID: {
        uint8_t agent, device;
        if (!readByte(agent) || !readByte(device) || !readJIDPart(j.User, false)) return false;
        j.Device = device;
        if (agent == 1) j.Server = HiddenUserServer;
        else if (agent == 128) j.Server = HostedServer;
        else if (agent == 129) j.Server = HostedLIDServer;
        else {
          // Any other agent value, 0 included, means the default server, and the byte is kept in
          // RawAgent.
          j.Server = DefaultUserServer;
          j.RawAgent = agent;
        }
        break;
      }
      case kFBJID:
        if (!readJIDPart(j.User, false) || !readInt(2, n)) return false;
        j.Device = static_cast<uint16_t>(n);
        if (!expectServer(MessengerServer, j)) return false;
        break;
      default:  // kInteropJID
        if (!readJIDPart(j.User, false) || !readInt(2, n)) return false;
        j.Device = static_cast<uint16_t>(n);
        if (!readInt(2, n)) return false;
        j.Integrator = static_cast<uint16_t>(n);
        if (!expectServer(InteropServer, j)) return false;
        break;
    }
    --depth_;
    out = Value(std::move(j));
    return true;
  }

  // Reads one item of any kind, chosen by its first byte. The asString flag matters only for the
  // three binary tags; tokens and packed items are strings either way.
  bool read(Value& out, bool asString) {
    uint8_t tag;
    if (!readByte(tag)) return false;
    if (tag == kListEmpty) {
      out = Value();
      return true;
    }
    if (tag < kDictionary0) {
      auto t = dict_.GetSingleToken(tag);
      if (!t.ok()) return fail(t.err);
      out = Value(t.value);
      return true;
    }
    if (tag <= kDictionary3) {
      uint8_t idx;
      if (!readByte(idx)) return false;
      auto t = dict_.GetDoubleToken(tag - kDictionary0, idx);
      if (!t.ok()) return fail(t.err);
      out = Value(t.value);
      return true;
    }
    switch (tag) {
      case kInteropJID:
      case kFBJID:
      case kADJID:
      case kJIDPair: return readJID(tag, out);
      case kList8:
      case kList16: return readList(tag, out);
      case kHex8:
      case kNibble8: return readPacked(tag, out);
      case kBinary8:
      case kBinary20:
      case kBinary32: {
        size_t n;
        if (tag == kBinary8) {
          if (!readInt(1, n)) return false;
        } else if (tag == kBinary20) {
          if (!readInt(3, n)) return false;
          // Three bytes were read but the length has 20 bits, so the upper half of the first byte
          // is ignored: 0xF1 counts as 1.
          n &= 0xFFFFF;
        } else if (!readInt(4, n)) {
          return false;
        }
        return readBytes(n, asString, out);
      }
      // Reached by tags 240 to 244, which have no form here.
      default:
        return fail(kvt::errorf("%w %d at position %d", kvt::Error(ErrInvalidToken), tag, pos));
    }
  }
};

kvt::Error inflateCapped(std::string_view in, size_t cap, std::string& out) {
  // The two-byte header first, so that a bad one is told apart from a broken stream.
  if (in.size() < 2)
    return kvt::errorf("failed to create zlib reader: %w", kvt::Error("unexpected EOF"));
  auto cmf = static_cast<uint8_t>(in[0]), flg = static_cast<uint8_t>(in[1]);
  // Checks the deflate method, the window size, the checksum of the two bytes and that no preset
  // dictionary is asked for. 0x78 0x9C passes: 0x789C is 30876, which is 31 times 996.
  if ((cmf & 0x0F) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0 || (flg & 0x20))
    return kvt::errorf("failed to create zlib reader: %w", kvt::Error(ErrInvalidZlibHeader));
  // Zeroing matters: null allocator fields make zlib use its own, and inflateInit reads the input
  // fields before they are set below.
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return kvt::Error("zlib: out of memory");
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  kvt::Error err;
  char chunk[64 * 1024];
  while (true) {
    zs.next_out = reinterpret_cast<Bytef*>(chunk);
    zs.avail_out = sizeof chunk;
    int rc = inflate(&zs, Z_NO_FLUSH);
    size_t got = sizeof chunk - zs.avail_out;
    // Tested before appending, so out never grows past cap however far the input would expand; at
    // most one chunk beyond it is inflated.
    if (out.size() + got > cap) {
      err = kvt::errorf("%w: inflated frame larger than %d bytes", kvt::Error(ErrLimit), cap);
      break;
    }
    out.append(chunk, got);
    // Comes after the append, because the call that ends the stream can still deliver output.
    if (rc == Z_STREAM_END) break;
    if (rc == Z_OK) continue;
    // No progress with all input used means the stream was cut short. Other codes are reported
    // with zlib's own message, which must be copied before inflateEnd.
    if (rc == Z_BUF_ERROR && zs.avail_in == 0) err = kvt::Error("unexpected EOF");
    else err = kvt::Error(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data"));
    break;
  }
  // The loop is left by break alone, so zlib's state is released on failure as well as on success.
  inflateEnd(&zs);
  return err;
}

}  // namespace

kvt::Result<std::string> Marshal(const Dictionary& dict, const Node& node) {
  Encoder e(dict);
  e.out.reserve(64);
  // The flags byte that Unpack expects, here with the compression bit clear. Unmarshal does not
  // skip it, so Marshal's output has to pass through Unpack first.
  e.out += '\0';
  if (auto err = e.writeNode(node)) return err;
  return std::move(e.out);
}

kvt::Result<std::string> Unpack(std::string payload, size_t maxInflated) {
  if (payload.empty()) return kvt::Error("empty frame payload");
  const auto flags = static_cast<uint8_t>(payload[0]);
  // Bit 2 marks a compressed payload; the other bits are not looked at. Either way the flags byte
  // is removed, and maxInflated applies to compressed payloads only.
  if (!(flags & 2)) {
    payload.erase(0, 1);
    return payload;
  }
  std::string out;
  if (auto err = inflateCapped(std::string_view(payload).substr(1), maxInflated, out)) return err;
  return out;
}

kvt::Result<Node> Unmarshal(const Dictionary& dict, std::string encoding,
                            const DecodeLimits& limits) {
  // Shared ownership, because the Bytes values in the decoded node are built from this buffer and
  // can outlive the decoder.
  auto buf = std::make_shared<const std::string>(std::move(encoding));
  Decoder d(dict, buf, limits);
  Node n;
  if (!d.readNode(n)) return d.err;
  // Leftover bytes give an error together with the complete node, so a caller may still use the
  // value; a decoding failure returns the error alone.
  if (d.remaining() > 0)
    return {std::move(n), kvt::errorf("%d leftover bytes after decoding", d.remaining())};
  return n;
}

}  // namespace wa::binary
