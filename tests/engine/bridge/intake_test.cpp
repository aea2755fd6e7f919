// Incoming message events become the agent's customer and owner records, or nothing.
#include <optional>

#include "api/bridge.h"
#include "bridge_fixture.h"
#include "shop/media.h"
#include "shop/mime_sniff.h"
#include "util/base64.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace kvt::bridgetest {
namespace {

using E2E = WAWebProtobufsE2E::Message;
namespace ev = ::wa::events;

// Makes a picture that really decodes by reusing the bridge's own QR drawing: everything after the
// first comma of the data URL is the base64 body. The media tests need such bytes, because what is
// kept is judged by decoding it.
std::string pngBytes() {
  std::string url = qrDataURL("resim");
  return *base64::decode(url.substr(url.find(',') + 1), base64::Form::Std);
}

// The real port, with downloads and saved names scripted by the test.
class ScriptedPort final : public WAClientPort {
 public:
  explicit ScriptedPort(std::shared_ptr<WAClientPort> real) : real_(std::move(real)) {}
  Error ChatPresence(const ::wa::JID& chat, bool on) override { return real_->ChatPresence(chat, on); }
  std::string ContactName(const ::wa::JID& jid) override {
    // The tests take this same mutex when they set names or download, because the bridge may call
    // the port from a thread other than the test's. The key is the JID's full text, and a JID that
    // is not in the map gives an empty name.
    std::lock_guard lk(mu);
    auto it = names.find(jid.String());
    return it == names.end() ? "" : it->second;
  }
  // The call is counted before it can be refused, so a count of 0 proves that no download was even
  // tried. With download unset the call fails, which is also the state a new port starts in.
  Result<std::string> Download(const Context&, const ev::Message&, bool audio) override {
    std::lock_guard lk(mu);
    ++downloads;
    if (!download) return Error("download refused by the host");
    (void)audio;
    return *download;
  }
  ::wa::JID LIDForPN(const ::wa::JID& pn) override { return real_->LIDForPN(pn); }
  Error MarkRead(const std::vector<std::string>& ids, const ::wa::JID& c, const ::wa::JID& s) override {
    return real_->MarkRead(ids, c, s);
  }
  std::string NewID() override { return real_->NewID(); }
  ::wa::JID PNForLID(const ::wa::JID& lid) override { return real_->PNForLID(lid); }
  Error SendImage(const ::wa::JID& to, const std::string& d, const std::string& c, const std::string& id) override {
    return real_->SendImage(to, d, c, id);
  }
  // The echo tests need only the id the bridge recorded, not a send on the wire.
  Error SendText(const ::wa::JID&, const std::string&, const std::string&) override { return {}; }

  std::mutex mu;
  // No value means that a download fails; an empty string would be a download that succeeds with
  // no bytes.
  std::optional<std::string> download;
  std::map<std::string, std::string> names;
  int downloads = 0;

 private:
  // Shared with nothing in the test but this wrapper; the calls that are not scripted are passed
  // on to it.
  std::shared_ptr<WAClientPort> real_;
};

// A kept voice note is the bytes that came; a kept picture is a JPEG of the same picture.
void expectKeptAs(const std::string& kept, const std::string& came, const std::string& name) {
  // Whether the incoming bytes decode as a picture decides which rule applies, so the caller need
  // not say what kind of media it is. Bytes that do not decode must come back unchanged.
  auto before = decodeImage(came);
  if (!before) {
    EXPECT_EQ(kept, came) << name;
    return;
  }
  EXPECT_EQ(sniffMime(kept), "image/jpeg") << name;
  auto after = decodeImage(kept);
  ASSERT_TRUE(after) << name;
  // Width and height are compared rather than pixels, since JPEG is lossy and the pixels would
  // differ even for a good copy.
  EXPECT_EQ(after->w, before->w) << name;
  EXPECT_EQ(after->h, before->h) << name;
}

// What one run() brought to the two callbacks. A dropped event leaves both lists empty, so a test
// can tell a drop from a record sent the wrong way.
struct Out {
  std::vector<InMsg> in;
  std::vector<HumanMsg> human;
};

// Starts every test with a connected, paired device and collects what wa hands out. The usual path
// is msg() to build an event, run() to deliver it, and then the returned copy of out to check.
class IntakeTest : public BridgeTest {
 protected:
  void SetUp() override {
    // The base fixture goes first because the lines below already use wa.
    BridgeTest::SetUp();
    // Set before connectPaired() below, so that the client made there gets the scripted port. The
    // typed pointer stays in port, which is how a test reaches download, names and the counter.
    wa->setPortFactory([this](std::shared_ptr<::wa::api::Client> c) {
      port = std::make_shared<ScriptedPort>(newRealClient(std::move(c)));
      return port;
    });
    // The handlers copy the record under outMu, as they may run outside the test's thread, and
    // return an empty Error, which stands for success.
    wa->OnMessage = [this](const InMsg& m) {
      std::lock_guard lk(outMu);
      out.in.push_back(m);
      return Error();
    };
    wa->OnHuman = [this](const HumanMsg& m) {
      std::lock_guard lk(outMu);
      out.human.push_back(m);
      return Error();
    };
    server = connectPaired();
    // The zero point for message ages in msg(). It is read once the connection stands, so an age
    // of 0 means sent at the moment of connecting.
    connectedAt = clock->nowMs();
  }

