// The Messenger port on the real client: refusal unless connected, ids recorded before the
// send, LID targeting, typing states and read receipts grouped per chat and sender.
#include "bridge_fixture.h"
#include "client/errors.h"
#include "wa/responders_privacy.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kvt::bridgetest {
namespace {

namespace ev = ::wa::events;
using ::wa::binary::Node;

// The real port, recording each send's target and whether its id was stored when it began.
class WatchingPort final : public WAClientPort {
 public:
  explicit WatchingPort(std::shared_ptr<WAClientPort> real) : real_(std::move(real)) {}
  Error ChatPresence(const ::wa::JID& chat, bool on) override { return real_->ChatPresence(chat, on); }
  std::string ContactName(const ::wa::JID& jid) override { return real_->ContactName(jid); }
  Result<std::string> Download(const Context& ctx, const ev::Message& m, bool audio) override {
    return real_->Download(ctx, m, audio);
  }
  ::wa::JID LIDForPN(const ::wa::JID& pn) override { return real_->LIDForPN(pn); }
  Error MarkRead(const std::vector<std::string>& ids, const ::wa::JID& c, const ::wa::JID& s) override {
    return real_->MarkRead(ids, c, s);
  }
  std::string NewID() override { return real_->NewID(); }
  ::wa::JID PNForLID(const ::wa::JID& lid) override { return real_->PNForLID(lid); }
  Error SendImage(const ::wa::JID& to, const std::string& d, const std::string& c, const std::string& id) override {
    note(to, id);
    return real_->SendImage(to, d, c, id);
  }
  // Texts stop here: these tests are about what the bridge records and whom it targets.
  Error SendText(const ::wa::JID& to, const std::string&, const std::string& id) override {
    // Noted first in both sends, so the lookup sees the database as it stood when the send began.
    note(to, id);
    // Success is reported without touching the real client, so a text sent through this port puts
    // nothing on the socket.
    return {};
  }
  // Guards the records below: note() writes them under it, and a test takes it before reading
  // them.
  std::mutex mu;
  std::vector<std::string> targets;
  // Each send is and-ed in, so a single send whose id was not yet stored leaves this false for
  // good. It is also true when nothing was sent, so it means something only beside a check of the
  // targets.
  bool allRecordedFirst = true;
  // Whether a send's record had been synced to disk on its own (the message's row that follows
  // it does that).
  bool anyRecordSynced = false;

