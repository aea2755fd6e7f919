// History sync: blobs inline and through the media hook are inflated (with a cap), dispatched,
// stored and deleted; the history task starts with the first notification and ends after a
// quiet minute.
#include <gtest/gtest.h>
#include <zlib.h>

#include <thread>

#include "proto/codec.h"
#include "receive/history.h"
#include "secrets_fixture.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace wa::receive::test {
namespace {

namespace hs = WAWebProtobufsHistorySync;
namespace waE2E = WAWebProtobufsE2E;

std::string deflate(const std::string& raw) {
  uLongf n = compressBound(uLong(raw.size()));
  std::string out(n, '\0');
  EXPECT_EQ(compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(raw.data()),
                      uLong(raw.size()), 6),
            Z_OK);
  out.resize(n);
  return out;
}

std::string blobBytes(const hs::HistorySync& b) { return deflate(waproto::Encode(b).value); }

// Serves history blobs by direct path and records downloads and deletes.
class HistoryMedia final : public client::MediaHooks {
 public:
  kvt::Result<std::string> download(const kvt::Context&, client::Client&,
                                    const waE2E::HistorySyncNotification& n) override {
    std::lock_guard lk(mu);
    downloads.push_back(n.directpath());
    auto it = blobs.find(n.directpath());
    if (it == blobs.end()) return kvt::Error("status 404");
    return it->second;
  }
  kvt::Error deleteMedia(const kvt::Context&, client::Client&, const std::string& mediaType,
                         const std::string& directPath, const std::string& encFileHash,
                         const std::string& encHandle) override {
    kvt::Error err;
    {
      std::lock_guard lk(mu);
      deletes.push_back(mediaType + "|" + directPath + "|" + encFileHash + "|" + encHandle);
      err = failDelete;
    }
    cv.notify_all();
    return err;
  }
  kvt::Result<Sealed> encryptMediaRetryReceipt(const std::string& msgID, const std::string&) override {
    return Sealed{"sealed:" + msgID, std::string(12, 'i')};
  }
  bool waitDeletes(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, kCap, [&] { return deletes.size() >= n; });
  }
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::string> blobs;
  std::vector<std::string> downloads, deletes;
  kvt::Error failDelete;
};

class HistoryTest : public SecretsTest {
 protected:
  void SetUp() override {
    SecretsTest::SetUp();
    cli->hooks().media = media;
  }
  static std::shared_ptr<waE2E::HistorySyncNotification> remote(const std::string& path) {
    auto n = std::make_shared<waE2E::HistorySyncNotification>();
    n->set_directpath(path);
    n->set_fileencsha256("ENCHASH");
    n->set_enchandle("HANDLE");
    return n;
  }
  static std::shared_ptr<waE2E::HistorySyncNotification> inline_(const std::string& bytes) {
    auto n = std::make_shared<waE2E::HistorySyncNotification>();
    n->set_initialhistbootstrapinlinepayload(bytes);
    return n;
  }
  static void addMessage(hs::Conversation* c, const std::string& id, bool fromMe, const std::string& keyParticipant,
                         const std::string& participant, const std::string& secret) {
    auto* m = c->add_messages()->mutable_message();
    m->mutable_key()->set_id(id);
    m->mutable_key()->set_fromme(fromMe);
    if (!keyParticipant.empty()) m->mutable_key()->set_participant(keyParticipant);
    if (!participant.empty()) m->set_participant(participant);
    m->set_messagesecret(secret);
  }
  // A blob with one of everything the client keeps.
  static hs::HistorySync fullBlob() {
    hs::HistorySync b;
    b.set_synctype(hs::HistorySync_HistorySyncType_INITIAL_BOOTSTRAP);
    b.set_chunkorder(1);
    b.set_nctsalt("SALT");
    b.set_companionmetanonce("NONCE");
    b.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1700000000);
    auto* pnChat = b.add_conversations();  // its LID is known
    pnChat->set_id("2222@s.whatsapp.net");
    pnChat->set_tctoken("TOK-A");
    pnChat->set_tctokentimestamp(1700000100);
    pnChat->set_tctokensendertimestamp(1700000200);
    addMessage(pnChat, "A1", false, "", "", "SEC-A1");
    addMessage(pnChat, "A2", true, "", "", "SEC-A2");
    addMessage(pnChat, "", false, "", "", "SEC-NOID");
    auto* other = b.add_conversations();  // no LID known
    other->set_id("3333@s.whatsapp.net");
    other->set_tctoken("TOK-B");
    auto* grp = b.add_conversations();
    grp->set_id("12036300@g.us");
    grp->set_tctoken("TOK-G");
    addMessage(grp, "G1", false, "4444@lid", "", "SEC-G1");
    addMessage(grp, "G2", false, "", "5555@s.whatsapp.net", "SEC-G2");
    addMessage(grp, "G3", false, "", "", "SEC-G3");  // nobody to bind it to
    b.add_conversations()->set_id("not a jid:x:y@s.whatsapp.net");
    auto addPair = [&](const std::string& pn, const std::string& lid) {
      auto* p = b.add_phonenumbertolidmappings();
      p->set_pnjid(pn);
      p->set_lidjid(lid);
    };
    addPair("6666@c.us", "6060@lid");
    addPair("7777@s.whatsapp.net", "7:7:7@lid");
    addPair("8888@s.whatsapp.net", "8080@lid");
    return b;
  }
  std::optional<std::string> secretOf(const std::string& chat, const std::string& sender, const std::string& id) {
    std::lock_guard lk(stores->mu);
    auto it = stores->secrets.find({J(chat), J(sender), id});
    if (it == stores->secrets.end()) return std::nullopt;
    return it->second;
  }
  std::shared_ptr<HistoryMedia> media = std::make_shared<HistoryMedia>();
};

