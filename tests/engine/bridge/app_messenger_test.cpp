// The engine holds WhatsApp through the Messenger port: a test's messenger takes the bridge's
// place for the agent and for the owner's own sends.
#include <gtest/gtest.h>

#include "app/app.h"
#include "base/db.h"
#include "test_env.h"

namespace kvt {
namespace {

// Answers in place of a live connection: sent texts are recorded for the test to inspect, and the
// other calls do nothing or return fixed values.
class RecordingMessenger final : public Messenger {
 public:
  void MarkRead(const std::string&, const std::vector<std::string>&) override {}
  std::string MeJid() override { return "905550000000@s.whatsapp.net"; }
  Result<std::string> SendImage(const std::string&, const std::string&, const std::string&) override {
    return std::string("IMG1");
  }
  Result<std::string> SendText(const std::string& jid, const std::string& text) override {
    std::lock_guard lk(mu);
    // Recorded before the failure check, so refused sends are in the list too. The id comes from
    // the new size: the first send gives "OUT1".
    texts.emplace_back(jid, text);
    if (fail) return Error("WhatsApp bağlı değil");
    return "OUT" + std::to_string(texts.size());
  }
  std::string Status() override { return "bagli"; }
  void Typing(const std::string&, bool) override {}
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> texts;
  bool fail = false;
};

TEST(AppMessenger, TheOwnersSendGoesThroughThePortAndPausesTheChat) {
  testing::TempDataDir dir;
  FakeClock clock;
  // The test keeps its own shared pointer, to read the recorded texts and switch on failure after
  // the app has received the messenger.
  auto fake = std::make_shared<RecordingMessenger>();
  auto made = newApp(dir.path, std::make_shared<memSecrets>(), std::make_shared<noDialogs>(), nullptr,
                     [](std::string_view, const json&) {}, &clock, fake);
  ASSERT_TRUE(made.ok()) << made.err.message();
  auto app = made.value;
  const std::string jid = "905551112233@s.whatsapp.net";
  // The chat's row exists before the send, and paused_until is read back from it below.
  mustRun("INSERT INTO conversations(jid, name) VALUES(?, 'Ayşe')", {jid});

  auto sent = app->Handle("conv:send", {json(jid), json("siparişiniz hazır")});
  ASSERT_TRUE(sent.ok()) << sent.err.message();
  EXPECT_EQ(sent.value, json(true));
  ASSERT_EQ(fake->texts.size(), 1u);
  EXPECT_EQ(fake->texts[0], std::make_pair(jid, std::string("siparişiniz hazır")));
  auto rows = qAll("SELECT wa_id, author, direction FROM messages WHERE jid=?", {jid});
  ASSERT_EQ(rows.size(), 1u);
  // The stored id is the one the messenger returned, which ties the row to that send.
  EXPECT_EQ(rows[0].Str("wa_id"), "OUT1");
  EXPECT_EQ(rows[0].Str("author"), "insan");
  EXPECT_GT(qAll("SELECT paused_until FROM conversations WHERE jid=?", {jid})[0].Int("paused_until"), 0);

  // From here the messenger refuses: its error text must reach the caller unchanged, and the count
  // stays at one because a refused send leaves no message row.
  fake->fail = true;
  auto refused = app->Handle("conv:send", {json(jid), json("ikinci")});
  EXPECT_EQ(refused.err.message(), "WhatsApp bağlı değil");
  EXPECT_EQ(qAll("SELECT * FROM messages WHERE jid=?", {jid}).size(), 1u);
}

}  // namespace
}  // namespace kvt