 private:
  // Runs inside the port call, which is why a row found here must have been written before the
  // send. Both database questions are answered before the lock is taken, so the mutex is not held
  // across a query.
  void note(const ::wa::JID& to, const std::string& id) {
    bool stored = !qAll("SELECT 1 FROM sent_ids WHERE wa_id=?", {id}).empty();
    // No deferred write pending at this moment counts as already synced; a pending one means the
    // record is still waiting for a later sync.
    bool synced = !engineDb()->deferredPending();
    std::lock_guard lk(mu);
    targets.push_back(to.String());
    allRecordedFirst &= stored;
    anyRecordSynced |= synced;
  }
  std::shared_ptr<WAClientPort> real_;
};

class SendingTest : public BridgeTest {
 protected:
  void SetUp() override {
    BridgeTest::SetUp();
    // Must be in place before a test connects, since the port is built only when the bridge calls
    // the factory with a client. A further call replaces the port the test sees.
    wa->setPortFactory([this](std::shared_ptr<::wa::api::Client> c) {
      port = std::make_shared<WatchingPort>(newRealClient(std::move(c)));
      return port;
    });
  }
  // Null until the factory has run; shared with the bridge so that a test can read the records
  // after its sends.
  std::shared_ptr<WatchingPort> port;
};

TEST_F(SendingTest, RefusedUnlessConnected) {
  EXPECT_EQ(wa->SendText(kCustomer, "x").err.message(), "WhatsApp bağlı değil");
  pairDevice();
  // Set before the start so that the connection attempt meets it. Waiting for the status below
  // then makes the second round of refusals a check of the reconnecting state, not of a bridge
  // that was never started.
  mem->failWith(Error("connection refused"));
  // The start itself reports no error although the connection fails; the failure shows only in the
  // status.
  ASSERT_FALSE(wa->Start(""));
  ASSERT_TRUE(emitted.waitStatus("yeniden"));
  EXPECT_EQ(wa->SendText(kCustomer, "x").err.message(), "WhatsApp bağlı değil");
  EXPECT_EQ(wa->SendImage(kCustomer, "x", "").err.message(), "WhatsApp bağlı değil");
  EXPECT_TRUE(qAll("SELECT * FROM sent_ids").empty()) << "nothing is recorded";
  wa->Typing(kCustomer, true);  // allowed whatever the status
  wa->Stop();
}

TEST_F(SendingTest, IdsAreRecordedFirstAndLIDsAreTargeted) {
  auto server = connectPaired();
  auto lids = wa->currentClient()->core().store()->LIDs();
  // Only this customer gets a mapping. The first send below is therefore expected at
  // 777777777@lid, while the unmapped number keeps its phone address.
  ASSERT_FALSE(lids->PutLIDMapping(::wa::store::Ctx(), J("777777777@lid"), J(kCustomer)));

  // Only a person's address is written to: nothing else gets an id or reaches the library.
  const std::vector<std::string> bad = {"",
                                        "not a jid@@",
                                        "1.2.3@s.whatsapp.net",
                                        "@s.whatsapp.net",
                                        "abc@s.whatsapp.net",
                                        "120363000000000000@g.us",
                                        "status@broadcast",
                                        "123@newsletter",
                                        "905551112233"};
  for (const auto& to : bad) EXPECT_EQ(wa->SendText(to, "x").err.message(), "geçersiz JID: " + to);
  // Checked between the two loops, so a row left by a refused text is not blamed on the images.
  ASSERT_TRUE(qAll("SELECT * FROM sent_ids").empty());
  for (const auto& to : bad) EXPECT_EQ(wa->SendImage(to, "x", "").err.message(), "geçersiz JID: " + to);
  EXPECT_TRUE(qAll("SELECT * FROM sent_ids").empty());

  auto toKnown = wa->SendText(kCustomer, "merhaba");
  auto toUnknown = wa->SendText("905559990000@s.whatsapp.net", "merhaba");
  ASSERT_FALSE(toKnown.value.empty());
  EXPECT_NE(toKnown.value, toUnknown.value);
  {
    std::lock_guard lk(port->mu);
    EXPECT_EQ(port->targets, (std::vector<std::string>{"777777777@lid", "905559990000@s.whatsapp.net"}));
    EXPECT_TRUE(port->allRecordedFirst);
    // Together with the check above: the id can already be queried when the send begins, but its
    // write is still deferred.
    EXPECT_FALSE(port->anyRecordSynced);
  }
  // The refused JID recorded nothing; each send kept its id.
  EXPECT_EQ(qAll("SELECT * FROM sent_ids").size(), 2u);
  EXPECT_FALSE(toKnown.err) << toKnown.err.message();
}

TEST_F(SendingTest, AnImageWhoseUploadFailsIsNotSent) {
  connectPaired();
  // Images do go on to the real client, so this failure comes from its own upload path. The result
  // carries both an id and an error.
  auto sent = wa->SendImage(kCustomer, "not a picture", "başlık");
  ASSERT_FALSE(sent.value.empty());
  EXPECT_EQ(sent.err.message().rfind("görsel yüklenemedi: ", 0), 0u) << sent.err.message();
  // The row written before the upload stays after the failure.
  EXPECT_EQ(qAll("SELECT * FROM sent_ids WHERE wa_id=?", {sent.value}).size(), 1u);
}

TEST_F(SendingTest, TheSentMemoryHoldsFiveHundred) {
  connectPaired();
  std::vector<std::string> ids;
  // One more than the memory holds: ids[0] is pushed out by the last send, while ids[1] to
  // ids[500] remain.
  for (int i = 0; i < 501; ++i) ids.push_back(wa->SendText(kCustomer, "x").value);
  EXPECT_EQ(qAll("SELECT * FROM sent_ids").size(), 501u);
  // Without their rows, only the memory can recognise them: the oldest has left it.
  mustRun("DELETE FROM sent_ids");
  std::vector<HumanMsg> human;
  std::mutex mu;
  wa->OnHuman = [&](const HumanMsg& m) {
    std::lock_guard lk(mu);
    human.push_back(m);
    return Error();
  };
  // The pair sits on either side of the limit. Both come back as the account's own messages:
  // ids[1] is still remembered and dropped as an echo, ids[0] is taken for the owner's writing and
  // reaches OnHuman.
  for (const auto& id : {ids[0], ids[1]}) {
    ev::Message m;
    m.Info.Chat = J(kCustomer);
    m.Info.IsFromMe = true;
    m.Info.ID = id;
    m.Info.Timestamp = ::wa::TimeFromUnixMilli(clock->nowMs());
    auto body = std::make_shared<WAWebProtobufsE2E::Message>();
    body->set_conversation("x");
    m.Message = body;
    dispatch(m);
  }
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  ASSERT_EQ(human.size(), 1u);
  EXPECT_EQ(human[0].WaID, ids[0]);
}

TEST_F(SendingTest, TypingAndGroupedReadReceipts) {
  auto server = connectPaired();
  // Read receipts consult the account's privacy settings first.
  server->addResponder([](::wa::fakes::ServerConn& conn, const Node& n) {
    if (n.Tag != "iq" || attr(n, "xmlns") != "privacy") return false;
    ::wa::fakes::PrivacyResponder p;
    // The answer repeats the request's id, by which an iq result is matched to its query.
    conn.send(Node{"iq",
                   {{"id", attr(n, "id")}, {"type", "result"}, {"from", "s.whatsapp.net"}},
                   ::wa::binary::Nodes{::wa::fakes::PrivacyResponder::privacyElement(p.settings)}});
    return true;
  });
  wa->Typing(kCustomer, true);
  wa->Typing(kCustomer, false);
  wa->Typing("1.2.3@s.whatsapp.net", true);  // no JID: nothing
  auto composing = server->expect([](const Node& n) { return n.Tag == "chatstate"; });
  ASSERT_TRUE(composing);
  EXPECT_EQ(attr(*composing, "to"), kCustomer);
  EXPECT_TRUE(composing->GetOptionalChildByTag("composing").second);
  auto paused = server->expect([](const Node& n) { return n.Tag == "chatstate"; });
  ASSERT_TRUE(paused);
  EXPECT_TRUE(paused->GetOptionalChildByTag("paused").second);

  // Three messages of two customers, one of them on a LID chat.
  struct In {
    std::string id, chat;
  };
  // The other chat comes between A1 and A2, so grouping has to gather ids that are not adjacent.
  for (const auto& in : {In{"A1", kCustomer}, In{"B1", "888888888@lid"}, In{"A2", kCustomer}}) {
    ev::Message m;
    m.Info.Chat = J(in.chat);
    m.Info.Sender = J(in.chat);
    m.Info.ID = in.id;
    m.Info.Timestamp = ::wa::TimeFromUnixMilli(clock->nowMs());
    auto body = std::make_shared<WAWebProtobufsE2E::Message>();
    body->set_conversation("soru");
    m.Message = body;
    dispatch(m);
  }
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  // The chats come from the messages received under these ids, not from the first argument.
  // UNKNOWN was never received and appears in no receipt.
  wa->MarkRead("ignored", {"A1", "B1", "A2", "UNKNOWN"});
  // Keyed by chat, so the order in which the two receipts arrive does not matter.
  std::map<std::string, std::vector<std::string>> receipts;
  for (int i = 0; i < 2; ++i) {
    auto r = server->expect([](const Node& n) { return n.Tag == "receipt" && attr(n, "type") == "read"; });
    ASSERT_TRUE(r);
    // A receipt carries its first id as an attribute and any others as list items: A1 is read here
    // and A2 from the list, while B1 stands alone.
    std::vector<std::string> ids{attr(*r, "id")};
    auto [list, has] = r->GetOptionalChildByTag("list");
    if (has)
      for (const auto& item : list.GetChildren()) ids.push_back(attr(item, "id"));
    receipts[attr(*r, "to")] = ids;
  }
  EXPECT_EQ(receipts, (std::map<std::string, std::vector<std::string>>{{kCustomer, {"A1", "A2"}},
                                                                        {"888888888@lid", {"B1"}}}));
  // The loop above stops after two and would miss a third, so the whole record is counted,
  // receipts of every type included.
  size_t sent = 0;
  for (const auto& n : server->record()) sent += n.Tag == "receipt";
  EXPECT_EQ(sent, 2u) << "one receipt per chat and sender";
}

}  // namespace
}  // namespace kvt::bridgetest