TEST_F(HistoryTest, InlineBlobIsDecodedAndStored) {
  ASSERT_FALSE(lids->PutLIDMapping({}, J("2020@lid"), J("2222@s.whatsapp.net")));
  auto r = DownloadHistorySync({}, *cli, inline_(blobBytes(fullBlob())), true);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(r.value->conversations_size(), 4);
  EXPECT_TRUE(media->downloads.empty());

  // Secrets: a one-to-one chat binds the chat, the own messages the own phone number, a group
  // the participant of the key or else of the message; one without a sender or id is skipped.
  EXPECT_EQ(secretOf("2222@s.whatsapp.net", "2222@s.whatsapp.net", "A1"), "SEC-A1");
  EXPECT_EQ(secretOf("2222@s.whatsapp.net", "1111@s.whatsapp.net", "A2"), "SEC-A2");
  EXPECT_EQ(secretOf("12036300@g.us", "4444@lid", "G1"), "SEC-G1");
  EXPECT_EQ(secretOf("12036300@g.us", "5555@s.whatsapp.net", "G2"), "SEC-G2");
  EXPECT_EQ(stores->secrets.size(), 4u);
  EXPECT_EQ(stores->putManyCalls, 1);

  // Tokens: under the known LID, else the phone number; none for a group.
  ASSERT_EQ(stores->tokens.size(), 2u);
  const auto& a = stores->tokens.at(J("2020@lid"));
  EXPECT_EQ(a.Token, "TOK-A");
  EXPECT_EQ(a.Timestamp.time_since_epoch(), std::chrono::seconds(1700000100));
  EXPECT_EQ(a.SenderTimestamp.time_since_epoch(), std::chrono::seconds(1700000200));
  EXPECT_EQ(stores->tokens.at(J("3333@s.whatsapp.net")).Timestamp.time_since_epoch().count(), 0);

  // Pairs: the legacy server is moved to the phone-number server, the bad LID is skipped.
  EXPECT_EQ(lids->GetLIDForPN({}, J("6666@s.whatsapp.net")).value, J("6060@lid"));
  EXPECT_EQ(lids->GetLIDForPN({}, J("8888@s.whatsapp.net")).value, J("8080@lid"));
  EXPECT_TRUE(lids->GetLIDForPN({}, J("7777@s.whatsapp.net")).value.IsEmpty());
  EXPECT_TRUE(log->contains("Failed to parse LID from history sync"));

  EXPECT_EQ(stores->salt, "SALT");
  EXPECT_EQ(device->CompanionMetaNonce(), "NONCE");
  EXPECT_EQ(device->LIDMigrationTimestamp(), 1700000000);
  EXPECT_EQ(container->puts, 2);  // nonce and migration time

  // The same nonce again saves nothing; a migration time is set only once.
  hs::HistorySync again;
  again.set_synctype(hs::HistorySync_HistorySyncType_RECENT);
  again.set_companionmetanonce("NONCE");
  again.mutable_globalsettings()->set_chatdblidmigrationtimestamp(1800000000);
  ASSERT_FALSE(DownloadHistorySync({}, *cli, inline_(blobBytes(again)), true).err);
  EXPECT_EQ(container->puts, 2);
  EXPECT_EQ(device->LIDMigrationTimestamp(), 1700000000);
}

