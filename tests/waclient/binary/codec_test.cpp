/*
 * Checks the binary node codec against byte sequences written out by hand. Marshal writes a flag
 * byte followed by the node, Unpack takes the flag off and inflates if it says so, and Unmarshal
 * reads the node alone, so tests that skip Unpack cut off the first byte themselves. Tables fix
 * the exact bytes and error messages, further tests cover truncated, too deep, too large and
 * compressed input, and random trees must survive the whole round trip.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <random>

#include "binary/codec.h"
#include "wa/facts.h"

namespace wa::binary {
namespace {

using B = std::vector<int>;

// Working with ints lets the tables write bytes such as 248 in braces, where a signed char would
// be a narrowing error.
std::string bytes(const B& b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}
B ints(std::string_view s) {
  B b;
  // Through a signed char, byte 248 would come out as -8 and never equal the table.
  for (unsigned char c : s) b.push_back(c);
  return b;
}
B cat(B a, const B& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}
B repeat(int v, size_t n) { return B(n, v); }

const Dictionary& dict() {
  static const Dictionary d(fake::testFacts());
  return d;
}

Node N(std::string tag, Attrs a = {}, Value c = {}) { return Node{std::move(tag), std::move(a), std::move(c)}; }

// Tag 255 starts a packed digit string. In 131 (0x83) the high bit marks an odd number of digits
// and the rest says 3 bytes follow: 0x12, 0x34 and 0x5F, where the last F is filler.
const B k12345 = {255, 131, 18, 52, 95};

// Each case: a node, its exact frame payload, and the node that decoding gives back.
struct Golden {
  const char* name;
  Node node;
  B wire;
  std::optional<Node> decoded;  // when it differs from node
};

// After the flag byte 0 comes a list whose size counts the tag, two items per attribute and one
// for any content. "iq with child" has 1 + 2 + 1 = 4, so it starts 248, 4, then iq (25), type (4),
// get (41) and a child list of one. Empty and absent attributes are left out of both the size and
// the bytes, so they do not come back.
std::vector<Golden> goldens() {
  // One digit string too long for packing: it is written as bytes with tag 252 and length 128.
  const std::string digits128(128, '7');
  // The byte cases sit on both sides of each length form: 252 takes one length byte up to 255, 253
  // takes over at 256 and 254 at 1,048,576, written 0, 16, 0, 0. A JID without a device uses 250;
  // one with a device uses 247, a byte that selects the server, and the device. Hosted servers use
  // 247 even for device 0, and msgr has a two-byte device, so 258 is 1, 2.
  return {
      {"ping", N("ping"), {0, 248, 1, 86}, {}},
      {"iq with child", N("iq", {{"type", "get"}}, Nodes{N("ping")}),
       {0, 248, 4, 25, 4, 41, 248, 1, 248, 1, 86}, {}},
      {"empty and absent attributes dropped",
       N("iq", {{"type", "get"}, {"id", ""}, {"to", nullptr}}, Nodes{N("ping")}),
       {0, 248, 4, 25, 4, 41, 248, 1, 248, 1, 86}, N("iq", {{"type", "get"}}, Nodes{N("ping")})},
      {"tag 0", N("0", {{"type", "get"}}, Nodes{N("ping")}), {0, 248, 0}, std::nullopt},
      {"empty child list", N("iq", {}, Nodes{}), {0, 248, 2, 25, 0}, N("iq")},
      {"nibble 1.5", N("iq", {}, "1.5"), {0, 248, 2, 25, 255, 130, 27, 95}, {}},
      {"hex 3EB0", N("iq", {}, "3EB0"), {0, 248, 2, 25, 251, 2, 62, 176}, {}},
      {"hex ABC", N("iq", {}, "ABC"), {0, 248, 2, 25, 251, 130, 171, 207}, {}},
      {"lower-case abc is bytes", N("iq", {}, "abc"), {0, 248, 2, 25, 252, 3, 97, 98, 99},
       N("iq", {}, Bytes("abc"))},
      {"empty text", N("iq", {}, ""), {0, 248, 2, 25, 255, 0}, {}},
      {"128 digits are bytes", N("iq", {}, digits128),
       cat({0, 248, 2, 25, 252, 128}, repeat('7', 128)), N("iq", {}, Bytes(digits128))},
      {"integer 5 is a double-byte token", N("iq", {{"t", 5}}), {0, 248, 3, 25, 26, 236, 121},
       N("iq", {{"t", "5"}})},
      {"integer -3 packed", N("iq", {{"t", -3}}), {0, 248, 3, 25, 26, 255, 1, 163},
       N("iq", {{"t", "-3"}})},
      {"unsigned 1", N("iq", {{"t", 1u}}), {0, 248, 3, 25, 26, 85}, N("iq", {{"t", "1"}})},
      {"true", N("iq", {{"t", true}}), {0, 248, 3, 25, 26, 155}, N("iq", {{"t", "true"}})},
      {"false", N("iq", {{"t", false}}), {0, 248, 3, 25, 26, 236, 15}, N("iq", {{"t", "false"}})},
      {"phone JID", N("iq", {{"to", JID("12345", DefaultUserServer)}}),
       cat(cat({0, 248, 3, 25, 17, 250}, k12345), {3}), {}},
      {"phone JID device 2", N("iq", {{"to", JID("12345", 0, 2, DefaultUserServer)}}),
       cat({0, 248, 3, 25, 17, 247, 0, 2}, k12345), {}},
      {"lid device 2", N("iq", {{"to", JID("12345", 0, 2, HiddenUserServer)}}),
       cat({0, 248, 3, 25, 17, 247, 1, 2}, k12345), {}},
      {"hosted device 5", N("iq", {{"to", JID("12345", 0, 5, HostedServer)}}),
       cat({0, 248, 3, 25, 17, 247, 128, 5}, k12345), {}},
      {"hosted lid device 0", N("iq", {{"to", JID("12345", 0, 0, HostedLIDServer)}}),
       cat({0, 248, 3, 25, 17, 247, 129, 0}, k12345), {}},
      {"raw agent not written", N("iq", {{"to", JID("12345", 9, 2, DefaultUserServer)}}),
       cat({0, 248, 3, 25, 17, 247, 0, 2}, k12345),
       N("iq", {{"to", JID("12345", 0, 2, DefaultUserServer)}})},
      {"group JID empty user", N("iq", {{"to", JID("", GroupServer)}}), {0, 248, 3, 25, 17, 250, 0, 28}, {}},
      {"msgr JID", N("iq", {{"to", JID("12", 0, 258, MessengerServer)}}),
       {0, 248, 3, 25, 17, 246, 255, 1, 18, 1, 2, 204}, {}},
      {"bytes 255", N("iq", {}, Bytes(std::string(255, 'x'))),
       cat({0, 248, 2, 25, 252, 255}, repeat('x', 255)), {}},
      {"bytes 256", N("iq", {}, Bytes(std::string(256, 'x'))),
       cat({0, 248, 2, 25, 253, 0, 1, 0}, repeat('x', 256)), {}},
      {"bytes 1048575", N("iq", {}, Bytes(std::string(1048575, 'x'))),
       cat({0, 248, 2, 25, 253, 15, 255, 255}, repeat('x', 1048575)), {}},
      {"bytes 1048576", N("iq", {}, Bytes(std::string(1048576, 'x'))),
       cat({0, 248, 2, 25, 254, 0, 16, 0, 0}, repeat('x', 1048576)), {}},
  };
}

TEST(Codec, GoldenBytesBothWays) {
  for (const auto& g : goldens()) {
    auto m = Marshal(dict(), g.node);
    ASSERT_TRUE(m.ok()) << g.name << ": " << m.err.message();
    EXPECT_EQ(ints(m.value), g.wire) << g.name;
    // The expected wire starts with the flag byte, which Unmarshal does not take.
    auto u = Unmarshal(dict(), bytes(g.wire).substr(1));
    // This tag is written as a list of size 0, the same bytes as an empty list, so it cannot be
    // read back as a node.
    if (g.node.Tag == "0") {
      EXPECT_TRUE(is(u.err, ErrEOF)) << g.name;  // size 0 with no tag item after it
      continue;
    }
    ASSERT_TRUE(u.ok()) << g.name << ": " << u.err.message();
    EXPECT_EQ(u.value, g.decoded.value_or(g.node)) << g.name << ": " << u.value.String();
  }
}

TEST(Codec, DecodesForeignForms) {
  // An agent byte that names no server of its own stays the raw agent of a phone JID.
  auto u = Unmarshal(dict(), bytes(cat({248, 3, 25, 17, 247, 2, 3}, k12345)));
  ASSERT_TRUE(u.ok()) << u.err.message();
  EXPECT_EQ(*u.value.Attrs.find("to")->jid(), JID("12345", 2, 3, DefaultUserServer));
  // Interop addresses carry device and integrator; the server item is a byte string.
  u = Unmarshal(dict(), bytes({248, 3, 25, 17, 245, 85, 0, 7, 1, 0, 252, 7, 'i', 'n', 't', 'e', 'r', 'o', 'p'}));
  ASSERT_TRUE(u.ok()) << u.err.message();
  JID want("1", 0, 7, InteropServer);
  want.Integrator = 256;
  EXPECT_EQ(*u.value.Attrs.find("to")->jid(), want);
  // Byte contents point into the decoded buffer.
  u = Unmarshal(dict(), bytes({248, 2, 25, 252, 2, 1, 2}));
  ASSERT_TRUE(u.ok());
  EXPECT_EQ(u.value.Content.bytes()->view(), bytes({1, 2}));
}

TEST(Codec, DecodingErrors) {
  struct Case {
    const char* name;
    B in;
    std::string want;
  };
  // A position is the number of bytes read when the error was found: in 248, 1, 240 the bad token
  // is the third byte, so it says 3. Declared lengths beyond the end of the input, such as 127,
  // 255, 255, 255 with one byte left, must end in EOF.
  const std::vector<Case> cases = {
      {"invalid token 240", {248, 1, 240}, "invalid token with tag 240 at position 3"},
      {"invalid token 244", {248, 2, 25, 244}, "invalid token with tag 244 at position 4"},
      {"list size tag 247", {247}, "readListSize with unknown tag 247 at position 1"},
      {"size 0 then a tag", {248, 0, 25}, "invalid node"},
      {"size 0 alone", {248, 0}, "EOF"},
      {"empty input", {}, "EOF"},
      {"tag is nothing", {248, 1, 0}, "invalid node"},
      {"tag is a JID", {248, 1, 250, 0, 28}, "invalid node"},
      {"non-string key", {248, 3, 25, 250, 0, 28, 4},
       "non-string key at position 6 (types.JID): g.us"},
      {"nothing as key", {248, 3, 25, 0, 4}, "non-string key at position 4 (<nil>): <nil>"},
      {"JID without server", {248, 3, 25, 17, 250, 0, 0}, "invalid JID type"},
      {"JID with list user", {248, 3, 25, 17, 250, 248, 1, 248, 1, 86, 3}, "invalid JID type"},
      {"msgr JID wrong server", {248, 3, 25, 17, 246, 85, 0, 1, 3},
       "invalid JID type: expected \"msgr\", got \"s.whatsapp.net\""},
      {"interop JID wrong server", {248, 3, 25, 17, 245, 85, 0, 1, 0, 0, 204},
       "invalid JID type: expected \"interop\", got \"msgr\""},
      {"bad nibble", {248, 2, 25, 255, 1, 0xC0}, "unpackNibble with value 12"},
      {"odd mark without bytes", {248, 2, 25, 255, 128}, "packed string with an odd mark and no bytes"},
      {"truncated byte string", {248, 2, 25, 252, 5, 1, 2}, "EOF"},
      {"huge declared length", {248, 2, 25, 254, 127, 255, 255, 255, 1}, "EOF"},
      {"huge declared list", {248, 2, 25, 249, 255, 255, 248, 1, 86}, "EOF"},
      {"double index without byte", {248, 1, 236}, "EOF"},
      {"leftover byte", {248, 1, 86, 0}, "1 leftover bytes after decoding"},
  };
  for (const auto& c : cases) {
    auto u = Unmarshal(dict(), bytes(c.in));
    EXPECT_EQ(u.err.message(), c.want) << c.name;
  }
  // The messages carry details, so callers match the kind of error; these checks make sure the
  // kind survives the added text.
  EXPECT_TRUE(is(Unmarshal(dict(), bytes({248, 1, 241})).err, ErrInvalidToken));
  EXPECT_TRUE(is(Unmarshal(dict(), bytes({248, 3, 25, 0, 4})).err, ErrNonStringKey));
  EXPECT_TRUE(is(Unmarshal(dict(), bytes({248, 3, 25, 17, 246, 85, 0, 1, 3})).err, ErrInvalidJIDType));
  auto left = Unmarshal(dict(), bytes({248, 1, 86, 0}));
  EXPECT_EQ(left.value.Tag, "ping");  // the node comes back with the error
}

TEST(Codec, EveryTruncationFails) {
  Node n = N("message", {{"to", JID("12345", 0, 2, DefaultUserServer)}, {"id", "3EB0ABCDEF"}, {"t", 1700000000}},
             Nodes{N("enc", {{"v", "2"}, {"type", "pkmsg"}}, Bytes(std::string(300, '\x01'))),
                   N("device-identity", {}, Bytes("abc"))});
  auto m = Marshal(dict(), n);
  ASSERT_TRUE(m.ok());
  std::string enc = m.value.substr(1);
  // Sizes are declared ahead of their contents, so no proper prefix, the empty one included, may
  // pass as a complete node.
  for (size_t cut = 0; cut < enc.size(); ++cut)
    EXPECT_TRUE(Unmarshal(dict(), enc.substr(0, cut)).err) << cut;
}

TEST(Codec, LimitsOnHostileInput) {
  // Nodes nested past the cap.
  B deep;
  // Each round opens an iq whose content is a list of one child, 100 levels in all. The ping added
  // after the loop completes the input, so only the depth cap of 64 can make it fail.
  for (int i = 0; i < 100; ++i) deep = cat(deep, {248, 2, 25, 248, 1});
  deep = cat(deep, {248, 1, 86});
  auto u = Unmarshal(dict(), bytes(deep));
  EXPECT_TRUE(is(u.err, ErrLimit)) << u.err.message();
  EXPECT_EQ(u.err.message(), "decoding limit reached: nodes nested deeper than 64");
  // Address items nested inside each other count as well.
  B jids = {248, 3, 25, 17};
  // Each 247, 0, 1 starts a device JID whose user is the next item, so 200 of them nest without a
  // single new node.
  for (int i = 0; i < 200; ++i) jids = cat(jids, {247, 0, 1});
  EXPECT_TRUE(is(Unmarshal(dict(), bytes(cat(jids, {86}))).err, ErrLimit));
  // Too many nodes.
  B many = {248, 2, 25, 249, 0x10, 0x00};
  for (int i = 0; i < 0x1000; ++i) many = cat(many, {248, 1, 86});
  EXPECT_TRUE(Unmarshal(dict(), bytes(many)).ok());
  u = Unmarshal(dict(), bytes(many), DecodeLimits{64, 100});
  EXPECT_EQ(u.err.message(), "decoding limit reached: more than 100 nodes");
}

std::string zlibOf(std::string_view data) {
  // compressBound gives the worst-case size for the buffer. compress2 then overwrites n with the
  // size really used, to which the result is cut.
  uLongf n = compressBound(data.size());
  std::string out(n, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
            data.size(), Z_BEST_SPEED);
  out.resize(n);
  return out;
}

TEST(Codec, Unpack) {
  const std::string enc = bytes({248, 1, 86});
  EXPECT_EQ(Unpack('\0' + enc).value, enc);
  // 0x05 has bits 1 and 4 set but not the one with value 2, so the data is taken as it is. 0x02
  // has it set and calls for inflating.
  EXPECT_EQ(Unpack('\x05' + enc).value, enc.substr(0)) << "only bit 2 is looked at";
  EXPECT_EQ(Unpack('\x02' + zlibOf(enc)).value, enc);
  EXPECT_EQ(Unpack(bytes({2, 1, 2, 3})).err.message(), "failed to create zlib reader: zlib: invalid header");
  EXPECT_TRUE(is(Unpack(bytes({2, 1, 2, 3})).err, ErrInvalidZlibHeader));
  // A zlib header is two bytes long. With one byte there is too little to judge, hence a different
  // error than for the wrong header above.
  EXPECT_EQ(Unpack(bytes({2, 0x78})).err.message(), "failed to create zlib reader: unexpected EOF");
  std::string z = zlibOf(std::string(1000, 'a'));
  // Cuts off the four-byte checksum and two bytes of the compressed data, so the header is good
  // but the stream never ends properly.
  EXPECT_EQ(Unpack('\x02' + z.substr(0, z.size() - 6)).err.message(), "unexpected EOF");
  EXPECT_TRUE(Unpack("").err);
  // A bomb stops at the cap instead of inflating to its end.
  std::string zeros(1u << 20, '\0');
  std::string bomb = '\x02' + zlibOf(zeros);
  ASSERT_LT(bomb.size(), 10000u);
  // The same input inflates fully under the default cap, so the failure below comes from the limit
  // of 100000 alone.
  EXPECT_EQ(Unpack(bomb).value, zeros);
  auto r = Unpack(bomb, 100000);
  EXPECT_TRUE(is(r.err, ErrLimit));
  EXPECT_EQ(r.err.message(), "decoding limit reached: inflated frame larger than 100000 bytes");
}

TEST(Codec, EncodingErrors) {
  struct Case {
    const char* name;
    Node node;
    std::string want;
  };
  // The device in this JID form is one byte, so 256 is the first value that does not fit. A list
  // size has at most two bytes, so 65536 is one too many.
  const std::vector<Case> cases = {
      {"unsupported value", N("iq", {{"x", Unsupported{"[]interface {}", "[1]"}}}),
       "unsupported payload type: []interface {}"},
      {"device above 255", N("iq", {{"to", JID("1", 0, 256, DefaultUserServer)}}),
       "device 256 of 1:256@s.whatsapp.net does not fit an agent/device JID"},
      {"list above 65535", N("iq", {}, Nodes(65536, N("ping"))), "list too long: 65536"},
  };
  for (const auto& c : cases) {
    auto m = Marshal(dict(), c.node);
    EXPECT_EQ(m.err.message(), c.want) << c.name;
  }
  EXPECT_TRUE(is(Marshal(dict(), cases[0].node).err, ErrUnsupportedPayloadType));
}

TEST(Codec, EmptySlotsNeverTokens) {
  // In the built-in dictionary, single slot 10 and slot 1 of double dictionary 0 are empty.
  // Decoding them must give an error, not an empty text.
  const Dictionary builtin(protocol::builtIn());
  EXPECT_EQ(Unmarshal(builtin, bytes({248, 1, 10})).err.message(),
            "unknown token 10 in the single-byte dictionary");
  EXPECT_EQ(Unmarshal(builtin, bytes({248, 1, 236, 1})).err.message(), "unknown token 1 in dictionary 0");
  // If the empty text matched an empty slot, it would be written as that slot's token and could
  // not be read back. It is written as an empty packed string, 255, 0, instead.
  EXPECT_FALSE(builtin.IndexOfSingleToken(""));
  EXPECT_FALSE(builtin.IndexOfDoubleByteToken(""));
  EXPECT_EQ(ints(Marshal(builtin, N("iq", {}, "")).value), (B{0, 248, 2, 25, 255, 0}));
  // A text that only the test facts know is a byte string with the built-in ones.
  EXPECT_EQ(ints(Marshal(builtin, N("~s10")).value), cat({0, 248, 1, 252, 4}, ints("~s10")));
  EXPECT_EQ(ints(Marshal(dict(), N("~s10")).value), (B{0, 248, 1, 10}));
  // Dictionaries run from 0 to 3 and their entries from 0 to 255, so 4 and 256 are the first
  // values out of range.
  EXPECT_EQ(dict().GetDoubleToken(4, 0).err.message(), "index out of double byte token bounds 4-0");
  EXPECT_EQ(dict().GetDoubleToken(0, 256).err.message(),
            "index out of double byte token index 256 bounds 256");
  EXPECT_EQ(dict().GetDoubleToken(3, 0).value, "1724");
}

// Random trees of the values the wire gives back unchanged.
class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  // Children are drawn only down to depth 4: beyond depth 3 the choice is between no content and
  // bytes, which ends the recursion.
  Node node(int depth) {
    Node n;
    do n.Tag = text(true);
    while (n.Tag == "0");  // the tag "0" is the empty list on the wire
    int attrs = pick(5);
    // Keys and values are never empty, because the encoder drops empty attributes and the tree
    // would not come back equal.
    for (int i = 0; i < attrs; ++i) n.Attrs.set(text(true), pick(3) == 0 ? Value(jid()) : Value(text(true)));
    switch (pick(depth > 3 ? 2 : 3)) {
      case 0: break;
      // Content is given as Bytes, since text that cannot be packed or found as a token is decoded
      // as Bytes and would not compare equal.
      case 1: n.Content = Bytes(text(false)); break;
      default: {
        // At least one child, because an empty list is decoded as no content.
        Nodes kids(1 + pick(4));
        for (auto& k : kids) k = node(depth + 1);
        n.Content = std::move(kids);
      }
    }
    return n;
  }

 private:
  std::mt19937 rng_;
  // Gives 0 to n - 1, so n must be at least 1.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<uint32_t>(n)); }
  std::string text(bool nonEmpty) {
    // The first two alphabets fit digit and hex packing, the third has lower-case letters that
    // force other forms, and the last has bytes that are not valid text.
    static const std::string alphabets[] = {"0123456789-.", "0123456789ABCDEF", "abcxyz:_0", "\x01\xff\x80 "};
    static const char* tokens[] = {"iq", "type", "0", "5", "false", "~s10", "~d3.255", "lid"};
    if (pick(4) == 0) return tokens[pick(8)];
    const std::string& a = alphabets[pick(4)];
    // Lengths mostly stay below 21, but one draw in eight reaches up to 300, past both the packing
    // limit and the one-byte length.
    size_t n = static_cast<size_t>(pick(pick(8) == 0 ? 300 : 20)) + (nonEmpty ? 1 : 0);
    std::string s;
    for (size_t i = 0; i < n; ++i) s += a[static_cast<size_t>(pick(static_cast<int>(a.size())))];
    return s;
  }
  // Draws only addresses that the wire keeps whole. The agent stays 0, since a raw agent is not
  // written, and phone and LID devices lie in 1 to 255 to fit one byte. Messenger and interop
  // devices may use all 16 bits.
  JID jid() {
    std::string user = std::to_string(rng_());
    switch (pick(7)) {
      case 0: return JID(user, DefaultUserServer);
      case 1: return JID(user, 0, static_cast<uint16_t>(1 + pick(255)), DefaultUserServer);
      case 2: return JID(user, 0, static_cast<uint16_t>(1 + pick(255)), HiddenUserServer);
      case 3: return JID(user, 0, static_cast<uint16_t>(pick(256)), pick(2) ? HostedServer : HostedLIDServer);
      case 4: return JID(pick(2) ? user : "", GroupServer);
      case 5: return JID(user, 0, static_cast<uint16_t>(pick(65536)), MessengerServer);
      default: {
        JID j(user, 0, static_cast<uint16_t>(pick(65536)), InteropServer);
        j.Integrator = static_cast<uint16_t>(pick(65536));
        return j;
      }
    }
  }
};

TEST(Codec, RandomRoundTrip) {
  // A fixed seed makes a failing tree come up again on the next run.
  Gen gen(20240601);
  for (int i = 0; i < 1000; ++i) {
    Node n = gen.node(0);
    auto m = Marshal(dict(), n);
    ASSERT_TRUE(m.ok()) << m.err.message();
    auto p = Unpack(m.value);
    ASSERT_TRUE(p.ok());
    auto u = Unmarshal(dict(), p.value);
    ASSERT_TRUE(u.ok()) << u.err.message() << "\n" << n.String();
    ASSERT_EQ(u.value, n) << n.String() << "\n" << u.value.String();
  }
}

}  // namespace
}  // namespace wa::binary
