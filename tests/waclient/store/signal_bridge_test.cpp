/*
 * Runs whole Signal conversations between two devices through SignalSuite and looks at what ends
 * up in their stores. A conversation starts with a bundle from the receiver, goes on with a
 * pre-key message that uses up a one-time key, and turns to plain messages once the sender has
 * read a reply. Peer keeps its records in memory and SQLPeer in a SQLite file; both can be
 * reopened, which shows that the stored records alone carry a session on. Further tests cover
 * damaged input, store failures, the session cache, and group sender keys.
 */
#include <gtest/gtest.h>

#include "crypto/keys.h"
#include "store/device.h"
#include "store/signal_suite.h"
#include "wa/memory_signal_store.h"
#include "wa/memory_stores.h"
#include "wa/recording_logger.h"
#include "sql_test_util.h"
#include "store/sql/container.h"
#include "store/sql/sql_store.h"

namespace wa::store {
namespace {

// One linked device with its own Signal stores. Reopening keeps only what the stores hold.
struct Peer {
  std::string name;
  crypto::KeyPair identity = crypto::NewKeyPair();
  // Signed with the identity above, which therefore has to be declared first. Both keys are
  // members here and not store records, so they survive a reopen.
  crypto::PreKey signedPreKey = crypto::CreateSignedPreKey(identity, 1);
  uint32_t regID;
  std::shared_ptr<fakes::MemorySignalStore> st = std::make_shared<fakes::MemorySignalStore>();
  std::shared_ptr<Device> dev;
  std::shared_ptr<SignalSuite> suite;

  // The work sits in open() because gtest's ASSERT macros need a function that returns void and
  // cannot be used in a constructor. If one fails, it leaves open() early and suite stays null.
  Peer(std::string n, uint32_t reg) : name(std::move(n)), regID(reg) { open(); }
  void open() {
    dev = std::make_shared<Device>();
    dev->IdentityKey = identity;
    dev->SignedPreKey = signedPreKey;
    dev->RegistrationID = regID;
    dev->Initialize(st, std::make_shared<fakes::MemoryLIDStore>(),
                    std::make_shared<fakes::MemoryContainer>());
    // The device must have its keys and stores before the suite is created from it.
    auto r = SignalSuite::create(dev);
    ASSERT_TRUE(r.ok()) << r.err.message();
    suite = r.value;
  }
  void reopen() {
    auto fresh = std::make_shared<fakes::MemorySignalStore>();
    // Only these four maps are carried over. Counters, the list of written addresses and an
    // injected error start afresh in the new store.
    fresh->identities = st->identities;
    fresh->sessions = st->sessions;
    fresh->preKeys = st->preKeys;
    fresh->senderKeys = st->senderKeys;
    st = fresh;
    // Lets go of the old suite before open() builds the new one, so nothing it holds can help the
    // session along.
    suite.reset();
    open();
  }
  // The device number is 0, so the store keys of these peers read "alice:0" or "bob:0".
  SignalAddress addr() const { return {name, 0}; }
};

// Alice starts a session with Bob from his bundle, Bob answers.
void establish(Peer& alice, Peer& bob, const Ctx& ctx) {
  // Key 7 is stored on Bob's side and its public part goes into the bundle. Bob needs the stored
  // half to read the first message.
  crypto::PreKey pk = bob.st->AddPreKey(7);
  ASSERT_FALSE(alice.suite->ProcessBundle(ctx, bob.addr(), BundleOf(*bob.dev, 0, pk)));
  auto first = alice.suite->Encrypt(ctx, bob.addr(), "hello");
  ASSERT_TRUE(first.ok()) << first.err.message();
  // The first message is of the pre-key kind, from which Bob can build his side of the session.
  EXPECT_TRUE(first.value.PreKey);
  auto plain = bob.suite->DecryptPreKeyMessage(ctx, alice.addr(), first.value.Data);
  ASSERT_TRUE(plain.ok()) << plain.err.message();
  EXPECT_EQ(plain.value, "hello");
  EXPECT_FALSE(bob.st->preKeys.count(7));  // one-time key used up
  EXPECT_EQ(bob.st->identities.at("alice:0"), alice.identity.Pub);  // 32 bytes at our border
  EXPECT_EQ(alice.st->identities.at("bob:0"), bob.identity.Pub);

  auto reply = bob.suite->Encrypt(ctx, alice.addr(), "reply");
  ASSERT_TRUE(reply.ok()) << reply.err.message();
  // Bob already has the session from Alice's message, so his answer is a plain one. Reading it
  // tells Alice that the session stands, and her later messages are plain as well.
  EXPECT_FALSE(reply.value.PreKey);
  auto got = alice.suite->DecryptMessage(ctx, bob.addr(), reply.value.Data);
  ASSERT_TRUE(got.ok()) << got.err.message();
  EXPECT_EQ(got.value, "reply");
}

TEST(SignalBridge, AddressText) {
  EXPECT_EQ((SignalAddress{"123_1", 4}).String(), "123_1:4");
}

TEST(SignalBridge, TwoDevicesAcrossReopen) {
  Peer alice("alice", 11), bob("bob", 22);
  Ctx ctx;
  establish(alice, bob, ctx);

  alice.reopen();
  bob.reopen();
  // Each round goes both ways and so moves the keys on both sides, which shows that a restored
  // session keeps advancing and does not merely read one message.
  for (int i = 0; i < 3; i++) {
    auto m = alice.suite->Encrypt(ctx, bob.addr(), "after " + std::to_string(i));
    ASSERT_TRUE(m.ok()) << m.err.message();
    EXPECT_FALSE(m.value.PreKey);  // the reply confirmed the session
    auto p = bob.suite->DecryptMessage(ctx, alice.addr(), m.value.Data);
    ASSERT_TRUE(p.ok()) << p.err.message();
    EXPECT_EQ(p.value, "after " + std::to_string(i));
    auto back = bob.suite->Encrypt(ctx, alice.addr(), "ack");
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(alice.suite->DecryptMessage(ctx, bob.addr(), back.value.Data).value, "ack");
  }
  EXPECT_TRUE(alice.suite->ContainsSession(ctx, bob.addr()).value);
  // An unknown address is a plain "no" here.
  EXPECT_FALSE(alice.suite->ContainsSession(ctx, {"carol", 0}).value);
}

// The same device on its own SQLite file; reopening closes the database and opens it again.
struct SQLPeer {
  std::string name;
  // Declared before the store, the device and the suite. Members are destroyed in reverse order,
  // so the directory outlasts the objects that use the database in it.
  sql::testing::TempDir dir;
  crypto::KeyPair identity = crypto::NewKeyPair();
  crypto::PreKey signedPreKey = crypto::CreateSignedPreKey(identity, 1);
  JID id;
  std::shared_ptr<sql::SQLStore> st;
  std::shared_ptr<Device> dev;
  std::shared_ptr<SignalSuite> suite;
  Ctx ctx;