TEST_F(HistoryTest, TokenTimesBeyondTheClockAreClamped) {
  ASSERT_FALSE(lids->PutLIDMapping({}, J("2020@lid"), J("2222@s.whatsapp.net")));
  hs::HistorySync b;
  b.set_synctype(hs::HistorySync_HistorySyncType_RECENT);
  auto* chat = b.add_conversations();
  chat->set_id("2222@s.whatsapp.net");
  chat->set_tctoken("TOK");
  chat->set_tctokentimestamp(UINT64_MAX);
  chat->set_tctokensendertimestamp(uint64_t(INT64_MAX) + 1);
  ASSERT_FALSE(DownloadHistorySync({}, *cli, inline_(blobBytes(b)), true).err);
  const auto& t = stores->tokens.at(J("2020@lid"));
  EXPECT_EQ(t.Timestamp, Time(std::chrono::seconds(INT64_MAX / 1'000'000)));
  EXPECT_EQ(t.SenderTimestamp, t.Timestamp);
}

TEST_F(HistoryTest, GlobalSettingsAndNonceRules) {
  struct Case {
    int64_t stored, incoming, want;
  } cases[] = {{0, 0, 0}, {0, -5, 0}, {0, 42, 42}, {7, 42, 7}};
  for (const auto& c : cases) {
    device->SetLIDMigrationTimestamp(c.stored);
    hs::GlobalSettings gs;
    gs.set_chatdblidmigrationtimestamp(c.incoming);
    storeGlobalSettings({}, *cli, gs);
    EXPECT_EQ(device->LIDMigrationTimestamp(), c.want) << c.stored << " " << c.incoming;
  }
  container->fail = kvt::Error("disk full");
  storeCompanionMetaNonce({}, *cli, "N2");
  EXPECT_EQ(device->CompanionMetaNonce(), "N2");  // kept in memory
  EXPECT_TRUE(log->contains("Failed to save companion meta nonce"));
  storeCompanionMetaNonce({}, *cli, "");
  EXPECT_EQ(device->CompanionMetaNonce(), "N2");
}

TEST_F(HistoryTest, PushNameBlobNeverStoresSecrets) {
  hs::HistorySync b = fullBlob();
  b.set_synctype(hs::HistorySync_HistorySyncType_PUSH_NAME);
  auto* pn = b.add_pushnames();
  pn->set_id("2222@s.whatsapp.net");
  pn->set_pushname("Ayşe");
  ASSERT_FALSE(DownloadHistorySync({}, *cli, inline_(blobBytes(b)), true).err);
  EXPECT_EQ(stores->pushNames.at(J("2222@s.whatsapp.net")), "Ayşe");
  EXPECT_TRUE(stores->secrets.empty());
  EXPECT_TRUE(stores->tokens.empty());
}

TEST_F(HistoryTest, UnpairedStoresNoSecretsOrTokens) {
  device->SetID(std::nullopt);
  ASSERT_FALSE(DownloadHistorySync({}, *cli, inline_(blobBytes(fullBlob())), true).err);
  EXPECT_TRUE(stores->secrets.empty());
  EXPECT_TRUE(stores->tokens.empty());
  EXPECT_EQ(stores->salt, "SALT");  // the rest is still kept
}

