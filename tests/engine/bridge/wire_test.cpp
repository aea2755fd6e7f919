// The bridge over the wire: the real bridge on a temporary data folder with a paired device,
// its client on a real WebSocket to the fake world. Sends reach decrypting devices, messages
// that simulated peers seal come out of the intake as the agent's records (or nothing), and the
// agent answers a customer through the fake Gemini all the way back to the customer's device.
#include <chrono>
#include <thread>

#include "agent/agent.h"
#include "agent_fixture.h"
#include "api/bridge.h"
#include "base/secrets.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "pictures.h"
#include "proto/codec.h"
#include "shop/media.h"
#include "shop/mime_sniff.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "wire_agent.h"
#include "world_fixture.h"

namespace kvt::bridgetest {
namespace {

using ::wa::JID;
using ::wa::binary::Node;
using Msg = WAWebProtobufsE2E::Message;

const std::string kCustPN = "905551112233";
const std::string kCustLID = "222222222";
constexpr const char* kImageKeys = "WhatsApp Image Keys";

class WireTest : public WorldBridgeTest {
 protected:
  void SetUp() override {
    WorldBridgeTest::SetUp();
    wa->OnMessage = [this](const InMsg& m) {
      std::lock_guard lk(mu);
      ins.push_back(m);
      return Error();
    };
    wa->OnHuman = [this](const HumanMsg& m) {
      std::lock_guard lk(mu);
      humans.push_back(m);
      return Error();
    };
    world.addContact(kCustPN, kCustLID, "Ayşe");
    // Linked before: the server still holds a few of its one-time keys, so the client tops
    // them up instead of making a first full set.
    world.keys().setCount(10);
    saveCompanion();

    ASSERT_FALSE(wa->Start(""));
    ASSERT_TRUE(world.login()) << "the paired device logs in";
    ASSERT_TRUE(emitted.waitStatus("bagli"));
    ASSERT_TRUE(world.upload()) << "the client uploads its pre-keys";
  }

  JID ownPhone() const { return JID(world.phone().account().pnUser, 0, 0, ::wa::DefaultUserServer); }

  // Every device of the recipient's user read the same message; that message.
  std::optional<Msg> readBy(const ::wa::fakes::World::Received& got, const std::string& user) {
    std::optional<Msg> out;
    for (const auto& [jid, plain] : got.plain) {
      if (jid.User != user) continue;
      Msg m;
      EXPECT_FALSE(waproto::Decode(plain, &m)) << jid.String();
      out = m;
    }
    return out;
  }

  // Waits until the server has the client's receipt for the id and the bridge has handled the
  // message it dispatched before that receipt; the receipt's type ("" for delivery).
  std::optional<std::string> handled(const std::string& id) {
    auto r = world.current()->expect([&](const Node& n) { return n.Tag == "receipt" && attr(n, "id") == id; }, kCap);
    if (!r) return std::nullopt;
    EXPECT_TRUE(wa->waitMessagesHandled(kCap));
    return attr(*r, "type");
  }

  std::unique_ptr<Agent> liveAgent(testing::FakeMessenger& messenger) { return agentOn(*wa, messenger, *clock); }
  // Moves the fake clock on while something sleeps or waits on it, until pred holds (a
  // real-time cap).
  bool pumpUntil(const std::function<bool()>& pred, Millis step = Millis(1000)) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < until) {
      if (pred()) return true;
      if (clock->waitForSleepers(1, std::chrono::milliseconds(10)) || clock->pendingTimers() > 0) clock->advance(step);
    }
    return pred();
  }
  // A customer's text, sealed by the customer's device.
  void say(const std::string& id, const std::string& body, const std::string& pn = kCustPN) {
    Msg m;
    m.set_conversation(body);
    ::wa::binary::Attrs a;
    a.set("notify", "Ayşe");
    ASSERT_FALSE(world.deliver(JID(pn, ::wa::DefaultUserServer), id, m.SerializeAsString(), a));
  }
  size_t rowsOf(const std::string& id) { return qAll("SELECT id FROM messages WHERE wa_id=?", {id}).size(); }