  SQLPeer(std::string n, const char* user) : name(std::move(n)), id(user, 0, 1, DefaultUserServer) {
    open(true);
  }
  void open(bool first) {
    auto db = sql::testing::openDB(dir.file());
    auto c = sql::Container::NewWithDB(db, "sqlite3", nullptr).value;
    // The upgrade runs on each open. On a reopened file it has to succeed with the tables already
    // in place and keep their rows.
    ASSERT_FALSE(c->Upgrade(ctx));
    // The device row is inserted once; a reopened file still has it.
    if (first) {
      // The row is written directly with filler: $2 puts the same 32 bytes in the four key columns
      // and $3 the same 64 bytes in the three signature columns. The keys used for the
      // conversation are set on the Device below and not read from this row.
      auto r = db->Exec(ctx,
                        "INSERT INTO waclient_device (jid, registration_id, noise_key, "
                        "identity_key, signed_pre_key, signed_pre_key_id, signed_pre_key_sig, "
                        "adv_key, adv_details, adv_account_sig, adv_account_sig_key, "
                        "adv_device_sig) VALUES ($1, 1, $2, $2, $2, 1, $3, '', '', $3, $2, $3)",
                        {sql::Text(id.String()), sql::Blob(std::string(32, 'k')),
                         sql::Blob(std::string(64, 's'))});
      ASSERT_TRUE(r.ok()) << r.err.message();
    }
    st = std::make_shared<sql::SQLStore>(c, id);
    dev = std::make_shared<Device>();
    dev->IdentityKey = identity;
    dev->SignedPreKey = signedPreKey;
    dev->RegistrationID = 7;
    dev->Initialize(st, std::make_shared<fakes::MemoryLIDStore>(), c);
    suite = SignalSuite::create(dev).value;
  }
  // The database and its container are locals of open(), so after it returns this peer reaches
  // them only through the store, the device and the suite. All three are released before the file
  // is opened again.
  void reopen() {
    suite.reset();
    dev.reset();
    st.reset();
    open(false);
  }
  SignalAddress addr() const { return {name, 0}; }
};

TEST(SignalBridge, TwoDevicesOnSQLiteAcrossReopen) {
  SQLPeer alice("alice", "100"), bob("bob", "200");
  Ctx ctx;
  // Bob's one-time key is made and saved by the SQL store itself, so its ID is read from the
  // result and not fixed as in the in-memory tests.
  auto pks = bob.st->GetOrGenPreKeys(ctx, 1);
  ASSERT_TRUE(pks.ok() && pks.value.size() == 1) << pks.err.message();
  ASSERT_FALSE(alice.suite->ProcessBundle(ctx, bob.addr(), BundleOf(*bob.dev, 0, pks.value[0])));
  auto first = alice.suite->Encrypt(ctx, bob.addr(), "hello");
  ASSERT_TRUE(first.ok() && first.value.PreKey);
  auto p = bob.suite->DecryptPreKeyMessage(ctx, alice.addr(), first.value.Data);
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p.value, "hello");
  // Reading the first message has removed the one-time key from the database.
  EXPECT_FALSE(bob.st->GetPreKey(ctx, pks.value[0].KeyID).value);
  auto reply = bob.suite->Encrypt(ctx, alice.addr(), "reply");
  ASSERT_TRUE(reply.ok() && !reply.value.PreKey);
  EXPECT_EQ(alice.suite->DecryptMessage(ctx, bob.addr(), reply.value.Data).value, "reply");

