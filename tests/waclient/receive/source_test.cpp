/*
 * Checks how parseMessageSource turns a stanza's attributes into chat, sender, alternative
 * addresses and ownership. A table of nodes is parsed for one fixed own account and compared field
 * by field, with expected addresses written as text and converted by J. Cases that must fail name
 * a fragment of the error and may also list what has to be filled in despite it. A second test
 * covers accounts that lack a JID or LID or whose number is also a bot's.
 */
#include <gtest/gtest.h>

#include "binary/attrs.h"
#include "binary/node.h"
#include "client/errors.h"
#include "receive/source.h"

namespace wa::receive {
namespace {

using binary::Node;
using binary::Nodes;

// Empty text gives an empty JID, so an expectation left blank in the table means that the field
// must be unset.
JID J(std::string_view text) {
  if (text.empty()) return {};
  auto r = ParseJID(text);
  EXPECT_FALSE(r.err) << text;
  return r.value;
}

// The account has a phone number and a LID with different digits, which lets cases tell the two
// servers apart. Ownership goes by user and not by device: 9999:8@lid counts as own although the
// device here is 5.
const OwnJIDs kOwn{J("1111:5@s.whatsapp.net"), J("9999:5@lid")};

// The cases fill this by position, so the order of the fields matters. Strings left out mean an
// empty address, and flags left out mean false.
struct Want {
  std::string chat{}, sender{}, senderAlt{}, recipientAlt{}, owner{};
  bool fromMe = false, group = false;
  std::vector<std::pair<std::string, std::string>> recipients{};  // {LID, PN}
};

struct Case {
  const char* name;
  binary::Attrs attrs;
  Nodes children;
  // Passed on to the parser. When true, a group stanza without a participant is an error; when
  // false, its sender simply stays empty.
  bool requireParticipant;
  Want want;
  std::string err;  // fragment of the error text; empty: no error
};

TEST(MessageSource, Cases) {
  Nodes recipients{
      Node{"to", {{"jid", J("4444@lid")}, {"peer_recipient_pn", J("4000@s.whatsapp.net")}}, {}},
      Node{"ignored", {{"jid", J("8888@lid")}}, {}},
      Node{"to", {{"jid", J("5000@s.whatsapp.net")}, {"peer_recipient_lid", J("5555@lid")}}, {}},
      Node{"to", {}, {}},
  };
  const Case cases[] = {
      {"group member",
       {{"from", J("123-456@g.us")}, {"participant", J("2222:3@s.whatsapp.net")}},
       {}, true, {"123-456@g.us", "2222:3@s.whatsapp.net", "", "", "", false, true}, ""},
      {"group without participant, required",
       {{"from", J("123-456@g.us")}},
       {}, true, {"123-456@g.us", "", "", "", "", false, true},
       "didn't find required JID attribute 'participant'"},
      {"group without participant, optional",
       {{"from", J("123-456@g.us")}},
       {}, false, {"123-456@g.us", "", "", "", "", false, true}, ""},
      {"group message from own LID on another device",
       {{"from", J("123-456@g.us")}, {"participant", J("9999:8@lid")}},
       {}, true, {"123-456@g.us", "9999:8@lid", "", "", "", true, true}, ""},
      {"group participant_pn wins",
       {{"from", J("123-456@g.us")}, {"participant", J("7777:2@lid")},
        {"participant_pn", J("2222@s.whatsapp.net")}, {"participant_lid", J("6666@lid")}},
       {}, true, {"123-456@g.us", "7777:2@lid", "2222:2@s.whatsapp.net", "", "", false, true}, ""},
      {"group in lid mode ignores participant_lid",
       {{"from", J("123-456@g.us")}, {"participant", J("2222:7@s.whatsapp.net")},
        {"addressing_mode", "lid"}, {"participant_lid", J("7777@lid")}},
       {}, true, {"123-456@g.us", "2222:7@s.whatsapp.net", "", "", "", false, true}, ""},
      {"group in pn mode takes participant_lid with the sender's device",
       {{"from", J("123-456@g.us")}, {"participant", J("2222:7@s.whatsapp.net")},
        {"addressing_mode", "pn"}, {"participant_lid", J("7777@lid")}},
       {}, true, {"123-456@g.us", "2222:7@s.whatsapp.net", "7777:7@lid", "", "", false, true}, ""},
      {"alt address with a device keeps it",
       {{"from", J("123-456@g.us")}, {"participant", J("2222:7@s.whatsapp.net")},
        {"participant_lid", J("7777:4@lid")}},
       {}, true, {"123-456@g.us", "2222:7@s.whatsapp.net", "7777:4@lid", "", "", false, true}, ""},
      {"someone else's broadcast list message lists no recipients",
       {{"from", J("1234@broadcast")}, {"participant", J("2222@s.whatsapp.net")},
        {"recipient", J("2222@s.whatsapp.net")}},
       {Node{"participants", {}, recipients}}, true,
       {"1234@broadcast", "2222@s.whatsapp.net", "", "", "2222@s.whatsapp.net", false, true}, ""},
      {"own broadcast list message lists the 'to' children",
       {{"from", J("1234@broadcast")}, {"participant", J("1111:5@s.whatsapp.net")},
        {"recipient", J("1111@s.whatsapp.net")}},
       {Node{"participants", {}, recipients}}, true,
       {"1234@broadcast", "1111:5@s.whatsapp.net", "", "", "1111@s.whatsapp.net", true, true,
        {{"4444@lid", "4000@s.whatsapp.net"}, {"5555@lid", "5000@s.whatsapp.net"}, {"", ""}}},
       ""},
      {"channel",
       {{"from", J("120363@newsletter")}},
       {}, true, {"120363@newsletter", "120363@newsletter"}, ""},
      {"own message to a phone number",
       {{"from", J("1111:2@s.whatsapp.net")}, {"recipient", J("3333@s.whatsapp.net")},
        {"peer_recipient_lid", J("3030@lid")}, {"peer_recipient_pn", J("3000@s.whatsapp.net")}},
       {}, true, {"3333@s.whatsapp.net", "1111:2@s.whatsapp.net", "", "3030@lid", "", true}, ""},
      {"own message to a LID chat",
       {{"from", J("9999:2@lid")}, {"recipient", J("3030@lid")},
        {"peer_recipient_lid", J("4040@lid")}, {"peer_recipient_pn", J("3333@s.whatsapp.net")}},
       {}, true, {"3030@lid", "9999:2@lid", "", "3333@s.whatsapp.net", "", true}, ""},
      {"own message without recipient is filed under the own account",
       {{"from", J("1111:2@s.whatsapp.net")}},
       {}, true, {"1111@s.whatsapp.net", "1111:2@s.whatsapp.net", "", "", "", true}, ""},
      {"own message from a hosted device",
       {{"from", J("1111:99@hosted")}},
       {}, true, {"1111@s.whatsapp.net", "1111:99@s.whatsapp.net", "", "", "", true}, ""},
      {"bot message filed under its target chat",
       {{"from", J("867051314767696@bot")}},
       {Node{"meta", {{"target_chat_jid", J("3333:4@s.whatsapp.net")}}, {}}}, true,
       {"3333@s.whatsapp.net", "867051314767696@bot"}, ""},
      {"bot message without meta",
       {{"from", J("867051314767696@bot")}},
       {}, true, {"867051314767696@bot", "867051314767696@bot"}, ""},
      {"bot message: errors of the message's own attributes are not reported",
       {{"from", J("867051314767696@bot")}, {"addressing_mode", J("x@lid")}},
       {Node{"meta", {}, {}}}, true, {"867051314767696@bot", "867051314767696@bot"}, ""},
      {"bot message: a malformed target is reported",
       {{"from", J("867051314767696@bot")}},
       {Node{"meta", {{"target_chat_jid", "not a jid"}}, {}}}, true,
       {"867051314767696@bot", "867051314767696@bot"},
       "expected attribute 'target_chat_jid' to be JID"},
      // The own user part counts only on its own kind of server.
      {"own phone number's digits as a LID are someone else",
       {{"from", J("1111:2@lid")}},
       {}, true, {"1111@lid", "1111:2@lid"}, ""},
      {"own LID's digits as a phone number are someone else",
       {{"from", J("9999:2@s.whatsapp.net")}},
       {}, true, {"9999@s.whatsapp.net", "9999:2@s.whatsapp.net"}, ""},
      {"group member with the own digits on the other server",
       {{"from", J("123-456@g.us")}, {"participant", J("1111:3@lid")}},
       {}, true, {"123-456@g.us", "1111:3@lid", "", "", "", false, true}, ""},
      {"LID sender with its phone number",
       {{"from", J("7777:3@lid")}, {"sender_pn", J("2222@s.whatsapp.net")},
        {"sender_lid", J("6666@lid")}},
       {}, true, {"7777@lid", "7777:3@lid", "2222:3@s.whatsapp.net"}, ""},
      {"phone-number sender with its LID",
       {{"from", J("2222:3@s.whatsapp.net")}, {"sender_lid", J("7777@lid")}},
       {}, true, {"2222@s.whatsapp.net", "2222:3@s.whatsapp.net", "7777:3@lid"}, ""},
      {"hosted LID sender",
       {{"from", J("7777:99@hosted.lid")}},
       {}, true, {"7777@lid", "7777:99@lid"}, ""},
      {"missing from", {{"participant", J("2222@s.whatsapp.net")}}, {}, true, {},
       "didn't find required JID attribute 'from'"},
      {"from is text", {{"from", "2222@s.whatsapp.net"}}, {}, true, {},
       "expected attribute 'from' to be JID, but was string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case without children gets an empty Value, not an empty list of nodes.
    Node node{"message", c.attrs, c.children.empty() ? binary::Value() : binary::Value(c.children)};
    auto r = parseMessageSource(kOwn, node, c.requireParticipant);
    if (c.err.empty()) {
      EXPECT_FALSE(r.err) << r.err.message();
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.message().find(c.err), std::string::npos) << r.err.message();
      // The error must keep its type, so that callers can recognise attribute errors without
      // comparing text.
      EXPECT_TRUE(as<binary::ErrorList>(r.err));
      // A failing case that names a chat goes on to the field checks, because the parser returns
      // what it had read along with the error. A group without its required participant, for
      // example, still has its chat and group flag. Failing cases with no expected chat end here.
      if (c.want.chat.empty()) continue;
    }
    const MessageSource& s = r.value;
    EXPECT_EQ(s.Chat, J(c.want.chat));
    EXPECT_EQ(s.Sender, J(c.want.sender));
    EXPECT_EQ(s.SenderAlt, J(c.want.senderAlt));
    EXPECT_EQ(s.RecipientAlt, J(c.want.recipientAlt));
    EXPECT_EQ(s.BroadcastListOwner, J(c.want.owner));
    EXPECT_EQ(s.IsFromMe, c.want.fromMe);
    EXPECT_EQ(s.IsGroup, c.want.group);
    std::vector<BroadcastRecipient> want;
    // Brace order is LID first and phone number second. The pair of empty strings becomes two
    // empty JIDs, which matches the "to" child without attributes.
    for (const auto& [lid, pn] : c.want.recipients) want.push_back({J(lid), J(pn)});
    EXPECT_EQ(s.BroadcastRecipients, want);
  }
}

// Cases that depend on who the own account is and so cannot use kOwn.
TEST(MessageSource, OwnDeviceComesFirst) {
  // Without an own JID nothing is read, even from a well-formed node.
  Node node{"message", {{"from", J("2222@s.whatsapp.net")}}, {}};
  auto none = parseMessageSource(OwnJIDs{}, node, true);
  EXPECT_TRUE(is(none.err, client::ErrNoDeviceJID));
  EXPECT_TRUE(none.value.Chat.IsEmpty());

  // A bot phone number that is the own account is an own message, not a bot's.
  OwnJIDs botOwner{J("13135550002:1@s.whatsapp.net"), {}};
  Node own{"message", {{"from", J("13135550002@s.whatsapp.net")}, {"recipient", J("3333@s.whatsapp.net")}}, {}};
  auto r = parseMessageSource(botOwner, own, true);
  ASSERT_FALSE(r.err);
  EXPECT_TRUE(r.value.IsFromMe);
  // An own message is filed under its recipient. Had the bot rule been applied first, the
  // recipient would not have decided the chat.
  EXPECT_EQ(r.value.Chat, J("3333@s.whatsapp.net"));

  // Without an own LID, an empty participant is still nobody's.
  Node grouped{"receipt", {{"from", J("123-456@g.us")}}, {}};
  // With no participant the sender is empty, and so is the own LID. Comparing the two user parts
  // alone would find them equal and wrongly mark the message as own.
  auto g = parseMessageSource(OwnJIDs{J("1111@s.whatsapp.net"), {}}, grouped, false);
  ASSERT_FALSE(g.err);
  EXPECT_FALSE(g.value.IsFromMe);

  // The addressing mode is kept as given.
  Node lid{"message", {{"from", J("123-456@g.us")}, {"participant", J("7777@lid")}, {"addressing_mode", "lid"}}, {}};
  EXPECT_EQ(parseMessageSource(kOwn, lid, true).value.AddressingMode, "lid");
}

}  // namespace
}  // namespace wa::receive