  std::mutex mu;
  std::vector<InMsg> ins;
  std::vector<HumanMsg> humans;
};

TEST_F(WireTest, SendTextReachesTheCustomersDevice) {
  auto id = wa->SendText(kCustomer, "Siparişiniz hazır");
  ASSERT_TRUE(id.ok()) << id.err.message();
  auto got = world.nextSent();
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(attr(got.value.stanza, "id"), id.value);
  auto seen = readBy(got.value, kCustLID);
  if (!seen) seen = readBy(got.value, kCustPN);
  ASSERT_TRUE(seen) << "a device of the customer was addressed";
  EXPECT_EQ(seen->conversation(), "Siparişiniz hazır");
}

// The owner logs out while the client fetches the app-state collections its own phone's key
// share asked for, the server sitting on the answers: the bridge lets go of the client, whose
// end cancels the fetches, and the client's core is gone with every thread of its own.
TEST_F(WireTest, LogoutDuringAKeyShareSyncLeavesNoClientBehind) {
  world.holdAnswers("w:sync:app:state");
  Msg share;
  auto* pm = share.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage_Type_APP_STATE_SYNC_KEY_SHARE);
  auto* key = pm->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid(std::string("\x00\x01", 2));
  key->mutable_keydata()->set_keydata(std::string(32, 'k'));
  ::wa::binary::Attrs toSelf;
  toSelf.set("recipient", world.ownPN());
  ASSERT_FALSE(world.deliver(ownPhone(), "OWNKEYS1", share.SerializeAsString(), toSelf));
  ASSERT_TRUE(world.waitHeld("w:sync:app:state", 1)) << "a collection fetch is waiting for the server";
  ASSERT_FALSE(core.expired());

  ASSERT_FALSE(wa->Logout());
  EXPECT_EQ(wa->Status(), "kapali");
  const auto until = std::chrono::steady_clock::now() + kCap;
  while (!core.expired() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  EXPECT_TRUE(core.expired()) << "the client's core, and so its threads, outlived the logout";
  EXPECT_FALSE(wa->HasSession());
}

TEST_F(WireTest, SendImageUploadsThePictureAndSendsItsMessageWithAThumbnail) {
  const std::string png = testing::pngOf(testing::blocks(300, 150, 7));
  ASSERT_FALSE(png.empty());
  auto id = wa->SendImage(kCustomer, png, "Yeni kek");
  ASSERT_TRUE(id.ok()) << id.err.message();
  auto got = world.nextSent();
  ASSERT_TRUE(got.ok()) << got.err.message();
  auto seen = readBy(got.value, kCustLID);
  if (!seen) seen = readBy(got.value, kCustPN);
  ASSERT_TRUE(seen && seen->has_imagemessage());
  const auto& im = seen->imagemessage();
  EXPECT_EQ(im.caption(), "Yeni kek");
  EXPECT_EQ(im.mimetype(), "image/png");
  EXPECT_EQ(im.width(), 300u);
  EXPECT_EQ(im.height(), 150u);
  EXPECT_EQ(im.filelength(), png.size());
  auto thumb = decodeImage(im.jpegthumbnail());
  ASSERT_TRUE(thumb) << "the thumbnail is a picture";
  EXPECT_EQ(std::max(thumb->w, thumb->h), 72);
  EXPECT_EQ(thumb->w, 2 * thumb->h);

  // The media host holds what the message points to, and it opens to the very PNG.
  bool posted = false;
  for (const auto& r : world.media().requests()) posted |= r.method == "POST";
  EXPECT_TRUE(posted);
  auto plain = world.openUpload(im.directpath(), im.mediakey(), kImageKeys, im.fileencsha256());
  ASSERT_TRUE(plain.ok()) << plain.err.message();
  EXPECT_TRUE(plain.value == png);
}

// What simulated peers send through the wire and what the agent gets of it.
struct Incoming {
  std::string name;
  std::string id;
  JID from;
  std::function<void(Msg&)> content;
  std::vector<std::pair<std::string, std::string>> attrs;  // text attributes
  std::vector<std::pair<std::string, JID>> jids;           // JID attributes
  enum { Nothing, Customer, Owner } out = Nothing;
  std::string jid{}, phone{}, kind{}, text{}, mime{};
  std::string media{};    // the bytes the row's media file holds after the fetch
  std::string rowKind{};  // the row's kind after the fetch, when it differs from the record's
};

