// Pre-key wire forms, bundle parsing (full, without a one-time key, malformed), fetching and
// the upload's batch, spacing and marking rules against the scripted server.
#include "client/prekeys.h"

#include "prekey_fixture.h"
#include "crypto/xeddsa.h"

namespace wa::client::test {
namespace {

using binary::Bytes;
using binary::Nodes;

Node keyNode(std::string tag, binary::Value id, binary::Value value, std::optional<binary::Value> sig = {}) {
  Nodes kids{Node{"id", {}, std::move(id)}, Node{"value", {}, std::move(value)}};
  if (sig) kids.push_back(Node{"signature", {}, std::move(*sig)});
  return Node{std::move(tag), {}, std::move(kids)};
}

Bytes bytes(size_t n, char c = 'k') { return Bytes(std::string(n, c)); }

TEST(PreKeyWire, KeyIDTravelsAsThreeBytesAndComesBack) {
  crypto::PreKey k{crypto::NewKeyPair(), 70000, std::nullopt};
  Node n = preKeyToNode(k);
  EXPECT_EQ(n.Tag, "key");
  ASSERT_EQ(n.GetChildren().size(), 2u);
  EXPECT_EQ(n.GetChildByTag("id").Content, binary::Value(Bytes(std::string("\x01\x11\x70", 3))));
  auto back = nodeToPreKey(n);
  ASSERT_FALSE(back.err);
  EXPECT_EQ(back.value.KeyID, 70000u);
  EXPECT_EQ(back.value.Pair.Pub, k.Pair.Pub);
  EXPECT_EQ(back.value.Pair.Priv, crypto::Key32{});

  crypto::PreKey wide{k.Pair, 0x01abcdef, crypto::Signature64{}};
  wide.Signature->fill(7);
  Node s = preKeyToNode(wide);
  EXPECT_EQ(s.Tag, "skey");
  auto sb = nodeToPreKey(s);
  ASSERT_FALSE(sb.err);
  EXPECT_EQ(sb.value.KeyID, 0xabcdefu);  // only the low 24 bits travel
  EXPECT_EQ(sb.value.Signature, wide.Signature);
}

TEST(PreKeyWire, MalformedKeysAreErrors) {
  struct Case {
    Node node;
    const char* err;  // "" : decodes
  };
  const Case cases[] = {
      {Node{"key", {}, Nodes{Node{"value", {}, bytes(32)}}}, "prekey node doesn't contain ID tag"},
      {keyNode("key", "abc", bytes(32)), "prekey ID has unexpected content (string)"},
      {keyNode("key", Nodes{}, bytes(32)), "prekey ID has unexpected content ([]binary.Node)"},
      {keyNode("key", bytes(2), bytes(32)), "prekey ID has unexpected number of bytes (2, expected 3)"},
      {Node{"key", {}, Nodes{Node{"id", {}, bytes(3)}}}, "prekey node doesn't contain value tag"},
      {keyNode("key", bytes(3), binary::Value()), "prekey value has unexpected content (<nil>)"},
      {keyNode("key", bytes(3), bytes(31)), "prekey value has unexpected number of bytes (31, expected 32)"},
      {keyNode("skey", bytes(3), bytes(32)), "prekey node doesn't contain signature tag"},
      {keyNode("skey", bytes(3), bytes(32), bytes(63)), "prekey signature has unexpected number of bytes (63, expected 64)"},
      {keyNode("skey", bytes(3), bytes(32), binary::Value("sig")), "prekey signature has unexpected content (string)"},
      {keyNode("key", bytes(3), bytes(32), bytes(5)), ""},  // a one-time key's signature is ignored
      {Node{"key", {}, "not a list"}, "prekey node doesn't contain ID tag"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node.String());
    auto r = nodeToPreKey(c.node);
    if (!*c.err) {
      EXPECT_FALSE(r.err);
      EXPECT_FALSE(r.value.Signature);
    } else {
      EXPECT_EQ(r.err.message(), c.err);
    }
  }
}

Node userNode(bool withOneTime = true, bool inKeys = true) {
  std::optional<std::pair<uint32_t, std::string>> one;
  if (withOneTime) one = {{77, std::string(32, 'o')}};
  return fakes::PreKeyServer::bundleNode(JID("4477", 0, 3, DefaultUserServer), 0x01020304, std::string(32, 'i'), one,
                                         9, std::string(32, 's'), std::string(64, 'g'), inKeys);
}

// A copy of the user node with one child (at any depth) replaced or removed.
Node edit(Node n, const std::string& tag, std::optional<binary::Value> content) {
  Nodes kids;
  for (auto c : n.GetChildren()) {
    if (c.Tag == tag) {
      if (!content) continue;
      c.Content = *content;
    } else if (c.Content.nodes()) {
      c = edit(c, tag, content);
    }
    kids.push_back(std::move(c));
  }
  n.Content = std::move(kids);
  return n;
}

TEST(PreKeyBundle, FullFlatAndWithoutOneTimeKeyDecode) {
  for (bool inKeys : {true, false}) {
    auto b = nodeToPreKeyBundle(3, userNode(true, inKeys));
    ASSERT_FALSE(b.err) << b.err.message();
    EXPECT_EQ(b.value.RegistrationID, 0x01020304u);
    EXPECT_EQ(b.value.DeviceID, 3u);
    EXPECT_EQ(b.value.PreKeyID, 77u);
    EXPECT_EQ(b.value.PreKeyPub, *crypto::ToKey32(std::string(32, 'o')));
    EXPECT_EQ(b.value.SignedPreKeyID, 9u);
    EXPECT_EQ(b.value.SignedPreKeyPub, *crypto::ToKey32(std::string(32, 's')));
    EXPECT_EQ(b.value.SignedPreKeySignature, *crypto::ToSignature64(std::string(64, 'g')));
    EXPECT_EQ(b.value.IdentityKey, *crypto::ToKey32(std::string(32, 'i')));
  }
  auto none = nodeToPreKeyBundle(0, userNode(false));
  ASSERT_FALSE(none.err);
  EXPECT_FALSE(none.value.PreKeyID);
  EXPECT_EQ(none.value.PreKeyPub, crypto::Key32{});
}

TEST(PreKeyBundle, MalformedAnswersAreErrors) {
  Node withError = userNode();
  withError.Content = Nodes{Node{"error", {{"code", "404"}, {"text", "item-not-found"}}, {}}};
  struct Case {
    const char* name;
    Node node;
    std::string err;
  };
  const Case cases[] = {
      {"server refusal", withError, "got error getting prekeys: <error code=\"404\" text=\"item-not-found\"/>"},
      {"short registration", edit(userNode(), "registration", bytes(3)), "invalid registration ID in prekey response"},
      {"no registration", edit(userNode(), "registration", std::nullopt), "invalid registration ID in prekey response"},
      {"text registration", edit(userNode(), "registration", binary::Value("1234")), "invalid registration ID in prekey response"},
      {"short identity", edit(userNode(), "identity", bytes(31)), "invalid identity key in prekey response"},
      {"no identity", edit(userNode(), "identity", std::nullopt), "invalid identity key in prekey response"},
      {"bad one-time key", edit(userNode(), "value", bytes(31)),
       "invalid prekey in prekey response: prekey value has unexpected number of bytes (31, expected 32)"},
      {"no signed key", edit(userNode(false), "skey", std::nullopt),
       "invalid signed prekey in prekey response: prekey node doesn't contain ID tag"},
      {"unsigned signed key", edit(userNode(false), "signature", std::nullopt),
       "invalid signed prekey in prekey response: prekey node doesn't contain signature tag"},
      {"empty user", Node{"user", {}, {}}, "invalid registration ID in prekey response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = nodeToPreKeyBundle(0, c.node);
    EXPECT_EQ(b.err.message(), c.err);
  }
}

class PreKeyClientTest : public ConnTest {
 protected:
  void SetUp() override {
    ConnTest::SetUp();
    paired();
    s = connectServer();
  }
  std::shared_ptr<fakes::ServerConn> s;
};

TEST_F(PreKeyClientTest, FetchFilesEachDeviceUnderItsJID) {
  const JID a("4477", 0, 3, DefaultUserServer), b("4488", 0, 0, HiddenUserServer), missing("4499", 0, 1, DefaultUserServer);
  keys->setBundle(a, userNode(false));
  Node refused = userNode();
  refused.Attrs.set("jid", b);
  refused.Content = Nodes{Node{"error", {{"code", "406"}}, {}}};
  keys->setBundle(b, refused);

  auto got = fetchPreKeys({}, *cli, {a, b, missing});
  ASSERT_FALSE(got.err) << got.err.message();
  ASSERT_EQ(got.value.size(), 2u);
  ASSERT_TRUE(got.value[a].bundle);
  EXPECT_EQ(got.value[a].bundle->DeviceID, 3u);
  EXPECT_FALSE(got.value[a].bundle->PreKeyID);
  EXPECT_TRUE(got.value[b].err);
  EXPECT_FALSE(got.value[b].bundle);

  auto req = s->record().front();
  const Node& key = req.GetChildByTag("key");
  ASSERT_EQ(key.GetChildren().size(), 3u);
  EXPECT_EQ(key.GetChildren()[1].Attrs, (binary::Attrs{{"jid", b}, {"reason", "identity"}}));

  auto lenient = fetchPreKeysNoError({}, *cli, {a, b, missing});
  ASSERT_TRUE(lenient);
  EXPECT_EQ(lenient->size(), 2u);
  EXPECT_TRUE((*lenient)[a]);
  EXPECT_EQ(lenient->count(b), 0u);
  ASSERT_EQ(lenient->count(missing), 1u);
  EXPECT_FALSE((*lenient)[missing]);
  EXPECT_EQ(warnings("Failed to fetch prekey for 4488@lid: got error getting prekeys"), 1u);
}

TEST_F(PreKeyClientTest, FetchAnswersWithoutListOrChildren) {
  EXPECT_FALSE(fetchPreKeysNoError({}, *cli, {}));
  EXPECT_TRUE(s->record().empty());

  keys->answerWithoutList(false);
  auto noList = fetchPreKeys({}, *cli, {kOwnPN});
  ASSERT_FALSE(noList.err);
  EXPECT_TRUE(noList.value.empty());

  keys->answerWithoutList(true);
  EXPECT_EQ(fetchPreKeys({}, *cli, {kOwnPN}).err.message(), "got empty response to prekey request");
  EXPECT_FALSE(fetchPreKeysNoError({}, *cli, {kOwnPN}));
  EXPECT_EQ(warnings("Failed to fetch prekeys for [1555000:1@s.whatsapp.net] with no existing session"), 1u);
}

TEST_F(PreKeyClientTest, CountQueryNeedsANumber) {
  keys->setCount(17);
  EXPECT_EQ(getServerPreKeyCount({}, *cli).value, 17);
  keys->failCounts(500);
  auto failed = getServerPreKeyCount({}, *cli);
  EXPECT_TRUE(failed.err.message().rfind("failed to get prekey count on server: ", 0) == 0) << failed.err.message();
  EXPECT_TRUE(kvt::as<IQError>(failed.err));
}

TEST_F(PreKeyClientTest, UploadsMarkTheBatchAndContinueAfterIt) {
  uploadPreKeys({}, *cli, false);
  EXPECT_EQ(device->PreKeys()->UploadedPreKeyCount(sctx).value, 50);
  clock->advance(std::chrono::minutes(11));
  uploadPreKeys({}, *cli, false);
  auto ups = keys->uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_TRUE(ups[1].problems.empty()) << ::testing::PrintToString(ups[1].problems);
  EXPECT_EQ(ups[1].keyIDs.front(), 51u);
  EXPECT_EQ(ups[1].keyIDs.back(), 100u);
  EXPECT_EQ(keys->countQueries(), 0);  // beyond the spacing no count is asked
}

TEST_F(PreKeyClientTest, RefusedUploadMarksNothingAndOffersTheSameKeysAgain) {
  keys->failUploads(500);
  uploadPreKeys({}, *cli, true);
  EXPECT_EQ(log->count("Failed to send request to upload prekeys"), 1u);
  EXPECT_EQ(device->PreKeys()->UploadedPreKeyCount(sctx).value, 0);
  EXPECT_FALSE(cli->PreKeysUploaded.isSet());
  keys->failUploads(0);
  uploadPreKeys({}, *cli, true);
  auto ups = keys->uploads();
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(ups[0].keyIDs, ups[1].keyIDs);
  EXPECT_EQ(ups[1].keyIDs.size(), 812u);
  EXPECT_TRUE(cli->PreKeysUploaded.isSet());
}

TEST_F(PreKeyClientTest, SecondUploadWithinTenMinutesAsksTheServerFirst) {
  struct Case {
    int server;
    int countError;
    bool uploads;
  };
  const Case cases[] = {{50, 0, false}, {49, 0, true}, {50, 500, true}};
  uploadPreKeys({}, *cli, false);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.server << "/" << c.countError);
    size_t before = keys->uploads().size();
    keys->setCount(c.server);
    keys->failCounts(c.countError);
    clock->advance(std::chrono::minutes(1));
    uploadPreKeys({}, *cli, false);
    EXPECT_EQ(keys->uploads().size(), before + (c.uploads ? 1 : 0));
  }
  EXPECT_EQ(log->count("Canceling prekey upload request due to likely race condition"), 1u);
}

TEST_F(PreKeyClientTest, UploadWaitsForTheRunningOneAndEndsWithItsContext) {
  ASSERT_FALSE(cli->uploadPreKeysLock.acquire({}));
  auto [ctx, cancel] = kvt::Context().withCancel();
  auto blocked = async([&, c = ctx] { uploadPreKeys(c, *cli, false); });
  auto until = std::chrono::steady_clock::now() + kCap;
  while (cli->uploadPreKeysLock.waiting() == 0 && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  cancel();
  ASSERT_TRUE(ready(blocked));
  cli->uploadPreKeysLock.release();
  EXPECT_TRUE(keys->uploads().empty());
}

}  // namespace
}  // namespace wa::client::test
