/*
 * Checks the JID type: printing, parsing, the user name used in signal addresses, the predicates,
 * database values, comparison and the table that maps bots to phone numbers. Most tests run a
 * table of cases through one or two methods and name the failing entry. Parsing and printing are
 * also checked against each other, since a JID must survive a trip through its text. The bot table
 * is shared by the whole process, so the test that installs rows there clears them again at the
 * end.
 */
#include <gtest/gtest.h>

#include <unordered_set>

#include "types/jid.h"

namespace wa {
namespace {

// Held as a std::string so that the tables can join it to literals with +.
const std::string PN(DefaultUserServer);

TEST(JID, TextForm) {
  JID integrator("123", PN);
  // Neither text form shows the integrator, so this JID must print exactly like one without it.
  integrator.Integrator = 7;
  // String() leaves out agent and device when both are zero, while ADString() prints both even
  // then. With a nonzero agent the short form keeps a zero device, as in "123.1:0@lid". Without a
  // user the short form has no '@', just the server.
  struct Case {
    JID jid;
    std::string text, ad;
  } cases[] = {
      {JID("123", HiddenUserServer), "123@lid", "123.0:0@lid"},
      {JID("123", 0, 3, PN), "123:3@" + PN, "123.0:3@" + PN},
      {JID("123", 1, 3, HiddenUserServer), "123.1:3@lid", "123.1:3@lid"},
      {JID("123", 1, 0, HiddenUserServer), "123.1:0@lid", "123.1:0@lid"},
      {JID("", GroupServer), "g.us", ".0:0@g.us"},
      {JID(), "", ".0:0@"},
      {integrator, "123@" + PN, "123.0:0@" + PN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.jid.String(), c.text);
    EXPECT_EQ(c.jid.ADString(), c.ad);
    EXPECT_EQ(c.jid.MarshalText(), c.text);
  }
}

TEST(JID, ParseTable) {
  // Text after a second '@' is dropped, so "a@b@c" has server "b". Agents are kept in 8 bits and
  // devices in 16: 257 becomes 1, 65537 becomes 1 and -1 becomes 65535. Without a colon, the
  // number after the dot is the agent and the device is 0.
  struct Case {
    std::string text;
    JID want;
  } cases[] = {
      {"123.1:3@lid", JID("123", 1, 3, HiddenUserServer)},
      {"123.1@lid", JID("123", 1, 0, HiddenUserServer)},
      {"123:7@" + PN, JID("123", 0, 7, PN)},
      {"g.us", JID("", GroupServer)},
      {"", JID()},
      {"a@b@c", JID("a", "b")},
      {"1.+2:-1@lid", JID("1", 2, 65535, HiddenUserServer)},  // reduced to the field widths
      {"1.257:65537@lid", JID("1", 1, 1, HiddenUserServer)},
  };
  for (const auto& c : cases) {
    auto r = ParseJID(c.text);
    ASSERT_TRUE(r.ok()) << c.text << ": " << r.err.message();
    EXPECT_EQ(r.value, c.want) << c.text;
    // The text has no place for the integrator, so parsing leaves it at 0.
    EXPECT_EQ(r.value.Integrator, 0);
  }
  // Printing and parsing again give the same JID.
  for (const auto& c : cases)
    if (!c.text.empty()) {
      // The second parse reads the normal form and not the input: "1.+2:-1@lid" is printed as
      // "1.2:65535@lid", which must give the same fields.
      EXPECT_EQ(ParseJID(ParseJID(c.text).value.String()).value, c.want);
    }
}

TEST(JID, ParseErrors) {
  // Only the start is compared because number errors add the parser's own text. A bad agent, as in
  // "123.x@lid", is reported with the device wording too. Values that do not fit in 64 bits are
  // errors, unlike the smaller ones in ParseTable that are cut to the field width.
  struct Case {
    std::string text, prefix;
  } cases[] = {
      {"1.2.3@lid", "unexpected number of dots in JID"},
      {"1.2:3:4@lid", "unexpected number of colons in JID"},
      {"1:2:3@lid", "unexpected number of colons in JID"},
      {"123:x@lid", "failed to parse device from JID: "},
      {"123.x@lid", "failed to parse device from JID: "},
      {"123.1:@lid", "failed to parse device from JID: "},
      {"123:@lid", "failed to parse device from JID: "},
      {"123:+-1@lid", "failed to parse device from JID: "},
      {"123:99999999999999999999@lid", "failed to parse device from JID: "},
      {"123.-9223372036854775809@lid", "failed to parse device from JID: "},
  };
  for (const auto& c : cases) {
    auto r = ParseJID(c.text);
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.err.message().substr(0, c.prefix.size()), c.prefix) << c.text;
  }
  auto r = ParseJID("123:99999999999999999999@lid");
  ASSERT_EQ(r.err.causes().size(), 1u);  // the number parser's error is kept
  EXPECT_NE(r.err.causes()[0].message().find("out of range"), std::string::npos);
}

TEST(JID, AgentsAndSignalAddressUser) {
  JID msgr("9", 0, 0, MessengerServer);
  JID msgrAgent("9", 5, 2, MessengerServer);
  // LID, hosted and hosted LID servers have fixed agents 1, 128 and 129, and the phone number
  // server has 0. On the messenger server the JID's own agent counts. The user gets "_" and the
  // agent appended unless the agent is 0.
  struct Case {
    JID jid;
    uint8_t agent;
    std::string user;
  } cases[] = {
      {JID("123", HiddenUserServer), 1, "123_1"},
      {JID("123", PN), 0, "123"},
      {JID("123", 7, 0, PN), 0, "123"},  // the server's agent wins over the raw one
      {JID("5", HostedServer), 128, "5_128"},
      {JID("123", HostedLIDServer), 129, "123_129"},
      {msgr, 0, "9"},
      {msgrAgent, 5, "9_5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.jid.ActualAgent(), c.agent) << c.jid.String();
    EXPECT_EQ(c.jid.SignalAddressUser(), c.user) << c.jid.String();
  }
  // The device follows the colon. ToNonAD, by contrast, drops both agent and device.
  EXPECT_EQ(JID("123", 1, 4, HiddenUserServer).SignalAddress().String(), "123_1:4");
  EXPECT_EQ(JID("123", 1, 4, HiddenUserServer).ToNonAD(), JID("123", HiddenUserServer));
}

TEST(JID, Predicates) {
  EXPECT_EQ(JID("491811473512352", PN).UserInt(), 491811473512352u);
  // This is the largest 64-bit value; one more, in the list below, no longer fits and gives 0 like
  // text that is not a number. Signs are refused as well.
  EXPECT_EQ(JID("18446744073709551615", PN).UserInt(), UINT64_MAX);
  for (const char* bad : {"", "12a", "-1", "+1", "18446744073709551616"})
    EXPECT_EQ(JID(bad, PN).UserInt(), 0u) << bad;

  EXPECT_FALSE(StatusBroadcastAddress().IsBroadcastList());
  EXPECT_TRUE(JID("1234", BroadcastServer).IsBroadcastList());
  EXPECT_FALSE(JID("1234", PN).IsBroadcastList());

  // A phone number counts as a bot only in full: one digit less or more, a letter, a device number
  // or the LID server makes it false. On the bot server the user may be anything.
  struct Bot {
    JID jid;
    bool bot;
  } bots[] = {
      {JID("13135550002", PN), true},
      {JID("13135550002", 0, 1, PN), false},
      {JID("13165550064", PN), true},
      {JID("1316555006", PN), false},
      {JID("131355500021", PN), false},
      {JID("1313555000a", PN), false},
      {JID("13135550002", HiddenUserServer), false},
      {JID("anything", BotServer), true},
      {WASABotJID(), true},
  };
  for (const auto& b : bots) EXPECT_EQ(b.jid.IsBot(), b.bot) << b.jid.String();
  EXPECT_TRUE(JID().IsEmpty());
  EXPECT_TRUE(GroupRootJID().User.empty());
  EXPECT_EQ(ServerRootJID().String(), PN);
  EXPECT_EQ(ZeroUserJID().String(), "0@" + PN);
}

TEST(JID, TextAndDatabaseValues) {
  JID j("1", GroupServer);
  EXPECT_TRUE(j.UnmarshalText("5:2@" + PN).ok());
  EXPECT_EQ(j, JID("5", 0, 2, PN));
  EXPECT_FALSE(j.UnmarshalText("1:2:3@lid").ok());
  // The new value replaces the old one only after a successful parse, so j still holds the JID
  // from before.
  EXPECT_EQ(j, JID("5", 0, 2, PN));  // unchanged on failure

  EXPECT_TRUE(j.Scan(DBValue{}).ok());
  EXPECT_EQ(j, JID("5", 0, 2, PN));  // NULL leaves it
  EXPECT_TRUE(j.Scan(DBValue{std::string("7@lid")}).ok());
  EXPECT_EQ(j, JID("7", HiddenUserServer));
  // A blob is parsed in the same way as text.
  EXPECT_TRUE(j.Scan(DBValue{DBBlob{"8@g.us"}}).ok());
  EXPECT_EQ(j, JID("8", GroupServer));
  EXPECT_FALSE(j.Scan(DBValue{std::string("1.2.3@lid")}).ok());
  EXPECT_EQ(j, JID("8", GroupServer));
  // A number in the column is an error that names the type found, not an attempt to convert it.
  EXPECT_EQ(j.Scan(DBValue{int64_t{5}}).message(), "unsupported type int64 for scanning JID");
  EXPECT_EQ(j.Scan(DBValue{1.5}).message(), "unsupported type float64 for scanning JID");

  // An empty JID is written as NULL. Since Scan leaves its target alone on NULL, reading it back
  // gives an empty JID only if the target was empty before.
  EXPECT_TRUE(std::holds_alternative<std::monostate>(JID().Value()));
  EXPECT_EQ(std::get<std::string>(JID("8", GroupServer).Value()), "8@g.us");
}

TEST(JID, HashAndOrderUseEveryField) {
  JID a("1", PN), b = a;
  b.Integrator = 1;
  EXPECT_NE(a, b);
  // Ordered containers treat two keys as equal when neither is less, so the order has to see the
  // integrator that equality sees.
  EXPECT_TRUE(a < b || b < a);
  // The entries differ from a in integrator, device or server alone, and all four must be kept.
  std::unordered_set<JID> set{a, b, JID("1", 0, 1, PN), JID("1", HiddenUserServer)};
  EXPECT_EQ(set.size(), 4u);
}

TEST(JID, BotTable) {
  EXPECT_EQ(BuiltInBotRows().size(), 5u);
  EXPECT_EQ(BotPhoneJID(JID("867051314767696", BotServer)), JID("13135550002", PN));
  EXPECT_EQ(BotPhoneJID(JID("491811473512352", BotServer)), JID("13165550064", PN));
  // The same digits on the phone number server are not a key of the table, so the result is empty.
  EXPECT_TRUE(BotPhoneJID(JID("867051314767696", PN)).IsEmpty());  // only bot-server keys
  EXPECT_TRUE(BotPhoneJID(JID("111111111111111", BotServer)).IsEmpty());

  // Installed rows come on top of the built-in ones: the new bot is found and the built-in lookup
  // after it still works.
  InstallBotRows({{"111111111111111", "13135550100"}});
  EXPECT_EQ(BotPhoneJID(JID("111111111111111", BotServer)), JID("13135550100", PN));
  EXPECT_EQ(BotPhoneJID(JID("867051314767696", BotServer)), JID("13135550002", PN));
  // Installing an empty list removes the rows installed before, which also restores the shared
  // table for other tests.
  InstallBotRows({});
  EXPECT_TRUE(BotPhoneJID(JID("111111111111111", BotServer)).IsEmpty());
}

}  // namespace
}  // namespace wa