  // Builds a one-to-one message, where the sender is the chat itself. The age is subtracted from
  // connectedAt, so 121'000 gives a timestamp 121 seconds before the connection. Tests change the
  // Info fields afterwards for groups, LIDs and own messages.
  ev::Message msg(const std::string& chat, std::function<void(E2E&)> fill, int64_t ageMs = 0) {
    ev::Message m;
    m.Info.Chat = J(chat);
    m.Info.Sender = m.Info.Chat;
    // Each call takes a new number, giving MSG1, MSG2 and so on, so two messages of one test do
    // not share an id and a row can be looked up by it.
    m.Info.ID = "MSG" + std::to_string(++seq);
    m.Info.PushName = "Ayşe";
    m.Info.Timestamp = ::wa::TimeFromUnixMilli(connectedAt - ageMs);
    // A null fill leaves Message unset, which is not the same as an empty body; the "no content"
    // case depends on it.
    if (fill) {
      auto body = std::make_shared<E2E>();
      fill(*body);
      m.Message = body;
    }
    return m;
  }
  static std::function<void(E2E&)> text(const std::string& t) {
    // The text is captured by value because the lambda outlives this call and is run later, inside
    // msg().
    return [t](E2E& m) { m.set_conversation(t); };
  }
  // Delivers the event and returns what reached the agent.
  Out run(const ev::Message& m) {
    {
      // The old records go before the event is dispatched, so the result holds this event's
      // records alone. The lock ends with the block: the handlers take outMu too, and holding it
      // through the wait below could block them.
      std::lock_guard lk(outMu);
      out = {};
    }
    dispatch(m);
    EXPECT_TRUE(wa->waitMessagesHandled(kCap));
    std::lock_guard lk(outMu);
    return out;
  }