TEST_F(HistoryTest, BlobFailures) {
  hs::HistorySync b;
  b.set_synctype(hs::HistorySync_HistorySyncType_RECENT);
  std::string good = blobBytes(b);
  std::string big = deflate(std::string(4096, 'x'));
  std::string truncated = good.substr(0, good.size() - 3);
  struct Case {
    const char* name;
    std::shared_ptr<waE2E::HistorySyncNotification> notif;
    size_t cap;
    std::string error;  // prefix
  } cases[] = {
      {"empty inline payload is not downloaded", inline_(""), kMaxHistorySyncSize,
       "failed to prepare to decompress: unexpected EOF"},
      {"not zlib", inline_("plain bytes"), kMaxHistorySyncSize, "failed to prepare to decompress: zlib: invalid header"},
      {"over the cap", inline_(big), 1024, "failed to decompress: inflated history sync is larger than 1024 bytes"},
      {"cut short", inline_(truncated), kMaxHistorySyncSize, "failed to decompress: unexpected EOF"},
      {"not a history sync", inline_(deflate("\xff\xff")), kMaxHistorySyncSize, "failed to unmarshal: "},
      {"download fails", remote("/missing"), kMaxHistorySyncSize, "failed to download: status 404"},
  };
  for (const auto& c : cases) {
    auto r = DownloadHistorySync({}, *cli, c.notif, true, c.cap);
    ASSERT_TRUE(r.err) << c.name;
    EXPECT_EQ(r.err.message().rfind(c.error, 0), 0u) << c.name << ": " << r.err.message();
  }
  EXPECT_EQ(media->downloads, std::vector<std::string>{"/missing"});
  // At the cap exactly it still decodes.
  EXPECT_FALSE(inflateHistorySync(big, 4096).err);
}

