/*
 * Checks the agent's record keeping and small helpers: storing messages, creating and updating
 * conversations, reading loose numbers and JSON out of model text, and choosing where owner
 * notices go. The database tests write through the agent or upsertConversation and read the rows
 * back, while the helper tests are plain input and output tables. Several of them pin quiet
 * outcomes, where a return value of 0, an empty Jid or an empty result takes the place of an
 * error.
 */
#include <gtest/gtest.h>

#include "agent_fixture.h"

namespace kvt {
namespace {

using testing::AgentTest;

TEST_F(AgentTest, AddMessageStoresOnceAndEmits) {
  int64_t id = agent->addMessage("905551112233@s.whatsapp.net", "W1", "in", "musteri", "", "selam", "", false, 0);
  ASSERT_GT(id, 0);
  auto rows = qAll("SELECT * FROM messages WHERE id=?", {id});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("kind"), "text");
  EXPECT_EQ(rows[0].Int("ts"), clock.nowMs()) << "ts 0 means now";
  EXPECT_EQ(rows[0].Str("media"), "");
  EXPECT_EQ(events.names(), std::vector<std::string>{"message"});

  events.clear();
  // The same chat and WhatsApp id make it a duplicate, although text and time differ. The return
  // value 0 tells the caller that no row was added, and no event goes out.
  EXPECT_EQ(agent->addMessage("905551112233@s.whatsapp.net", "W1", "in", "musteri", "text", "again", "", false, 5), 0);
  EXPECT_EQ(events.size(), 0u);
  EXPECT_TRUE(qAll("SELECT * FROM log WHERE level='error'").empty()) << "a duplicate is dropped silently";
  // Notes carry no WhatsApp id and may repeat.
  EXPECT_GT(agent->addMessage("x", "", "out", "sistem", "text", "not", "", true, 1), 0);
  EXPECT_GT(agent->addMessage("x", "", "out", "sistem", "text", "not", "", true, 1), 0);
  EXPECT_EQ(qAll("SELECT * FROM messages WHERE wa_id IS NULL").size(), 2u);
}

TEST_F(AgentTest, UpsertKeepsNamesAndTracksTheSavedFlag) {
  const std::string jid = "905550000001@s.whatsapp.net";
  // An unknown chat yields an empty Conversation rather than an error, so callers must look at
  // Jid; AIEnabled is then 0, unlike the 1 of a newly created row.
  EXPECT_TRUE(getConv(jid).Jid.empty());
  EXPECT_EQ(getConv(jid).AIEnabled, 0);

  Conversation c = upsertConversation(jid, "905550000001", "Profil Adı", false);
  EXPECT_EQ(c.Jid, jid);
  EXPECT_EQ(c.AIEnabled, 1);
  EXPECT_EQ(c.Status, "acik");
  c = upsertConversation(jid, "other", "Rehber Adı", true);
  EXPECT_EQ(c.Name, "Rehber Adı");
  EXPECT_EQ(c.IsSavedContact, 1);
  EXPECT_EQ(c.Phone, "905550000001") << "the phone is never changed";
  // An empty name keeps the stored one, but the saved flag follows the latest call, so passing
  // false here clears it.
  c = upsertConversation(jid, "", "", false);
  EXPECT_EQ(c.Name, "Rehber Adı");
  EXPECT_EQ(c.IsSavedContact, 0);
}

// Numbers are cut toward zero, so -3.9 gives -3. Strings may start with spaces and a #, then
// digits are read up to the first other character: "12 adet" gives 12, while "-5" gives 0 because
// the sign is no digit. Values too large for int64_t and other JSON types give 0.
TEST(AgentHelpers, AnyToInt) {
  struct Case {
    const char* json;
    int64_t want;
  } cases[] = {{"3.9", 3},         {"-3.9", -3},  {"42", 42},         {R"("  #7 ")", 7}, {R"("#12")", 12},
               {R"("12 adet")", 12}, {R"("-5")", 0}, {R"("abc")", 0},     {R"("")", 0},     {"true", 0},
               {"null", 0},        {"[1]", 0},    {"1e300", 0},       {"18446744073709551615", 0},
               {R"("99999999999999999999")", 0}};
  for (auto& c : cases) EXPECT_EQ(anyToInt(json::parse(c.json)), c.want) << c.json;
}

// The text from the first { to the last } is parsed as a whole. That copes with code fences and
// with braces inside strings, but two objects with words between them are not valid JSON together.
TEST(AgentHelpers, ParseJSONObjTakesTheOuterBraces) {
  auto one = parseJSONObj("Sonuç:\n```json\n{\"product_id\": 3,\n \"note\": \"{x}\"}\n``` bitti");
  ASSERT_TRUE(one);
  EXPECT_EQ((*one)["product_id"], 3);
  EXPECT_FALSE(parseJSONObj(R"({"a":1} ve {"b":2})")) << "two objects are not one";
  EXPECT_FALSE(parseJSONObj("no braces"));
  EXPECT_FALSE(parseJSONObj("} ters {"));
}

TEST_F(AgentTest, NotifyOwnerPicksTheTarget) {
  agent->notifyOwner("merhaba");
  EXPECT_TRUE(wa.sent().empty()) << "WhatsApp not linked and no owner number: nothing";
  EXPECT_TRUE(qAll("SELECT * FROM log").empty());

  wa.me = "905559999999@s.whatsapp.net";
  agent->notifyOwner("bir");
  // With an owner number set, notices go there instead of to the linked account's own number.
  ASSERT_TRUE(setSettings(json::parse(R"({"notify":{"owner_jid":"905551234567@s.whatsapp.net"}})")).ok());
  wa.failWith = "WhatsApp bağlı değil";
  agent->notifyOwner("iki");
  auto sent = wa.sent();
  // The fake records an attempt even when it is told to fail, so the failed second notice is
  // counted too.
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].jid, wa.me);
  EXPECT_EQ(sent[1].jid, "905551234567@s.whatsapp.net");
  EXPECT_EQ(qAll("SELECT * FROM log WHERE level='warn' AND text='bildirim gönderilemedi: WhatsApp bağlı değil'").size(), 1u);
  EXPECT_TRUE(qAll("SELECT * FROM messages").empty());
}

}  // namespace
}  // namespace kvt