  std::shared_ptr<::wa::fakes::ServerConn> server;
  std::shared_ptr<ScriptedPort> port;
  int64_t connectedAt = 0;
  int seq = 0;
  std::mutex outMu;
  Out out;
};

// Sends one event per case and checks whether it is dropped, delivered for an answer, or delivered
// as backlog. A wrongly dropped customer message and a wrongly answered group message both show up
// as a wrong record count.
TEST_F(IntakeTest, DropRulesAndTheBacklogEdge) {
  // Inside this test the enum hides the struct Out of the same name, so the result of run() is
  // taken with auto.
  enum Out { Dropped, Answerable, Backlog };
  struct Case {
    std::string name, chat;
    std::function<void(E2E&)> fill;
    int64_t ageMs;
    bool group;
    Out out;
    std::string alt = "";  // the sender's alternate address
  };
  auto reaction = [](E2E& m) { m.mutable_reactionmessage()->set_text("👍"); };
  // Calling the mutable accessor is enough to make the submessage present, even with none of its
  // fields set.
  auto protocol = [](E2E& m) { m.mutable_protocolmessage(); };
  // A sender key can travel alone or beside real content. Alone it is dropped; with a text, as in
  // skdmText, the text counts and the message is answerable.
  auto skdmOnly = [](E2E& m) { m.mutable_senderkeydistributionmessage()->set_groupid("g"); };
  auto skdmText = [](E2E& m) {
    m.mutable_senderkeydistributionmessage()->set_groupid("g");
    m.set_conversation("selam");
  };
  auto poll = [](E2E& m) { m.mutable_pollcreationmessage()->set_name("anket"); };
  // The backlog edge is inclusive on the answerable side: an age of 120'000 ms is still answered,
  // while 121'000 ms is marked as backlog.
  const Case cases[] = {
      {"group by server", "120363000000@g.us", text("x"), 0, false, Dropped},
      {"group by flag", kCustomer, text("x"), 0, true, Dropped},
      {"broadcast list", "1234567@broadcast", text("x"), 0, false, Dropped},
      {"status feed", "status@broadcast", text("x"), 0, false, Dropped},
      {"channel", "120363111@newsletter", text("x"), 0, false, Dropped},
      // Kept and shown, only not answered: an outage never loses what customers wrote.
      {"121 s backlog", kCustomer, text("x"), 121'000, false, Backlog},
      {"a day of backlog", kCustomer, text("x"), 86'400'000, false, Backlog},
      {"120 s backlog", kCustomer, text("x"), 120'000, false, Answerable},
      {"119 s backlog", kCustomer, text("x"), 119'000, false, Answerable},
      {"no content", kCustomer, nullptr, 0, false, Dropped},
      {"reaction", kCustomer, reaction, 0, false, Dropped},
      {"protocol message", kCustomer, protocol, 0, false, Dropped},
      {"bare sender key", kCustomer, skdmOnly, 0, false, Dropped},
      {"sender key with text", kCustomer, skdmText, 0, false, Answerable},
      {"poll without text", kCustomer, poll, 0, false, Dropped},
      {"own account's chat", "905550000000@s.whatsapp.net", text("not"), 0, false, Dropped},
      {"own account's LID chat", "111111111@lid", text("not"), 0, false, Dropped},
      // The rules hold for the chat a LID becomes, not only for the one it came as.
      {"lid whose alternate is the status feed", "777777777@lid", text("x"), 0, false, Dropped,
       "status@s.whatsapp.net"},
      {"lid whose alternate is the own account", "777777778@lid", text("x"), 0, false, Dropped,
       "905550000000@s.whatsapp.net"},
      // Nobody's address: nothing the shop could answer.
      {"a server alone", "s.whatsapp.net", text("x"), 0, false, Dropped},
      {"a server of no users", "2222@example.org", text("x"), 0, false, Dropped},
      {"lid whose alternate names no user", "777777779@lid", text("x"), 0, false, Dropped, "s.whatsapp.net"},
  };
  for (const auto& c : cases) {
    auto m = msg(c.chat, c.fill, c.ageMs);
    // The flag is set apart from the address, so a group is recognised by either sign alone:
    // "group by flag" has an ordinary customer address, and "group by server" has the flag off.
    m.Info.IsGroup = c.group;
    if (!c.alt.empty()) m.Info.SenderAlt = J(c.alt);
    auto got = run(m);
    // Backlog expects one record just as Answerable does; the two differ only in the Backlog flag
    // checked next.
    EXPECT_EQ(got.in.size(), c.out == Dropped ? 0u : 1u) << c.name;
    if (!got.in.empty()) {
      EXPECT_EQ(got.in[0].Backlog, c.out == Backlog) << c.name;
    }
    // None of these events is marked as sent by the own account, so the owner's callback must stay
    // silent, even for the own account's chats.
    EXPECT_TRUE(got.human.empty()) << c.name;
  }
  auto odd = msg(kCustomer, text("x"));
  // The JID is put together from its parts so that the @ stays inside the user part.
  odd.Info.Chat = ::wa::JID("90555@1", ::wa::DefaultUserServer);
  odd.Info.Sender = odd.Info.Chat;
  EXPECT_TRUE(run(odd).in.empty()) << "a user part with an @ names nobody";
  // An alternate that is no person's number is never remembered as one.
  EXPECT_TRUE(qAll("SELECT * FROM jid_alias WHERE alias='777777777@lid'").empty());
  EXPECT_TRUE(qAll("SELECT * FROM jid_alias WHERE alias='777777779@lid'").empty());
}

// Checks how each kind of content is put into words for the agent. Kinds with no text of their own
// get a Turkish label in brackets, followed by the caption, file name or address if there is one.
TEST_F(IntakeTest, ContentKindsAndTexts) {
  struct Case {
    std::string name;
    std::function<void(E2E&)> fill;
    std::string kind, text;
  };
  // The expected texts also fix the number format: 29.0 is written as 29, and the space after the
  // coordinates stays when there is no address. A document's file name is shown as it came, path
  // and all.
  const Case cases[] = {
      {"text", text("merhaba"), "text", "merhaba"},
      {"extended text", [](E2E& m) { m.mutable_extendedtextmessage()->set_text("link: x"); }, "text", "link: x"},
      {"sticker", [](E2E& m) { m.mutable_stickermessage(); }, "other", "[çıkartma]"},
      {"video", [](E2E& m) { m.mutable_videomessage()->set_caption("bak"); }, "other", "[video] bak"},
      {"document", [](E2E& m) { m.mutable_documentmessage()->set_filename("../../etc/passwd"); }, "other",
       "[belge] ../../etc/passwd"},
      {"location", [](E2E& m) {
         auto* l = m.mutable_locationmessage();
         l->set_degreeslatitude(41.0082);
         l->set_degreeslongitude(29.0);
         l->set_address("Kadıköy");
       }, "text", "[konum] 41.0082,29 Kadıköy"},
      {"location without address", [](E2E& m) {
         // Both values leave plain notation: 0.00001 becomes 1e-05 and -1234567.5 becomes
         // -1.2345675e+06. The second is no real longitude, so the test also shows that the range
         // is not checked here.
         m.mutable_locationmessage()->set_degreeslatitude(0.00001);
         m.mutable_locationmessage()->set_degreeslongitude(-1234567.5);
       }, "text", "[konum] 1e-05,-1.2345675e+06 "},
      {"location without coordinates", [](E2E& m) { m.mutable_locationmessage(); }, "text", "[konum] 0,0 "},
      {"contact card", [](E2E& m) { m.mutable_contactmessage()->set_displayname("Ali"); }, "text",
       "[kişi kartı] Ali"},
  };
  for (const auto& c : cases) {
    auto got = run(msg(kCustomer, c.fill));
    // Stops the test here when no record came, as the next line would index an empty vector.
    ASSERT_EQ(got.in.size(), 1u) << c.name;
    const auto& m = got.in[0];
    EXPECT_EQ(m.Kind, c.kind) << c.name;
    EXPECT_EQ(m.Text, c.text) << c.name;
    EXPECT_EQ(m.Jid, kCustomer) << c.name;
    EXPECT_EQ(m.Phone, "905551112233") << c.name;
    EXPECT_EQ(m.PushName, "Ayşe") << c.name;
    EXPECT_TRUE(m.Media.empty()) << c.name;
    // The record's time is the message's own, in milliseconds; with an age of 0 that is exactly
    // connectedAt.
    EXPECT_EQ(m.Ts, connectedAt) << c.name;
  }
  // Stickers, videos and documents carry media too, but only their label is passed on and no
  // download is tried for them.
  EXPECT_EQ(port->downloads, 0);
}

// The row is stored first, with its media still to come; the bridge fetches it after, judges
// it by its bytes and fills the row.
TEST_F(IntakeTest, MediaIsFetchedAfterTheRowAndJudgedByItsBytes) {
  std::filesystem::create_directories(dir.path / "medya");
  setMediaDir(dir.path / "medya");
  testing::FakeMessenger messenger;
  // A real agent is needed here, because it writes the messages row that the bridge then fills
  // with the fetched file.
  auto agent = agentOn(*wa, messenger, *clock);
  std::vector<std::string> ready;
  // Takes the place of the fixture's handler so that the record is both collected and stored by
  // the agent. The lock covers just the collecting and is released before the agent does its work.
  wa->OnMessage = [&](const InMsg& m) {
    {
      std::lock_guard lk(outMu);
      out.in.push_back(m);
    }
    return agent->OnIncoming(m);
  };
  wa->OnMediaReady = [&](const std::string& jid) { ready.push_back(jid); };

  const std::string png = pngBytes();
  // The length 8 is passed because the literal holds zero bytes; without it the string would end
  // after "OggS". With the 40 filler bytes the note is 48 bytes long and does not decode as a
  // picture.
  const std::string ogg = std::string("OggS\0\2\0\0", 8) + std::string(40, '\x01');
  // Sets a conversation text next to the picture, so a record that took its text from there
  // instead of the caption would fail. An empty caption is left unset, and the record's text is
  // then empty.
  auto image = [](const std::string& caption, const std::string& mime) {
    return [caption, mime](E2E& m) {
      m.mutable_imagemessage()->set_mimetype(mime);
      if (!caption.empty()) m.mutable_imagemessage()->set_caption(caption);
      m.set_conversation("base text is not used");
    };
  };
  struct Case {
    std::string name;
    std::function<void(E2E&)> fill;
    std::optional<std::string> bytes;  // none: the download fails
    std::string kind, text, mime;      // the record's kind and declared type; the row's kind
    // Differs from kind when the bytes contradict the message: the record goes out before the
    // download and says what was declared, while the row is corrected once the bytes are known.
    std::string rowKind;
    bool media;
    // Empty when the file was kept, "indirilemedi" when the download failed and "saklanmadi" when
    // the bytes came but were refused.
    std::string state = "";  // the row's media_state
  };
  // Traced for the PDF case: the record says "image" with caption "x"; the bytes then turn out to
  // be a document, so the row becomes "other", keeps the caption, has no file and is marked
  // "saklanmadi". A failed download teaches nothing about the bytes, so its row stays "image".
  const Case cases[] = {
      {"picture", image("", "image/jpeg"), png, "image", "", "image/jpeg", "image", true},
      {"picture with caption", image("bu var mı?", "image/png"), png, "image", "bu var mı?", "image/png", "image",
       true},
      {"failed download", image("", "image/jpeg"), std::nullopt, "image", "", "image/jpeg", "image", false,
       "indirilemedi"},
      // Bytes that are not what the message says came, but nothing of them is kept.
      {"declared picture, bytes a document", image("x", "image/jpeg"), std::string("%PDF-1.4 ...."), "image", "x",
       "image/jpeg", "other", false, "saklanmadi"},
      {"picture header, bytes undecodable", image("", "image/png"), std::string("\x89PNG\r\n\x1A\nbroken", 14),
       "image", "", "image/png", "other", false, "saklanmadi"},
      {"voice note", [](E2E& m) {
         m.mutable_audiomessage()->set_mimetype("audio/ogg; codecs=opus");
         m.set_conversation("ignored");
       }, ogg, "audio", "", "audio/ogg; codecs=opus", "audio", true},
      {"voice note that is a picture", [](E2E& m) { m.mutable_audiomessage()->set_mimetype("audio/ogg"); }, png,
       "audio", "", "audio/ogg", "other", false, "saklanmadi"},
  };
  for (const auto& c : cases) {
    {
      // The bytes must be in place before run(), as the fetch happens within it. The lock is
      // dropped first because Download() takes the same mutex.
      std::lock_guard lk(port->mu);
      port->download = c.bytes;
    }
    auto m = msg(kCustomer, c.fill);
    auto got = run(m);
    ASSERT_EQ(got.in.size(), 1u) << c.name;
    EXPECT_EQ(got.in[0].Kind, c.kind) << c.name;
    EXPECT_EQ(got.in[0].Text, c.text) << c.name;
    EXPECT_EQ(got.in[0].Mime, c.mime) << c.name;
    // The record reaches the agent before the bytes do, so it has no file yet, just a MediaRef
    // saying that one is to come.
    EXPECT_TRUE(got.in[0].Media.empty()) << c.name;
    EXPECT_FALSE(got.in[0].MediaRef.empty()) << c.name;
    auto rows = qAll("SELECT * FROM messages WHERE wa_id=?", {m.Info.ID});
    ASSERT_EQ(rows.size(), 1u) << c.name;
    // waitMessagesHandled() inside run() covers the fetch as well, so the row is read in its final
    // state.
    EXPECT_EQ(rows[0].Str("kind"), c.rowKind) << c.name;
    EXPECT_EQ(rows[0].Str("text"), c.text) << c.name;
    std::string file = rows[0].Str("media");
    EXPECT_EQ(!file.empty(), c.media) << c.name;
    EXPECT_EQ(rows[0].Str("media_state"), c.state) << c.name;
    // A case with media true has bytes set, so the dereference is valid. The PNG must have become
    // a JPEG, and the voice note must be unchanged.
    if (c.media) expectKeptAs(readMedia(file).value, *c.bytes, c.name);
  }
  EXPECT_TRUE(qAll("SELECT * FROM media_pending").empty()) << "every fetch settled its row";
  // Failed and refused fetches count too: a turn waiting for a picture that will not come must
  // also go on.
  EXPECT_EQ(ready.size(), std::size(cases)) << "each settled fetch lets the chat's turn run";
  // One case fails to download. The three refused ones did download, so they do not add this line.
  EXPECT_EQ(qAll("SELECT * FROM log WHERE text LIKE 'medya indirilemedi: %'").size(), 1u);
}

// A fetch the last run left undone (stopped, killed) is taken up at the next connection.
TEST_F(IntakeTest, APendingFetchIsResumedAtTheNextConnection) {
  std::filesystem::create_directories(dir.path / "medya");
  setMediaDir(dir.path / "medya");
  std::vector<std::string> ready;
  wa->OnMediaReady = [&](const std::string& jid) { ready.push_back(jid); };
  const std::string png = pngBytes();
  {
    std::lock_guard lk(port->mu);
    port->download = png;
  }
  // This message is not dispatched. It lends its id and its encoded content to the two rows below,
  // which rebuild by hand what an interrupted run leaves behind.
  auto left = msg(kCustomer, [](E2E& m) { m.mutable_imagemessage()->set_mimetype("image/jpeg"); });
  auto id = mustRun("INSERT INTO messages(jid,wa_id,direction,author,kind,text,media,processed,ts) "
                    "VALUES(?,?,'in','musteri','image','','',0,?)",
                    {kCustomer, left.Info.ID, connectedAt})
                .lastInsertRowid;
  // The whole message is stored in content, so the fetch can be repeated from the table alone,
  // without the event coming again.
  mustRun("INSERT INTO media_pending(msg_id,jid,kind,content) VALUES(?,?,?,?)",
          {id, kCustomer, "image", ::wa::api::encodeContent(left)});
  dispatch(ev::Connected{});
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  auto rows = qAll("SELECT media FROM messages WHERE id=?", {id});
  ASSERT_EQ(rows.size(), 1u);
  ASSERT_FALSE(rows[0].Str("media").empty());
  expectKeptAs(readMedia(rows[0].Str("media")).value, png, "resumed");
  EXPECT_TRUE(qAll("SELECT * FROM media_pending").empty());
  // The chat is announced once, as after a first fetch, so its turn can run now that the picture
  // is there.
  EXPECT_EQ(ready, std::vector<std::string>{kCustomer});
}

// Walks through the sources for a LID's number in their order: the message's alternate address,
// the stored alias, the device store's map, and at last the LID itself. The steps build on each
// other, as the second uses the alias that the first one saved.
TEST_F(IntakeTest, LIDChatsBecomePhoneNumbers) {
  // The alternate address gives the number, and the alias is remembered.
  auto first = msg("222222222:7@lid", text("ilk"));
  // Both addresses carry the device part :7. It must be gone from the chat and from the alias, or
  // a message from another device would look like another customer.
  first.Info.SenderAlt = J("905553334455:7@s.whatsapp.net");
  auto got = run(first);
  ASSERT_EQ(got.in.size(), 1u);
  EXPECT_EQ(got.in[0].Jid, "905553334455@s.whatsapp.net");
  EXPECT_EQ(got.in[0].Phone, "905553334455");
  auto alias = qAll("SELECT jid FROM jid_alias WHERE alias='222222222@lid'");
  ASSERT_EQ(alias.size(), 1u);
  EXPECT_EQ(alias[0].Str("jid"), "905553334455@s.whatsapp.net");

  // Without an alternate address the stored alias answers.
  got = run(msg("222222222@lid", text("ikinci")));
  ASSERT_EQ(got.in.size(), 1u);
  EXPECT_EQ(got.in[0].Jid, "905553334455@s.whatsapp.net");

  // The device store's LID map is the last source.
  auto lids = wa->currentClient()->core().store()->LIDs();
  // An empty Error means that the mapping was stored. This LID has neither an alternate address
  // nor an alias, so the map is the one source left.
  ASSERT_FALSE(lids->PutLIDMapping(::wa::store::Ctx(), J("333333333@lid"), J("905556667788@s.whatsapp.net")));
  got = run(msg("333333333@lid", text("üçüncü")));
  ASSERT_EQ(got.in.size(), 1u);
  EXPECT_EQ(got.in[0].Jid, "905556667788@s.whatsapp.net");

  // Nothing maps it: the LID stays, without a phone.
  got = run(msg("444444444@lid", text("kimim")));
  ASSERT_EQ(got.in.size(), 1u);
  EXPECT_EQ(got.in[0].Jid, "444444444@lid");
  EXPECT_EQ(got.in[0].Phone, "");

  // A device part is never part of the chat's identity.
  got = run(msg("905551112233:5@s.whatsapp.net", text("cihaz")));
  ASSERT_EQ(got.in.size(), 1u);
  EXPECT_EQ(got.in[0].Jid, kCustomer);
}

TEST_F(IntakeTest, SavedNamesComeFromTheContacts) {
  {
    std::lock_guard lk(port->mu);
    // Keyed by the LID, because nothing maps this one to a number and the chat keeps it as its
    // address.
    port->names["444444444@lid"] = "Rehberdeki Ali";
  }
  auto got = run(msg("444444444@lid", text("selam")));
  ASSERT_EQ(got.in.size(), 1u);
  EXPECT_EQ(got.in[0].SavedName, "Rehberdeki Ali");
  got = run(msg(kCustomer, text("selam")));
  ASSERT_EQ(got.in.size(), 1u);
  // An unknown contact has no saved name, and the push name "Ayşe" that the message carries is not
  // put in its place.
  EXPECT_EQ(got.in[0].SavedName, "");
}

TEST_F(IntakeTest, AnOutsideNameReachesTheOwnersNoticeCleaned) {
  testing::FakeMessenger messenger;
  messenger.me = "905550000000@s.whatsapp.net";
  auto agent = agentOn(*wa, messenger, *clock);
  // A push name of 100,000 characters, each word turned right to left and hidden behind
  // zero-width and control characters, with a contact card of the same kind.
  std::string spoof;
  while (spoof.size() < 100000) spoof += "\u202EAli\u200B\u2066\n\x07 ";
  std::string clean;
  // Twenty-five times "Ali" with 24 single spaces makes 99 characters: the invisible and control
  // characters are gone, runs of separators are one space, and the rest of the long name is cut.
  for (int i = 0; i < 25; ++i) clean += (i ? " Ali" : "Ali");
  auto m = msg(kCustomer, text("bir insanla konuşmak istiyorum"));
  m.Info.PushName = spoof;
  auto card = msg(kCustomer, [&](E2E& e) { e.mutable_contactmessage()->set_displayname(spoof); });
  card.Info.PushName = spoof;
  // Both events go out before the one wait. They share a chat, so they must end up in a single
  // conversation, while their ids differ and both are stored.
  dispatch(m);
  dispatch(card);
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));

  auto rows = qAll("SELECT name FROM conversations");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("name"), clean);
  auto cardRows = qAll("SELECT text FROM messages WHERE text LIKE '[kişi kartı]%'");
  ASSERT_EQ(cardRows.size(), 1u);
  EXPECT_EQ(cardRows[0].Str("text"), "[kişi kartı] " + clean);

  agent->handover(qAll("SELECT jid FROM conversations")[0].Str("jid"), "müşteri istedi");
  std::string notice;
  // The messenger also records other messages, so the notice is picked by its receiver, the own
  // account, and by a word from its text.
  for (const auto& sent : messenger.sent())
    if (sent.jid == messenger.me && sent.text.find("devredildi") != std::string::npos) notice = sent.text;
  ASSERT_FALSE(notice.empty());
  EXPECT_NE(notice.find("Kişi: " + clean + " +"), std::string::npos) << notice.substr(0, 300);
  // The name alone was about 100,000 bytes, so this bound holds only if the cleaned, shortened
  // name is what went into the notice.
  EXPECT_LT(notice.size(), 300u);
  EXPECT_EQ(notice.find("\u202E"), std::string::npos);
}

TEST_F(IntakeTest, TheOwnersMessagesAndTheEnginesEchoes) {
  // Typed on the phone to a customer: a HumanMsg with the customer's chat, nothing downloaded.
  auto typed = msg("555555555@lid", text("ben ilgileniyorum"));
  typed.Info.IsFromMe = true;
  typed.Info.Sender = J("905550000000@s.whatsapp.net");
  // In an own message the chat is the receiver, so the number behind its LID comes from
  // RecipientAlt; the sender's side is the own account.
  typed.Info.RecipientAlt = J("905557778899@s.whatsapp.net");
  auto got = run(typed);
  EXPECT_TRUE(got.in.empty());
  ASSERT_EQ(got.human.size(), 1u);
  EXPECT_EQ(got.human[0].Jid, "905557778899@s.whatsapp.net");
  EXPECT_EQ(got.human[0].Kind, "text");
  EXPECT_EQ(got.human[0].Text, "ben ilgileniyorum");
  EXPECT_EQ(got.human[0].WaID, typed.Info.ID);

  {
    std::lock_guard lk(port->mu);
    // A download would succeed here, so the count of 0 below shows that the bridge did not ask for
    // one.
    port->download = pngBytes();
  }
  auto picture = msg(kCustomer, [](E2E& m) { m.mutable_imagemessage()->set_caption("bu model"); });
  picture.Info.IsFromMe = true;
  got = run(picture);
  ASSERT_EQ(got.human.size(), 1u);
  EXPECT_EQ(got.human[0].Kind, "image");
  EXPECT_EQ(got.human[0].Text, "bu model");
  EXPECT_EQ(port->downloads, 0);

  // The engine's own send, seen again as an own message, is nobody's: remembered in memory...
  dispatch(ev::Connected{});  // the status stays "bagli"
  // The scripted port reports success without sending, yet the bridge still makes an id and
  // records it. That id is what the echo below is given.
  auto sent = wa->SendText(kCustomer, "otomatik cevap");
  ASSERT_FALSE(sent.value.empty());
  auto echo = msg(kCustomer, text("otomatik cevap"));
  echo.Info.IsFromMe = true;
  echo.Info.ID = sent.value;
  got = run(echo);
  EXPECT_TRUE(got.human.empty());
  EXPECT_TRUE(got.in.empty());
  // ... or only in the table, from an earlier run.
  mustRun("INSERT INTO sent_ids(wa_id, ts) VALUES('OLDRUN1', 1)");
  // This id was not sent by the running bridge, so the sent_ids row is the one thing that can
  // reveal it as an echo.
  echo.Info.ID = "OLDRUN1";
  got = run(echo);
  EXPECT_TRUE(got.human.empty());
}

// A message that cannot be decrypted leaves a row the owner sees and the agent never answers;
// the copy the sender sends again after the retry receipt takes its place.
TEST_F(IntakeTest, AnUndecryptableMessageIsKeptUntilItsCopyIsRead) {
  testing::activeProfileSettings();
  testing::FakeMessenger messenger;
  auto agent = agentOn(*wa, messenger, *clock);
  // Builds the event that stands in for a message whose content could not be read: it has the
  // sender, id and time but no body.
  auto undecryptable = [&](const std::string& chat, const std::string& id) {
    ev::UndecryptableMessage u;
    u.Info.Chat = J(chat);
    u.Info.Sender = u.Info.Chat;
    u.Info.ID = id;
    u.Info.PushName = "Ayşe";
    u.Info.Timestamp = ::wa::TimeFromUnixMilli(connectedAt);
    // A group is not a person, so its event names the customer as the sender and sets the group
    // flag.
    if (u.Info.Chat.Server == ::wa::GroupServer) {
      u.Info.IsGroup = true;
      u.Info.Sender = J(kCustomer);
    }
    return u;
  };
  dispatch(undecryptable(kCustomer, "BAD1"));
  dispatch(undecryptable(kCustomer, "BAD1"));  // the sender's retry that failed again
  dispatch(undecryptable("120363000000000001@g.us", "BAD2"));
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  auto rows = qAll("SELECT * FROM messages ORDER BY id");
  ASSERT_EQ(rows.size(), 1u) << "one row per message, none for a group";
  EXPECT_EQ(rows[0].Str("jid"), kCustomer);
  EXPECT_EQ(rows[0].Str("wa_id"), "BAD1");
  EXPECT_EQ(rows[0].Str("kind"), "okunamadi");
  EXPECT_EQ(rows[0].Str("direction"), "in");
  // Marked as processed from the start, which keeps the agent from answering a message nobody
  // could read.
  EXPECT_EQ(rows[0].Int("processed"), 1);
  EXPECT_EQ(qAll("SELECT * FROM conversations WHERE jid=?", {kCustomer}).size(), 1u);

  auto copy = msg(kCustomer, text("fiyatı ne?"));
  // The copy carries the id of the unreadable message; that is how it finds the row to replace
  // instead of adding a second one.
  copy.Info.ID = "BAD1";
  dispatch(copy);
  ASSERT_TRUE(wa->waitMessagesHandled(kCap));
  rows = qAll("SELECT * FROM messages WHERE wa_id='BAD1'");
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Str("kind"), "text");
  EXPECT_EQ(rows[0].Str("text"), "fiyatı ne?");
  EXPECT_EQ(rows[0].Int("processed"), 0) << "the read copy is answered";
  // The placeholder and its readable copy are one message to the owner, so they count as one
  // unread.
  EXPECT_EQ(qAll("SELECT unread FROM conversations WHERE jid=?", {kCustomer})[0].Int("unread"), 1);
}

}  // namespace
}  // namespace kvt::bridgetest