TEST_F(HistoryTest, LoopDownloadsDispatchesDeletesAndEndsWhenQuiet) {
  media->blobs["/blob1"] = blobBytes(fullBlob());
  queueHistorySyncNotification({}, *cli, remote("/blob1"));
  ASSERT_TRUE(waitEvents<events::HistorySync>(1));
  ASSERT_TRUE(media->waitDeletes(1));
  EXPECT_EQ(media->deletes[0], "WhatsApp History Keys|/blob1|ENCHASH|HANDLE");
  auto hist = eventsOf<events::HistorySync>();
  EXPECT_EQ(hist[0].Notification->directpath(), "/blob1");
  EXPECT_EQ(hist[0].Data->conversations_size(), 4);
  // Storage runs on a task of its own.
  EXPECT_TRUE(stores->waitFor([&] { return stores->salt == "SALT" && stores->putManyCalls == 1; }));
  EXPECT_TRUE(cli->historySyncHandlerStarted);

  // A failed download is logged; nothing is dispatched or deleted; the loop goes on.
  queueHistorySyncNotification({}, *cli, remote("/gone"));
  {
    std::lock_guard lk(media->mu);
    media->failDelete = kvt::Error("delete refused");
    media->blobs["/blob2"] = media->blobs["/blob1"];
  }
  queueHistorySyncNotification({}, *cli, remote("/blob2"));
  ASSERT_TRUE(waitEvents<events::HistorySync>(2));
  ASSERT_TRUE(media->waitDeletes(2));
  // Waiting again (a fresh idle timer) means the blob has been handled in full.
  ASSERT_TRUE(clock->waitForTimerIn(kHistorySyncIdle));
  EXPECT_EQ(media->deletes.size(), 2u);
  EXPECT_TRUE(log->contains("Failed to download history sync: failed to download: status 404"));
  EXPECT_TRUE(log->contains("Failed to delete history sync media from server: delete refused"));

  // A quiet minute ends the task; the next notification starts a new one.
  clock->advance(kHistorySyncIdle);
  auto deadline = std::chrono::steady_clock::now() + kCap;
  while (cli->historySyncHandlerStarted && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(cli->historySyncHandlerStarted);
  queueHistorySyncNotification({}, *cli, remote("/blob1"));
  EXPECT_TRUE(cli->historySyncHandlerStarted);
  ASSERT_TRUE(waitEvents<events::HistorySync>(3));
}

// A notification queued just as a quiet minute ends the loop is handled: the ending loop finds
// it when it looks at the queue once more, or the queuing finds the loop gone and starts one.
TEST_F(HistoryTest, NotificationQueuedAsTheLoopEndsIsHandled) {
  hs::HistorySync bare;
  bare.set_synctype(hs::HistorySync_HistorySyncType_RECENT);
  media->blobs["/bare"] = blobBytes(bare);
  constexpr size_t kRounds = 20;
  for (size_t round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    queueHistorySyncNotification({}, *cli, remote("/bare"));
    ASSERT_TRUE(waitEvents<events::HistorySync>(2 * round + 1));
    ASSERT_TRUE(clock->waitForTimerIn(kHistorySyncIdle));  // the loop waits for more
    std::thread quiet([&] { clock->advance(kHistorySyncIdle); });
    queueHistorySyncNotification({}, *cli, remote("/bare"));
    quiet.join();
    ASSERT_TRUE(waitEvents<events::HistorySync>(2 * round + 2)) << "the notification was left in the queue";
  }
}

// With every task of the client taken the loop cannot start: the caller works the queue and
// stores the blob itself rather than leave them waiting for a notification that may not come.
TEST_F(HistoryTest, WithoutATaskToSpareTheCallerWorksTheQueue) {
  media->blobs["/blob1"] = blobBytes(fullBlob());
  // The holding tasks own their event: once released they may still be leaving it after the
  // test's end.
  auto release = std::make_shared<kvt::SettableEvent>();
  size_t held = 0;
  while (cli->spawn("hold", [release](const kvt::Context& ctx) { (void)release->wait(ctx); })) ++held;
  ASSERT_EQ(held, client::kMaxClientTasks);

  queueHistorySyncNotification({}, *cli, remote("/blob1"));
  release->set();
  EXPECT_EQ(eventsOf<events::HistorySync>().size(), 1u);
  {
    std::lock_guard lk(media->mu);
    EXPECT_EQ(media->deletes.size(), 1u);
  }
  {
    std::lock_guard lk(stores->mu);
    EXPECT_EQ(stores->salt, "SALT");
  }
  EXPECT_FALSE(cli->historySyncHandlerStarted);

  // With tasks to be had again the next notification gets a loop of its own.
  ASSERT_TRUE(eventually([&] { return cli->tasks().running() == 0; }));
  queueHistorySyncNotification({}, *cli, remote("/blob1"));
  EXPECT_TRUE(cli->historySyncHandlerStarted);
  ASSERT_TRUE(waitEvents<events::HistorySync>(2));
}

TEST_F(HistoryTest, ServerErrorReceipt) {
  auto server = up();
  ASSERT_FALSE(SendHistorySyncServerErrorReceipt({}, *cli, "HIST1", "MEDIAKEY"));
  auto got = server->expect([](const Node& n) { return n.Tag == "receipt"; }, kCap);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->Attrs.find("type")->toString(), "server-error");
  EXPECT_EQ(got->Attrs.find("id")->toString(), "HIST1");
  EXPECT_EQ(got->Attrs.find("category")->toString(), "peer");
  EXPECT_EQ(*got->Attrs.find("to")->jid(), J("1111@s.whatsapp.net"));
  const Node& enc = got->GetChildByTag("encrypt");
  ASSERT_EQ(enc.GetChildren().size(), 2u);
  EXPECT_EQ(enc.GetChildren()[0].Tag, "enc_p");
  EXPECT_EQ(enc.GetChildren()[0].Content.bytes()->str(), "sealed:HIST1");
  EXPECT_EQ(enc.GetChildren()[1].Tag, "enc_iv");

  device->SetID(std::nullopt);
  EXPECT_TRUE(kvt::is(SendHistorySyncServerErrorReceipt({}, *cli, "HIST2", "K"), client::ErrNoDeviceJID));
}

}  // namespace
}  // namespace wa::receive::test