TEST_F(WireTest, IncomingMessagesThroughTheWireGiveTheAgentsRecords) {
  // The rows are the agent's: its store fills them, the bridge's fetch adds the media after.
  testing::activeProfileSettings();
  testing::FakeMessenger messenger;
  auto agent = liveAgent(messenger);
  wa->OnMessage = [&](const InMsg& m) {
    {
      std::lock_guard lk(mu);
      ins.push_back(m);
    }
    return agent->OnIncoming(m);
  };
  wa->OnHuman = [&](const HumanMsg& m) {
    {
      std::lock_guard lk(mu);
      humans.push_back(m);
    }
    return agent->OnHuman(m);
  };
  const std::string picture = testing::pngOf(testing::blocks(64, 48, 3));
  auto hosted = world.hostMedia(picture, kImageKeys);
  auto missing = world.hostMedia(picture, kImageKeys, /*host=*/false);
  const std::string notAPicture = "%PDF-1.4\n1 0 obj << >> endobj\ntrailer\n";
  auto fake = world.hostMedia(notAPicture, kImageKeys);
  auto image = [](const ::wa::fakes::HostedMedia& h, std::string mime, std::string caption) {
    return [h, mime, caption](Msg& m) {
      auto* im = m.mutable_imagemessage();
      im->set_url(h.url);
      im->set_directpath(h.directPath);
      im->set_mediakey(h.mediaKey);
      im->set_fileencsha256(h.fileEncSHA256);
      im->set_filesha256(h.fileSHA256);
      im->set_filelength(h.fileLength);
      im->set_mimetype(mime);
      if (!caption.empty()) im->set_caption(caption);
    };
  };
  auto text = [](std::string t) { return [t](Msg& m) { m.set_conversation(t); }; };

  // The engine sent this one; it comes back from the phone as the account's own message.
  auto echo = wa->SendText(kCustomer, "Kargoya verildi");
  ASSERT_TRUE(echo.ok()) << echo.err.message();
  ASSERT_TRUE(world.nextSent().ok());

  const JID custLID(kCustLID, ::wa::HiddenUserServer);
  const JID custPN(kCustPN, ::wa::DefaultUserServer);
  const JID custPN3(kCustPN, 0, 3, ::wa::DefaultUserServer);
  const JID group("120363000000000001", ::wa::GroupServer);
  const JID status("status", ::wa::BroadcastServer);
  const JID unknownLID("333333333", ::wa::HiddenUserServer);
  const int64_t nowSec = clock->nowMs() / 1000;
  const std::string ownChat = world.ownPN().String();

  std::vector<Incoming> table = {
      {"lid chat with its phone number beside it", "IN01", custLID, text("Merhaba"), {{"notify", "Ayşe"}},
       {{"sender_pn", custPN}}, Incoming::Customer, kCustomer, kCustPN, "text", "Merhaba", ""},
      {"the same lid later without it takes the stored alias", "IN02", custLID, text("Orada mısınız?"), {}, {},
       Incoming::Customer, kCustomer, kCustPN, "text", "Orada mısınız?", ""},
      {"a lid nobody can map stays a lid", "IN03", unknownLID, text("Selam"), {}, {}, Incoming::Customer,
       unknownLID.String(), "", "text", "Selam", ""},
      {"a device of a phone number is the person's chat", "IN04", custPN3, text("İkinci telefon"), {}, {},
       Incoming::Customer, kCustomer, kCustPN, "text", "İkinci telefon", ""},
      {"group", "IN05", group, text("grupta"), {}, {{"participant", custPN}}, Incoming::Nothing},
      {"status feed", "IN06", status, text("durum"), {}, {{"participant", custPN}}, Incoming::Nothing},
      {"backlog from before the connection: kept, not answered", "IN07", custPN, text("eski"),
       {{"t", std::to_string(nowSec - 121)}}, {}, Incoming::Customer, kCustomer, kCustPN, "text", "eski", ""},
      {"exactly two minutes old", "IN08", custPN, text("sınırda"), {{"t", std::to_string(nowSec - 120)}}, {},
       Incoming::Customer, kCustomer, kCustPN, "text", "sınırda", ""},
      {"reaction", "IN09", custPN,
       [](Msg& m) {
         m.mutable_reactionmessage()->set_text("👍");
         m.mutable_reactionmessage()->mutable_key()->set_id("IN01");
       },
       {}, {}, Incoming::Nothing},
      {"location", "IN10", custPN,
       [](Msg& m) {
         auto* l = m.mutable_locationmessage();
         l->set_degreeslatitude(41.0082);
         l->set_degreeslongitude(29);
         l->set_address("Kadıköy");
       },
       {}, {}, Incoming::Customer, kCustomer, kCustPN, "text", "[konum] 41.0082,29 Kadıköy", ""},
      {"document", "IN11", custPN, [](Msg& m) { m.mutable_documentmessage()->set_filename("fatura.pdf"); }, {}, {},
       Incoming::Customer, kCustomer, kCustPN, "other", "[belge] fatura.pdf", ""},
      {"picture", "IN12", custPN, image(hosted, "image/png", ""), {}, {}, Incoming::Customer, kCustomer, kCustPN,
       "image", "", "image/png", picture},
      {"picture whose download fails", "IN13", custPN, image(missing, "image/jpeg", "bu"), {}, {},
       Incoming::Customer, kCustomer, kCustPN, "image", "bu", "image/jpeg", ""},
      {"bytes that are no picture", "IN14", custPN, image(fake, "image/jpeg", "fotoğraf"), {}, {},
       Incoming::Customer, kCustomer, kCustPN, "image", "fotoğraf", "image/jpeg", "", "other"},
      {"the engine's own send coming back", echo.value, ownPhone(), text("Kargoya verildi"), {},
       {{"recipient", custPN}}, Incoming::Nothing},
      {"the owner typing on the phone", "OWN01", ownPhone(), text("Ben bakıyorum"), {}, {{"recipient", custPN}},
       Incoming::Owner, kCustomer, "", "text", "Ben bakıyorum", ""},
      {"the owner's chat with the own account", "OWN02", ownPhone(), text("not"), {},
       {{"recipient", world.ownPN()}}, Incoming::Nothing},
  };

  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    Msg m;
    c.content(m);
    ::wa::binary::Attrs a;
    for (const auto& [k, v] : c.attrs) a.set(k, v);
    for (const auto& [k, v] : c.jids) a.set(k, v);
    ASSERT_FALSE(world.deliver(c.from, c.id, m.SerializeAsString(), a));
    auto receipt = handled(c.id);
    ASSERT_TRUE(receipt) << "the client answered the message";
    EXPECT_NE(*receipt, "retry") << "the client read the message";

    std::lock_guard lk(mu);
    std::vector<InMsg> gotIn;
    std::vector<HumanMsg> gotHuman;
    for (auto& i : ins)
      if (i.WaID == c.id) gotIn.push_back(i);
    for (auto& h : humans)
      if (h.WaID == c.id) gotHuman.push_back(h);
    switch (c.out) {
      case Incoming::Nothing:
        EXPECT_TRUE(gotIn.empty() && gotHuman.empty());
        break;
      case Incoming::Owner:
        ASSERT_EQ(gotHuman.size(), 1u);
        EXPECT_TRUE(gotIn.empty());
        EXPECT_EQ(gotHuman[0].Jid, c.jid);
        EXPECT_EQ(gotHuman[0].Kind, c.kind);
        EXPECT_EQ(gotHuman[0].Text, c.text);
        break;
      case Incoming::Customer:
        ASSERT_EQ(gotIn.size(), 1u);
        EXPECT_TRUE(gotHuman.empty());
        EXPECT_EQ(gotIn[0].Jid, c.jid);
        EXPECT_EQ(gotIn[0].Phone, c.phone);
        EXPECT_EQ(gotIn[0].Kind, c.kind);
        EXPECT_EQ(gotIn[0].Text, c.text);
        EXPECT_EQ(gotIn[0].Mime, c.mime);
        EXPECT_EQ(gotIn[0].Backlog, c.id == "IN07");
        if (auto rows = qAll("SELECT * FROM messages WHERE wa_id=?", {c.id}); rows.size() == 1) {
          EXPECT_EQ(rows[0].Str("kind"), c.rowKind.empty() ? c.kind : c.rowKind);
          EXPECT_EQ(rows[0].Int("processed"), c.id == "IN07" ? 1 : 0);
          EXPECT_EQ(rows[0].Str("media_state"), c.id == "IN13" ? "indirilemedi" : c.id == "IN14" ? "saklanmadi" : "");
          std::string file = rows[0].Str("media");
          EXPECT_EQ(file.empty(), c.media.empty());
          // A picture is kept as a JPEG of itself, never as the bytes that came.
          if (!file.empty()) {
            auto kept = decodeImage(readMedia(file).value);
            auto came = decodeImage(c.media);
            ASSERT_TRUE(kept && came);
            EXPECT_EQ(sniffMime(readMedia(file).value), "image/jpeg");
            EXPECT_EQ(std::make_pair(kept->w, kept->h), std::make_pair(came->w, came->h));
          }
        } else {
          ADD_FAILURE() << "the message is stored once";
        }
        break;
    }
  }
  EXPECT_EQ(qAll("SELECT jid FROM jid_alias WHERE alias=?", {custLID.String()}).at(0).Str("jid"), kCustomer);
  std::lock_guard lk(mu);
  ASSERT_FALSE(ins.empty());
  EXPECT_EQ(ins[0].PushName, "Ayşe");
  wa->OnMessage = [](const InMsg&) { return Error(); };
  wa->OnHuman = [](const HumanMsg&) { return Error(); };
}