  alice.reopen();
  bob.reopen();
  auto m = alice.suite->Encrypt(ctx, bob.addr(), "after");
  ASSERT_TRUE(m.ok() && !m.value.PreKey);
  // Taken after the reopen and before the damaged message, as the reference for the check that a
  // failed decryption writes nothing.
  auto before = bob.st->GetSession(ctx, "alice:0").value;
  std::string bad = m.value.Data;
  // Signal messages end in an 8-byte MAC, so the twelfth byte from the end lies four bytes ahead
  // of it.
  bad[bad.size() - 12] ^= 1;
  auto r = bob.suite->DecryptMessage(ctx, alice.addr(), bad);
  EXPECT_LT(SignalErrorCode(r.err), 0) << r.err.message();
  EXPECT_EQ(bob.st->GetSession(ctx, "alice:0").value, before);
  // The intact message still decrypts, which it would not if the failed attempt had used up its
  // key.
  EXPECT_EQ(bob.suite->DecryptMessage(ctx, alice.addr(), m.value.Data).value, "after");
  auto back = bob.suite->Encrypt(ctx, alice.addr(), "ack");
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(alice.suite->DecryptMessage(ctx, bob.addr(), back.value.Data).value, "ack");
}

TEST(SignalBridge, TamperedAndRepeatedCiphertexts) {
  Peer alice("alice", 11), bob("bob", 22);
  Ctx ctx;
  establish(alice, bob, ctx);
  auto m = alice.suite->Encrypt(ctx, bob.addr(), "secret");
  ASSERT_TRUE(m.ok());

  // A copy of the whole map, so that a session stored under any address would show up in the
  // comparison.
  auto before = bob.st->sessions;
  std::string bad = m.value.Data;
  bad[bad.size() - 12] ^= 1;  // inside the body, before the MAC
  auto r = bob.suite->DecryptMessage(ctx, alice.addr(), bad);
  EXPECT_FALSE(r.ok());
  EXPECT_LT(SignalErrorCode(r.err), 0) << r.err.message();
  EXPECT_EQ(bob.st->sessions, before);  // nothing stored

  auto ok = bob.suite->DecryptMessage(ctx, alice.addr(), m.value.Data);
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(ok.value, "secret");
  // Reading the message used up its key. The second attempt gets a code of its own, by which a
  // caller can tell a repeat from damage.
  auto dup = bob.suite->DecryptMessage(ctx, alice.addr(), m.value.Data);
  EXPECT_EQ(SignalErrorCode(dup.err), SignalErrDuplicateMessage) << dup.err.message();

  // The ciphertext is intact, but no session is stored for this sender, and that has its own code
  // too.
  auto none = bob.suite->DecryptMessage(ctx, {"carol", 0}, m.value.Data);
  EXPECT_EQ(SignalErrorCode(none.err), SignalErrNoSession) << none.err.message();
  // The escape ends at the "g", which is no hex digit, so the text starts with the single byte
  // 0x33. The sender has a session here, so it is the content that fails.
  EXPECT_FALSE(bob.suite->DecryptMessage(ctx, alice.addr(), "\x33garbage").ok());
}

TEST(SignalBridge, BundleFaults) {
  Peer alice("alice", 11), bob("bob", 22);
  Ctx ctx;
  crypto::PreKey pk = bob.st->AddPreKey(7);

  PreKeyBundle forged = BundleOf(*bob.dev, 0, pk);
  // One flipped bit breaks the signature over the signed pre-key. The bundle has to be refused
  // before a session is stored.
  forged.SignedPreKeySignature[0] ^= 1;
  EXPECT_FALSE(alice.suite->ProcessBundle(ctx, bob.addr(), forged).ok());
  EXPECT_TRUE(alice.st->sessions.empty());

  // A bundle naming a signed pre-key or pre-key the receiver does not have: its load answers
  // none and the pre-key message fails without a stored session.
  struct Case {
    const char* name;
    uint32_t signedID;
    uint32_t preKeyID;
  };
  // Bob owns signed pre-key 1 and pre-key 7. The first case changes only the signed ID to 99, the
  // second only the pre-key ID to 8, so each failure has one cause. Fresh peers keep the cases
  // apart.
  for (const Case& c : {Case{"unknown signed pre-key", 99, 7}, Case{"unknown pre-key", 1, 8}}) {
    Peer a("alice", 11), b("bob", 22);
    crypto::PreKey k = b.st->AddPreKey(7);
    PreKeyBundle bundle = BundleOf(*b.dev, 0, k);
    bundle.SignedPreKeyID = c.signedID;
    bundle.PreKeyID = c.preKeyID;
    // Alice accepts the bundle because its keys and signature are genuine and only an ID is
    // changed. The fault shows when Bob looks up the ID in her message.
    ASSERT_FALSE(a.suite->ProcessBundle(ctx, b.addr(), bundle)) << c.name;
    auto m = a.suite->Encrypt(ctx, b.addr(), "x");
    ASSERT_TRUE(m.ok()) << c.name;
    auto r = b.suite->DecryptPreKeyMessage(ctx, a.addr(), m.value.Data);
    EXPECT_FALSE(r.ok()) << c.name;
    EXPECT_TRUE(b.st->sessions.empty()) << c.name;
  }
}

TEST(SignalBridge, StoreFailuresKeepTheirText) {
  Peer alice("alice", 11), bob("bob", 22);
  Ctx ctx;
  // Set before the bundle is processed, so the first load of Bob's session fails.
  alice.st->failSessions = kvt::Error("disk gone");
  crypto::PreKey pk = bob.st->AddPreKey(7);
  kvt::Error err = alice.suite->ProcessBundle(ctx, bob.addr(), BundleOf(*bob.dev, 0, pk));
  // The store's own text comes last, after the action and the address, and the error still carries
  // a Signal code.
  EXPECT_EQ(err.message(), "failed to load session with bob:0: disk gone");
  EXPECT_NE(SignalErrorCode(err), 0);
}

TEST(SignalBridge, SessionCache) {
  Peer alice("alice", 11), bob("bob", 22), carol("carol", 33);
  auto log = std::make_shared<fakes::RecordingLogger>();
  Ctx ctx;
  establish(alice, bob, ctx);
  // A record that cannot be parsed, put straight into the store to see how the prefetch treats it.
  alice.st->sessions["dave:0"] = "not a session";
  // establish() has already used the store, so the counters are cleared for the cached calls to be
  // counted alone.
  alice.st->gets = alice.st->puts = 0;
  alice.st->written.clear();

  // The logger goes into a copy. The original context stays without logger and cache and serves
  // below for direct access to the store.
  Ctx logged = ctx;
  logged.log = log;
  auto c = alice.suite->WithCachedSessions(logged, {"bob:0", "carol:0", "dave:0"});
  ASSERT_TRUE(c.ok()) << c.err.message();
  // Three outcomes: Bob's session was found, Carol has none, and Dave's unreadable record is
  // logged and left out without failing the prefetch.
  EXPECT_EQ(c.value.Found, (std::map<std::string, bool>{{"bob:0", true}, {"carol:0", false}}));
  EXPECT_TRUE(log->contains("Failed to deserialize session"));
  ASSERT_TRUE(c.value.Ctx.sessionCache);

  // Carol's fresh record comes from the cache and goes back into it.
  crypto::PreKey pk = carol.st->AddPreKey(3);
  ASSERT_FALSE(alice.suite->ProcessBundle(c.value.Ctx, carol.addr(), BundleOf(*carol.dev, 0, pk)));
  EXPECT_EQ(alice.st->gets, 0);
  EXPECT_EQ(alice.st->puts, 0);
  // The new session exists only in the cache so far. The answer stays false until the cache is
  // written back, even with the cached context.
  EXPECT_FALSE(alice.suite->ContainsSession(c.value.Ctx, carol.addr()).value);

  ASSERT_FALSE(alice.suite->PutCachedSessions(c.value.Ctx));
  // Bob's session was loaded into the cache too but not changed, so it is not written.
  EXPECT_EQ(alice.st->written, std::vector<std::string>{"carol:0"});
  EXPECT_TRUE(alice.suite->ContainsSession(ctx, carol.addr()).value);
  ASSERT_FALSE(alice.suite->PutCachedSessions(c.value.Ctx));  // the second writes nothing
  EXPECT_EQ(alice.st->putMany, 1);
  EXPECT_FALSE(alice.suite->PutCachedSessions(ctx));  // no cache: nothing happens

  // The session written back works: Carol reads Alice's pre-key message.
  auto m = alice.suite->Encrypt(ctx, carol.addr(), "hi carol");
  ASSERT_TRUE(m.ok());
  EXPECT_EQ(carol.suite->DecryptPreKeyMessage(ctx, alice.addr(), m.value.Data).value, "hi carol");

  // With no addresses there is nothing to cache: the context comes back without a cache and calls
  // with it go to the store.
  auto empty = alice.suite->WithCachedSessions(ctx, {});
  ASSERT_TRUE(empty.ok());
  EXPECT_FALSE(empty.value.Cache);
  EXPECT_FALSE(empty.value.Ctx.sessionCache);
  EXPECT_TRUE(empty.value.Found.empty());

  // A store that fails during the prefetch fails the whole call, unlike the single bad record
  // above, and no half-filled cache is handed out.
  alice.st->failSessions = kvt::Error("boom");
  auto failed = alice.suite->WithCachedSessions(ctx, {"bob:0"});
  EXPECT_EQ(failed.err.message(), "failed to prefetch sessions: boom");
  EXPECT_FALSE(failed.value.Ctx.sessionCache);
}

TEST(SignalBridge, PutCachedSessionsFailureKeepsTheCache) {
  Peer alice("alice", 11), carol("carol", 33);
  Ctx ctx;
  auto c = alice.suite->WithCachedSessions(ctx, {"carol:0"});
  ASSERT_TRUE(c.ok());
  crypto::PreKey pk = carol.st->AddPreKey(3);
  ASSERT_FALSE(alice.suite->ProcessBundle(c.value.Ctx, carol.addr(), BundleOf(*carol.dev, 0, pk)));
  // Set only now, because the same switch would already have made the prefetch fail.
  alice.st->failSessions = kvt::Error("full");
  EXPECT_EQ(alice.suite->PutCachedSessions(c.value.Ctx).message(),
            "failed to store cached sessions: full");
  alice.st->failSessions = {};
  // The retry writes the session that the failed attempt left behind, so a session may count as
  // written only after the store has accepted it.
  ASSERT_FALSE(alice.suite->PutCachedSessions(c.value.Ctx));
  EXPECT_EQ(alice.st->written, std::vector<std::string>{"carol:0"});
}

TEST(SignalBridge, GroupSenderKeys) {
  Peer alice("alice", 11), bob("bob", 22);
  Ctx ctx;
  const std::string group = "123-456@g.us";
  // Creates Alice's sender key for the group and stores it under the group and her address. No
  // session between the two peers is set up in this test, as the message is handed over directly.
  auto skdm = alice.suite->CreateSenderKeyDistribution(ctx, group, alice.addr());
  ASSERT_TRUE(skdm.ok()) << skdm.err.message();
  EXPECT_EQ(alice.st->senderKeys.count({group, "alice:0"}), 1u);
  ASSERT_FALSE(bob.suite->ProcessSenderKeyDistribution(ctx, group, alice.addr(), skdm.value));
  // Reopening between the two steps makes Bob decrypt with the sender key as read back from his
  // store.
  bob.reopen();
  auto m = alice.suite->GroupEncrypt(ctx, group, alice.addr(), "to all");
  ASSERT_TRUE(m.ok()) << m.err.message();
  auto p = bob.suite->GroupDecrypt(ctx, group, alice.addr(), m.value);
  ASSERT_TRUE(p.ok()) << p.err.message();
  EXPECT_EQ(p.value, "to all");
  // Sender keys are held per group and sender. The same sender and the same ciphertext under
  // another group find no key.
  auto none = bob.suite->GroupDecrypt(ctx, "other@g.us", alice.addr(), m.value);
  EXPECT_EQ(SignalErrorCode(none.err), SignalErrNoSession) << none.err.message();
}

}  // namespace
}  // namespace wa::store
