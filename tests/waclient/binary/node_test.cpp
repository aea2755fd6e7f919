/*
 * Checks the node value type, its typed attribute reader, its text and log forms and its JSON
 * reader, mostly through tables whose rows hold an input, the expected result and the expected
 * error text. Nodes are built with one small helper and then compared by value, by address or by
 * rendered text. The attribute reader gathers errors as it goes, so the tests look at both the
 * value it returns and the error left behind. Two tests change settings that outlive them, the
 * indentation switch and the installed bot rows, and reset them as their last steps.
 */
#include <gtest/gtest.h>

#include "binary/attrs.h"
#include "binary/node.h"
#include "protocol/facts.h"

namespace wa::binary {
namespace {

// Leaving out the content gives a node without any, which prints as a single self-closing tag.
// That differs from empty byte content, which prints as an opening and a closing tag.
Node Nd(std::string tag, Attrs a = {}, Value c = {}) { return Node{std::move(tag), std::move(a), std::move(c)}; }

TEST(Node, ChildAccessors) {
  Node a = Nd("a", {}, Nodes{Nd("x")});
  Node item1 = Nd("item", {{"n", "1"}});
  Node item2 = Nd("item", {{"n", "2"}});
  Node root = Nd("root", {}, Nodes{a, item1, Nd("other"), item2});

  // A path is followed one tag at a time and stops at the first tag that has no match. Here "a" is
  // found, but its only child is "x", so the result is the node reached so far together with
  // false.
  auto [found, ok] = root.GetOptionalChildByTag("a", "b");
  EXPECT_FALSE(ok);
  EXPECT_EQ(found, a);  // the last matched child
  EXPECT_EQ(root.GetChildByTag("a", "b"), a);
  // When the first tag already fails, the node reached so far is root itself. Comparing addresses
  // shows that a reference comes back and not a copy, so the result is valid only as long as root
  // is.
  auto [self, ok2] = root.GetOptionalChildByTag("missing", "b");
  EXPECT_FALSE(ok2);
  EXPECT_EQ(&self, &root);
  EXPECT_EQ(root.GetChildByTag("a", "x").Tag, "x");
  EXPECT_TRUE(root.GetOptionalChildByTag("a", "x").second);
  // An empty path takes no step and yields the node it was called on.
  EXPECT_EQ(&root.GetChildByTag(), &root);

  // Two children share this tag: the single lookup takes the first, n=1, while the plural one
  // returns both in the order they stand in root.
  EXPECT_EQ(root.GetChildByTag("item"), item1);
  EXPECT_EQ(root.GetChildrenByTag("item"), (Nodes{item1, item2}));
  EXPECT_TRUE(root.GetChildrenByTag("none").empty());
  // Byte content holds no children, so the list is empty and a caller can loop over it without
  // first checking the kind of content.
  EXPECT_TRUE(Nd("b", {}, Bytes("xy")).GetChildren().empty());
  EXPECT_EQ(root.GetChildren().size(), 4u);
}

// A failed read still returns a value: empty text, 0, false or the zero time. The reader's error
// is what tells such a value from a real one, so the table checks both.
TEST(AttrUtility, Getters) {
  // Only "j" is stored as a JID; the rest is text that gets parsed when read. "big" is 2^64 - 1,
  // the largest uint64 and too large for int64. "far" is 9300000000 seconds, or 9.3e18
  // nanoseconds, which is above the int64 limit of about 9.22e18.
  Node n = Nd("iq", {{"s", "text"}, {"j", JID("1", DefaultUserServer)}, {"num", "-42"}, {"big", "18446744073709551615"},
                    {"abc", "abc"}, {"b", "True"}, {"bad", "yes"}, {"zero", "0"}, {"ts", "1700000000"},
                    {"ms", "1700000000123"}, {"far", "9300000000"}, {"plus", "+7"}, {"space", " 1"}});
  struct Case {
    const char* name;
    // Turns the getter's result into text, so that getters of different types fit in one table.
    std::function<std::string(AttrUtility&)> read;
    std::string want;     // the value read
    std::string wantErr;  // the error text afterwards, "" for none
  };
  // Prints milliseconds since the epoch, so second and millisecond getters can be compared alike:
  // 1700000000 seconds gives 1700000000000. An unset time gives the word "zero", which can't be
  // mistaken for the digit 0 of a time at the epoch.
  auto t = [](UnixTime u) {
    return u ? std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(u->time_since_epoch()).count())
             : std::string("zero");
  };
  // Signed parsing takes a leading plus, so "+7" reads as 7, but unsigned parsing rejects both
  // "+7" and "-42" as invalid syntax. The optional getters forgive absence only: a value that is
  // present but malformed, such as "abc", is an error for them too.
  const std::vector<Case> cases = {
      {"optional string missing", [](AttrUtility& a) { return a.OptionalString("nope"); }, "", ""},
      {"required string missing", [](AttrUtility& a) { return a.String("nope"); }, "",
       "[didn't find required attribute 'nope']"},
      {"string", [](AttrUtility& a) { return a.String("s"); }, "text", ""},
      {"string that is a JID", [](AttrUtility& a) { return a.OptionalString("j"); }, "",
       "[expected attribute 'j' to be string, but was types.JID]"},
      {"JID", [](AttrUtility& a) { return a.JID("j").String(); }, "1@s.whatsapp.net", ""},
      {"JID that arrived as text", [](AttrUtility& a) { return a.JID("s").String(); }, "",
       "[expected attribute 's' to be JID, but was string]"},
      {"required JID missing", [](AttrUtility& a) { return a.JID("nope").String(); }, "",
       "[didn't find required JID attribute 'nope']"},
      {"optional JID missing", [](AttrUtility& a) { return a.OptionalJID("nope") ? "set" : "none"; }, "none", ""},
      {"int", [](AttrUtility& a) { return std::to_string(a.Int("num")); }, "-42", ""},
      {"int with plus", [](AttrUtility& a) { return std::to_string(a.Int("plus")); }, "7", ""},
      {"int abc", [](AttrUtility& a) { return std::to_string(a.OptionalInt("abc")); }, "0",
       "[failed to parse int in attribute 'abc': parsing \"abc\": invalid syntax]"},
      {"int with blank", [](AttrUtility& a) { return std::to_string(a.OptionalInt("space")); }, "0",
       "[failed to parse int in attribute 'space': parsing \" 1\": invalid syntax]"},
      {"int out of range", [](AttrUtility& a) { return std::to_string(a.Int64("big")); }, "0",
       "[failed to parse int in attribute 'big': parsing \"18446744073709551615\": value out of range]"},
      {"uint", [](AttrUtility& a) { return std::to_string(a.Uint64("big")); }, "18446744073709551615", ""},
      {"uint negative", [](AttrUtility& a) { return std::to_string(a.Uint64("num")); }, "0",
       "[failed to parse uint in attribute 'num': parsing \"-42\": invalid syntax]"},
      {"uint with plus", [](AttrUtility& a) { return std::to_string(a.Uint64("plus")); }, "0",
       "[failed to parse uint in attribute 'plus': parsing \"+7\": invalid syntax]"},
      {"bool", [](AttrUtility& a) { return a.Bool("b") ? "true" : "false"; }, "true", ""},
      {"bool bad", [](AttrUtility& a) { return a.OptionalBool("bad") ? "true" : "false"; }, "false",
       "[failed to parse bool in attribute 'bad': parsing \"yes\": invalid syntax]"},
      {"unix time 0 is the zero time", [&](AttrUtility& a) { return t(a.UnixTime("zero")); }, "zero", ""},
      {"unix time", [&](AttrUtility& a) { return t(a.UnixTime("ts")); }, "1700000000000", ""},
      {"unix milli", [&](AttrUtility& a) { return t(a.UnixMilli("ms")); }, "1700000000123", ""},
      {"unix milli 0", [&](AttrUtility& a) { return t(a.OptionalUnixMilli("zero")); }, "zero", ""},
      {"unix time past the clock", [&](AttrUtility& a) { return t(a.UnixTime("far")); }, "zero",
       "[failed to parse int in attribute 'far': parsing \"9300000000\": value out of range]"},
      {"missing optional time", [&](AttrUtility& a) { return t(a.OptionalUnixTime("nope")); }, "zero", ""},
  };
  for (const auto& c : cases) {
    // Errors gather in the reader, so a shared one would carry a failure from one row into the
    // next.
    AttrUtility a = n.AttrGetter();
    EXPECT_EQ(c.read(a), c.want) << c.name;
    EXPECT_EQ(a.OK(), c.wantErr.empty()) << c.name;
    // Without a failure the message is empty, so the same comparison serves rows that succeed and
    // rows that fail.
    EXPECT_EQ(a.Error().message(), c.wantErr) << c.name;
  }
}

TEST(AttrUtility, ErrorsAccumulateAndStayTestable) {
  Node n = Nd("iq", {{"abc", "abc"}});
  AttrUtility a = n.AttrGetter();
  // Reading goes on after a failure. "x" is required and missing, "abc" is malformed, and "y" is
  // missing but optional, which makes two errors out of three reads.
  a.String("x");
  a.OptionalInt("abc");
  a.OptionalString("y");
  EXPECT_EQ(a.Errors.size(), 2u);
  // The messages are joined in the order of the reads, inside one pair of brackets. The joined
  // error keeps its parts: the syntax error is still found although it comes second, and the list
  // can be taken out again.
  kvt::Error err = a.Error();
  EXPECT_EQ(err.message(), "[didn't find required attribute 'x' failed to parse int in attribute 'abc': parsing \"abc\": invalid syntax]");
  EXPECT_TRUE(is(err, ErrSyntax));
  ASSERT_NE(kvt::as<ErrorList>(err), nullptr);
  EXPECT_EQ(kvt::as<ErrorList>(err)->errors.size(), 2u);
  // Because the reader refers to the node's own attributes, the node has to outlive it.
  EXPECT_EQ(&a.Attrs, &n.Attrs);  // shared, not copied
}

TEST(Node, TextForm) {
  // These lengths lie on either side of the limit for unprintable bytes: 128 bytes print as 256
  // hex digits, while 129 print only as a length note.
  std::string bin129(129, '\x01'), bin128(128, '\x01');
  std::string hex256;
  for (int i = 0; i < 128; ++i) hex256 += "01";
  struct Case {
    const char* name;
    Node node;
    std::string want;
  };
  // Attributes are sorted by their rendered text and not by name alone: a-b="2" comes before a="1"
  // because the hyphen (0x2D) sorts below the equals sign (0x3D). The rows with secrets fix both
  // sides of the redaction, what is hidden and what stays readable, such as "ttl" in media_conn
  // and the "te" child of relay.
  const std::vector<Case> cases = {
      {"sorted attributes", Nd("iq", {{"type", "get"}, {"id", "1"}}), R"(<iq id="1" type="get"/>)"},
      {"bare", Nd("iq"), "<iq/>"},
      {"entries sort as texts", Nd("x", {{"a-b", "2"}, {"a", "1"}}), R"(<x a-b="2" a="1"/>)"},
      {"values", Nd("x", {{"j", JID("1", 0, 2, DefaultUserServer)}, {"n", -5}, {"b", true}}),
       R"(<x b="true" j="1:2@s.whatsapp.net" n="-5"/>)"},
      {"media_conn secrets", Nd("media_conn", {{"auth", "s3cret"}, {"ip_token", "t"}, {"ttl", "5"}}),
       R"(<media_conn auth="[redacted]" ip_token="[redacted]" ttl="5"/>)"},
      {"relay key", Nd("relay", {}, Nodes{Nd("key", {{"v", "1"}}, Bytes(std::string(32, 'k'))), Nd("te", {}, Bytes("ab"))}),
       R"(<relay><key v="1">[redacted]</key><te>ab</te></relay>)"},
      {"printable bytes", Nd("body", {}, Bytes("hello")), "<body>hello</body>"},
      {"hex bytes", Nd("body", {}, Bytes(std::string("\x00\xff", 2))), "<body>00ff</body>"},
      {"129 bytes", Nd("body", {}, Bytes(bin129)), "<body><!-- 129 bytes --></body>"},
      {"128 bytes", Nd("body", {}, Bytes(bin128)), "<body>" + hex256 + "</body>"},
      {"empty bytes", Nd("body", {}, Bytes("")), "<body></body>"},
      {"text with line feed", Nd("body", {}, "a\nb"), "<body>a\\nb</body>"},
      {"nested", Nd("iq", {{"id", "1"}}, Nodes{Nd("a", {}, Nodes{Nd("b")})}), R"(<iq id="1"><a><b/></a></iq>)"},
      {"tokens", Nd("message", {}, Nodes{Nd("tctoken", {}, Bytes("tok")), Nd("reporting", {}, Nodes{Nd("reporting_token", {{"v", "2"}}, Bytes("rt"))})}),
       R"(<message><tctoken>[redacted]</tctoken><reporting><reporting_token v="2">[redacted]</reporting_token></reporting></message>)"},
      {"pairing ref", Nd("pair-device", {}, Nodes{Nd("ref", {}, Bytes("2@abc"))}), "<pair-device><ref>[redacted]</ref></pair-device>"},
      {"phone code", Nd("link_code_companion_reg", {{"stage", "companion_hello"}},
                       Nodes{Nd("link_code_pairing_wrapped_companion_ephemeral_pub", {}, Bytes("k")),
                             Nd("companion_server_auth_key_pub", {}, Bytes("p"))}),
       R"(<link_code_companion_reg stage="companion_hello"><link_code_pairing_wrapped_companion_ephemeral_pub>[redacted]</link_code_pairing_wrapped_companion_ephemeral_pub><companion_server_auth_key_pub>[redacted]</companion_server_auth_key_pub></link_code_companion_reg>)"},
      {"privacy list stays visible", Nd("privacy", {}, Nodes{Nd("category", {{"name", "last"}})}),
       R"(<privacy><category name="last"/></privacy>)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.node.String(), c.want) << c.name;

  // The log form shows byte content only as its length.
  EXPECT_EQ(Nd("body", {}, Bytes("hello")).LogString(), "<body><!-- 5 bytes --></body>");
  // A byte-valued attribute shrinks to its length as well, and empty bytes still count as content,
  // so they give a note of 0 bytes.
  EXPECT_EQ(Nd("x", {{"k", Bytes("ab")}}, Nodes{Nd("y", {}, Bytes(""))}).LogString(),
            R"(<x k="[2 bytes]"><y><!-- 0 bytes --></y></x>)");
  // Redaction also holds in the log form, here for an attribute that is text and not bytes.
  EXPECT_EQ(Nd("media_conn", {{"auth", "s"}}).LogString(), R"(<media_conn auth="[redacted]"/>)");
}

TEST(Node, IndentedTextForm) {
  // The switch is not part of a node: it changes the output of String() for nodes built
  // afterwards. It must be off again at the end, or later tests that compare text would see line
  // breaks.
  SetIndentedText(true);
  EXPECT_EQ(Nd("iq", {}, Nodes{Nd("a"), Nd("b")}).String(), "<iq>\n  <a/>\n  <b/>\n</iq>");
  // A single child without content stays on its parent's line; two children are broken onto lines
  // of their own.
  EXPECT_EQ(Nd("iq", {}, Nodes{Nd("a")}).String(), "<iq><a/></iq>");
  // 50 bytes make 100 hex digits, which wrap after 80: one line of 80 digits and one of 20, both
  // indented by two blanks.
  std::string hex;
  for (int i = 0; i < 50; ++i) hex += "01";
  EXPECT_EQ(Nd("b", {}, Bytes(std::string(50, '\x01'))).String(),
            "<b>\n  " + hex.substr(0, 80) + "\n  " + hex.substr(80) + "\n</b>");
  SetIndentedText(false);
  EXPECT_EQ(Nd("iq", {}, Nodes{Nd("a"), Nd("b")}).String(), "<iq><a/><b/></iq>");
}

TEST(Node, FromJSON) {
  struct Case {
    const char* name;
    std::string json;
    // Left empty in rows that must fail, where only the error text is compared.
    std::optional<Node> want;
    std::string wantErr;
  };
  const std::vector<Case> cases = {
      {"count and base64", R"({"Tag":"iq","Attrs":{"count":2.7},"Content":"AAE="})",
       Nd("iq", {{"count", 2}}, Bytes(std::string("\x00\x01", 2))), ""},
      {"case-insensitive members", R"({"tag":"a","ATTRS":{"x":-3.9}})", Nd("a", {{"x", -3}}), ""},
      {"server-only JID", R"({"Tag":"a","Attrs":{"to":"broadcast","h":"hello"}})",
       Nd("a", {{"to", JID("", BroadcastServer)}, {"h", "hello"}}), ""},
      {"phone and group JIDs", R"({"Tag":"a","Attrs":{"p":"1@s.whatsapp.net","g":"12-34@g.us","l":"5@lid"}})",
       Nd("a", {{"p", JID("1", DefaultUserServer)}, {"g", JID("12-34", GroupServer)}, {"l", "5@lid"}}), ""},
      {"other values stay", R"({"Tag":"a","Attrs":{"b":true,"n":null,"arr":[1]}})",
       Nd("a", {{"b", true}, {"n", nullptr}, {"arr", Unsupported{"[]interface {}", "[1]"}}}), ""},
      {"children", R"({"Tag":"a","Content":[{"Tag":"b"},{"Tag":"c","Content":[]}]})",
       Nd("a", {}, Nodes{Nd("b"), Nd("c", {}, Nodes{})}), ""},
      {"object content", R"({"Tag":"a","Content":{}})", std::nullopt,
       "node content must be an array of nodes or a base64 string"},
      {"null content", R"({"Tag":"a","Content":null})", std::nullopt,
       "node content must be an array of nodes or a base64 string"},
      {"number out of range", R"({"Tag":"a","Attrs":{"x":1e300}})", std::nullopt, "attribute \"x\": number out of range"},
  };
  for (const auto& c : cases) {
    Node n;
    kvt::Error err = n.UnmarshalJSON(c.json);
    EXPECT_EQ(err.message(), c.wantErr) << c.name;
    if (c.want) {
      EXPECT_EQ(n, *c.want) << c.name << ": " << n.String();
    }
  }
  Node n;
  EXPECT_TRUE(n.UnmarshalJSON("{").message().size() > 0);
  // The input is never closed, so an error is due in any case; the point is that 100000 nested
  // arrays lead to that error and not to an exhausted stack.
  std::string deep;
  for (int i = 0; i < 100000; ++i) deep += "[";
  EXPECT_TRUE(n.UnmarshalJSON(R"({"Tag":"a","Attrs":{"x":)" + deep).message().size() > 0);
  // Builds 71 nodes, one inside the other, in otherwise well-formed JSON, which leaves the nesting
  // limit of 64 as the reason for the failure.
  std::string deepNodes = R"({"Tag":"a")";
  for (int i = 0; i < 70; ++i) deepNodes += R"(,"Content":[{"Tag":"a")";
  for (int i = 0; i < 70; ++i) deepNodes += "}]";
  deepNodes += "}";
  EXPECT_EQ(Node().UnmarshalJSON(deepNodes).message(), "nodes nested deeper than 64");
}

TEST(Facts, BotRowsAgreeWithTheJIDLayer) {
  // The bot rows exist both in the built-in facts and in the JID layer, so editing just one of the
  // two makes this fail.
  EXPECT_EQ(protocol::builtIn()->bots, BuiltInBotRows());
  auto facts = protocol::parse(R"({"bots":[["111111111111111","13135550100"]]})");
  ASSERT_TRUE(facts.ok());
  // Installed rows add to the built-in ones: the new number resolves, and the built-in number
  // checked after it still does.
  InstallBotRows(facts.value->bots);
  EXPECT_EQ(BotPhoneJID(JID("111111111111111", BotServer)), JID("13135550100", DefaultUserServer));
  EXPECT_EQ(BotPhoneJID(JID("867051314767696", BotServer)), JID("13135550002", DefaultUserServer));
  InstallBotRows({});
}

}  // namespace
}  // namespace wa::binary