// The agent with the real bridge: a customer's text goes through the intake, a turn with the
// fake Gemini, and the reply comes back to the customer's device.
TEST_F(WireTest, TheAgentAnswersACustomerThroughTheWire) {
  ::kvt::fakes::FakeGemini gemini;
  auto agent = wireAgent(gemini, *wa, *clock);
  gemini.pushChat(::kvt::fakes::textReply("Merhaba Ayşe Hanım, kek 250 TL."));

  Msg m;
  m.set_conversation("Kek kaç lira?");
  ::wa::binary::Attrs a;
  a.set("notify", "Ayşe");
  ASSERT_FALSE(world.deliver(JID(kCustPN, ::wa::DefaultUserServer), "ASK01", m.SerializeAsString(), a));
  ASSERT_TRUE(handled("ASK01"));

  // Time moves only while the agent waits (its batch timer, then its sleeps); never while the
  // client has a request out.
  clock->advance(Millis(6000));
  std::optional<::wa::fakes::World::Received> reply;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!reply && std::chrono::steady_clock::now() < until) {
    if (auto got = world.nextSent(std::chrono::milliseconds(5)); got.ok()) {
      reply = got.value;
      break;
    }
    if (clock->waitForSleepers(1, std::chrono::milliseconds(20))) clock->advance(Millis(500));
  }
  ASSERT_TRUE(reply) << "the agent's reply reached the server";
  auto seen = readBy(*reply, kCustLID);
  if (!seen) seen = readBy(*reply, kCustPN);
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->conversation(), "Merhaba Ayşe Hanım, kek 250 TL.");
  ASSERT_EQ(gemini.chatRequests().size(), 1u);
  auto contents = gemini.chatRequests()[0].json()["contents"];
  ASSERT_FALSE(contents.empty());
  EXPECT_EQ(contents.back()["parts"][0]["text"], "Kek kaç lira?");
  // The turn ends after its send; any wait left in it runs out on the fake clock.
  until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (agent->isRunning(kCustomer) && std::chrono::steady_clock::now() < until)
    if (clock->waitForSleepers(1, std::chrono::milliseconds(20))) clock->advance(Millis(1000));
  EXPECT_FALSE(agent->isRunning(kCustomer));
  agent.reset();
  wa->OnMessage = [](const InMsg&) { return Error(); };
  unsetenv("KVT_GEMINI_BASE_URL");
}


// The store fails as a crash between the Signal session's save and the row would leave it: no
// receipt goes out, the bridge renews the connection, and the server's second delivery, which
// the Signal session has already passed, is read back from the decrypted-event buffer and
// stored once.
TEST_F(WireTest, AFailedStoreWithholdsTheReceiptAndTheRedeliveryIsStoredOnce) {
  testing::FakeMessenger messenger;
  auto agent = liveAgent(messenger);
  std::atomic<bool> broken{true};
  std::atomic<int> tries{0};
  wa->OnMessage = [&](const InMsg& m) -> Error {
    ++tries;
    if (broken) return Error("disk I/O error");
    return agent->OnIncoming(m);
  };
  say("CRASH1", "Kek var mı?");
  ASSERT_TRUE(pumpUntil([&] { return !qAll("SELECT 1 FROM log WHERE text LIKE '%CRASH1 kaydedilemedi, alındı%'").empty(); }));
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  EXPECT_GT(tries.load(), 1) << "the store is tried again before the receipt is given up";
  EXPECT_FALSE(world.receipted("CRASH1"));
  EXPECT_EQ(world.unanswered(), std::vector<std::string>{"CRASH1"}) << "neither receipt nor ack";
  EXPECT_EQ(rowsOf("CRASH1"), 0u);

  // The bridge renews the connection, and the server delivers the message again at the login.
  broken = false;
  ASSERT_TRUE(pumpUntil([&] { return world.logins() >= 2; }));
  ASSERT_TRUE(pumpUntil([&] { return world.receipted("CRASH1"); }));
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  EXPECT_EQ(rowsOf("CRASH1"), 1u);
  EXPECT_EQ(qAll("SELECT text FROM messages WHERE wa_id='CRASH1'")[0].Str("text"), "Kek var mı?");
  // Once more (the receipt lost on the way): answered, still one row.
  ASSERT_FALSE(world.redeliver("CRASH1"));
  ASSERT_TRUE(handled("CRASH1"));
  EXPECT_EQ(rowsOf("CRASH1"), 1u);
  wa->OnMessage = [](const InMsg&) { return Error(); };
}

// Another connection holds veri.sqlite's write lock for three tries and 8 s of the clock from
// the message's first try: the receipt waits until the row is in.
TEST_F(WireTest, ALockedDatabaseHoldsTheReceiptUntilTheRowIsStored) {
  testing::FakeMessenger messenger;
  auto agent = liveAgent(messenger);
  std::atomic<int> tries{0};
  std::atomic<int64_t> firstTry{0};
  wa->OnMessage = [&](const InMsg& m) {
    if (tries++ == 0) firstTry = clock->nowMs();
    return agent->OnIncoming(m);
  };
  // Each try waits only briefly for the lock, so the test does not wait out the real timeout.
  ASSERT_FALSE(engineDb()->exec("PRAGMA busy_timeout=20"));
  auto other = Db::open(dir.path / "veri.sqlite");
  ASSERT_TRUE(other.ok()) << other.err.message();
  ASSERT_FALSE(other.value->exec("BEGIN IMMEDIATE"));
  say("LOCK1", "Yarın açık mısınız?");
  ASSERT_TRUE(pumpUntil([&] { return tries.load() >= 3 && clock->nowMs() - firstTry.load() >= 8'000; }));
  EXPECT_FALSE(world.receipted("LOCK1"));
  EXPECT_EQ(rowsOf("LOCK1"), 0u);
  ASSERT_FALSE(other.value->exec("COMMIT"));
  ASSERT_TRUE(pumpUntil([&] { return world.receipted("LOCK1"); }));
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  EXPECT_EQ(rowsOf("LOCK1"), 1u);
  ASSERT_FALSE(engineDb()->exec("PRAGMA busy_timeout=5000"));
  wa->OnMessage = [](const InMsg&) { return Error(); };
}

// A network cut of five minutes: what customers wrote meanwhile arrives with the reconnection,
// is stored and counted unread, and is not answered.
TEST_F(WireTest, MessagesWrittenDuringAnOutageAreKeptUnreadAndNotAnswered) {
  testing::activeProfileSettings();
  testing::FakeMessenger messenger;
  auto agent = liveAgent(messenger);
  world.setReachable(false);
  world.current()->close();
  ASSERT_TRUE(emitted.waitStatus("yeniden"));
  const int64_t cut = clock->nowMs();
  say("OUT1", "Merhaba");
  clock->advance(Millis(60'000));
  say("OUT2", "Orada mısınız?");
  clock->advance(Millis(90'000));
  say("OUT3", "Sipariş vermek istiyorum");
  ASSERT_TRUE(pumpUntil([&] { return clock->nowMs() - cut >= 300'000; }, Millis(10'000)));
  world.setReachable(true);
  ASSERT_TRUE(pumpUntil([&] { return world.logins() >= 2; }, Millis(5'000)));
  for (const char* id : {"OUT1", "OUT2", "OUT3"}) {
    ASSERT_TRUE(pumpUntil([&] { return world.receipted(id); })) << id;
  }
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  for (const char* id : {"OUT1", "OUT2", "OUT3"}) {
    auto rows = qAll("SELECT processed FROM messages WHERE wa_id=?", {id});
    ASSERT_EQ(rows.size(), 1u) << id;
    EXPECT_EQ(rows[0].Int("processed"), 1) << id << " is shown, not answered";
  }
  EXPECT_EQ(qAll("SELECT unread FROM conversations WHERE jid=?", {kCustomer}).at(0).Int("unread"), 3);
  EXPECT_FALSE(agent->hasTimer(kCustomer));
  for (const auto& sent : messenger.sent()) ADD_FAILURE() << "the agent did " << sent.kind << " " << sent.text;
}

namespace {

size_t threadsNow() {
  size_t n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/task")) n += e.is_directory();
  return n;
}

}  // namespace

// Thousands of notifications with a customer's message among them: the client reads on, the
// overflow waits in one task, and the message is stored once those before it are handled.
TEST_F(WireTest, AFloodOfNotificationsCostsNoThreadPerNode) {
  testing::FakeMessenger messenger;
  auto agent = liveAgent(messenger);
  const size_t before = threadsNow();
  size_t peak = before;
  auto conn = world.current();
  const JID someone(kCustPN, ::wa::DefaultUserServer);
  auto burst = [&](int from, int n) {
    for (int i = from; i < from + n; ++i) {
      ::wa::binary::Node set{"set", {{"jid", someone}, {"id", std::to_string(i)}}, {}};
      ASSERT_FALSE(conn->send(::wa::binary::Node{"notification",
                                                  {{"id", "FLOOD" + std::to_string(i)},
                                                   {"type", "picture"},
                                                   {"from", someone},
                                                   {"t", std::to_string(clock->nowMs() / 1000)}},
                                                  ::wa::binary::Nodes{set}}));
      if (i % 256 == 0) peak = std::max(peak, threadsNow());
    }
  };
  const int half = 1500;
  burst(0, half);
  say("MIDDLE", "Kargo ne zaman gelir?");
  burst(half, half);
  ASSERT_TRUE(pumpUntil([&] { return world.receipted("MIDDLE"); }));
  peak = std::max(peak, threadsNow());
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  EXPECT_EQ(rowsOf("MIDDLE"), 1u);
  // The world's own threads and a few of the client's; never one per node.
  EXPECT_LT(peak - before, 16u) << "threads " << before << " before, " << peak << " at the peak";
  // Every notification before the message was answered before it.
  auto rec = conn->record();
  size_t acked = 0;
  bool receiptSeen = false;
  for (const auto& n : rec) {
    if (n.Tag == "receipt" && attr(n, "id") == "MIDDLE") receiptSeen = true;
    if (n.Tag == "ack" && attr(n, "class") == "notification" && !receiptSeen) ++acked;
  }
  EXPECT_TRUE(receiptSeen);
  EXPECT_GE(acked, size_t(half)) << "in arrival order";
  EXPECT_EQ(world.logins(), 1) << "the connection held";
}
}  // namespace
}  // namespace kvt::bridgetest
