/*
 * Runs the passkey way of linking a device against a scripted server, from the request
 * notification to the encrypted pairing request, with its refusals on the way. The client's calls
 * block until the server answers, so the tests start them on a second thread and play the server
 * on their own. The steps build on state kept in the client: the request replaces the ADV secret,
 * the response creates a linking cache, the continuation gives that cache an encryption key, and
 * the confirmation uses it up. Events are gathered by a handler added at set-up. The two parsers
 * and the confirmation code are also tested directly, without a client.
 */
#include "pair/passkey.h"

#include <future>

#include "client/errors.h"
#include "pair_fixture.h"
#include "store/client_payload.h"
#include "wa/passkey_script.h"
#include "wa/responders_users.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace wa::pair::test {
namespace {

using binary::Nodes;
using fakes::PasskeyScript;

// The passkey events the client dispatched.
struct PasskeyEvents {
  // Events can be dispatched on the threads started by async(), so record() takes the lock. The
  // tests read the vectors without it, after the call that dispatches has ended.
  std::mutex mu;
  std::vector<events::PairPasskeyRequest> requests;
  std::vector<events::PairPasskeyConfirmation> confirmations;
  std::vector<events::PairPasskeyError> errors;
  // as<>() gives null for an event of another type, so events that have nothing to do with
  // passkeys fall through and are dropped.
  void record(const Event& e) {
    std::lock_guard lk(mu);
    if (auto* r = e.as<events::PairPasskeyRequest>()) requests.push_back(*r);
    if (auto* c = e.as<events::PairPasskeyConfirmation>()) confirmations.push_back(*c);
    if (auto* x = e.as<events::PairPasskeyError>()) errors.push_back(*x);
  }
};

// Holds the server's end of the connection and the helpers for the steps: request(), then
// respond(), then continueWith(). Each helper plays the server for one client call and leaves the
// client ready for the next.
class PasskeyTest : public PairTest {
 public:
  void SetUp() override {
    PairTest::SetUp();
    // The platform type belongs to process-wide defaults, not to the client, so it is saved here
    // and put back in TearDown. Otherwise a test that changes it would affect the tests run after
    // it.
    platformBefore = int(store::DefaultDeviceProps()->platformtype());
    // The handler captures its own shared pointer, so the recorder lives as long as the handler
    // does, whatever happens to the fixture's member.
    auto rec = seen;
    cli->AddEventHandler([rec](const Event& e) { rec->record(e); });
    server = up();
    cli->setLoggedIn(true);
  }
  void TearDown() override {
    store::SetPlatformType(platformBefore);
    PairTest::TearDown();
  }
  template <class F>
  static auto async(F f) {
    // The async policy is required. With a deferred task nothing would run until get(), and
    // nextMD() would wait for a request that was never sent.
    return std::async(std::launch::async, std::move(f));
  }
  template <class T>
  static bool ready(std::future<T>& f) {
    // Waits at most kCap, so a client call that hangs shows up as a failed expectation.
    return f.wait_for(kCap) == std::future_status::ready;
  }
  // The next "md" request whose first child has the tag.
  std::optional<Node> nextMD(const std::string& child) {
    // The tag is captured by value, and the check for children comes before front(), which must
    // not be called on an empty list.
    return server->expect([child](const Node& n) {
      return n.Tag == "iq" && attr(n, "xmlns") == "md" && !n.GetChildren().empty() &&
             n.GetChildren().front().Tag == child;
    });
  }
  // With no content the result is a bare acknowledgement, which is enough for the steps where the
  // client needs nothing back.
  void answer(const Node& req, binary::Value content = {}) { server->send(fakes::iqResult(req, std::move(content))); }
  // The client reports this refusal as "info query returned status 500: internal-server-error",
  // the text the tests look for.
  void fail(const Node& req) { server->send(fakes::iqError(req, 500, "internal-server-error")); }

  // Fixed values, so a test can call this again and compare the result with what the server
  // received.
  static WebAuthnResponse assertion() {
    WebAuthnResponse r;
    r.ID = "cred-1";
    // The length is given because the id is binary: three control bytes and "raw" make 6. It shows
    // that the raw id is carried as bytes, not as text.
    r.RawID = std::string("\x01\x02\x03raw", 6);
    r.Type = "public-key";
    r.Response.ClientDataJSON = R"({"type":"webauthn.get"})";
    r.Response.AuthenticatorData = std::string(37, 'a');
    r.Response.Signature = std::string(70, 's');
    return r;
  }
  // The request, answered up to the point where the application has the options.
  void request() { handlePasskeyNotification(Capped(), *cli, PasskeyScript::requestNotification(PasskeyScript::optionsJSON())); }
  // The response with the ref answered; the prologue as the server read it.
  std::optional<PasskeyScript::Prologue> respond(const std::string& ref = "ref-77") {
    // Sends two requests, first for the ref and then the prologue, and waits for an answer to
    // each. It therefore runs beside the code below that gives those answers.
    auto sent = async([&] { return SendPasskeyResponse(Capped(), *cli, assertion()); });
    auto refReq = nextMD("ref");
    if (!refReq) return std::nullopt;
    EXPECT_EQ(attr(*refReq, "type"), "get");
    EXPECT_EQ(attr(*refReq, "to"), "s.whatsapp.net");
    answer(*refReq, Nodes{Node{"ref", {}, binary::Bytes(ref)}});
    auto pro = nextMD("passkey_prologue");
    if (!pro) return std::nullopt;
    EXPECT_EQ(attr(*pro, "type"), "set");
    answer(*pro);
    EXPECT_TRUE(ready(sent));
    // The future holds the call's error, and an unset one means success.
    EXPECT_FALSE(sent.get());
    return PasskeyScript::readPrologue(*pro);
  }
  // The continuation handled with the companion nonce taken by the script.
  kvt::Error continueWith(PasskeyScript& script, const PasskeyScript::Prologue& p) {
    Node note = script.continuation();
    // Handling the continuation includes sending the companion nonce and waiting for its answer,
    // so it has to run on another thread while the nonce is taken below.
    auto done = async([&] { tryHandlePasskeyContinuationNotification(Capped(), *cli, note); });
    auto nonce = nextMD("companion_nonce");
    if (!nonce) return kvt::Error("no companion nonce");
    EXPECT_EQ(attr(*nonce, "type"), "set");
    const auto* b = nonce->GetChildren().front().Content.bytes();
    // The prologue carried a commitment made before the client saw the primary's nonce. The script
    // checks the revealed nonce against it, and needs that nonce before it can work out the
    // confirmation code.
    EXPECT_TRUE(b && script.takeCompanionNonce(p, b->str())) << "the nonce opens the commitment";
    answer(*nonce);
    EXPECT_TRUE(ready(done));
    // An empty error means that the nonce request arrived. The other checks here report through
    // their own expectations and do not change the result.
    return {};
  }

  std::shared_ptr<PasskeyEvents> seen = std::make_shared<PasskeyEvents>();
  std::shared_ptr<fakes::ServerConn> server;
  int platformBefore = 0;
};

TEST_F(PasskeyTest, CompletesWithTheScriptedServer) {
  store::SetPlatformType(7);  // DESKTOP enters the salt as "7"
  // Read before request() because that call replaces it. Both secrets are needed later: the old
  // one keys the handoff proof and the new one goes into the encrypted pairing request.
  const std::string qrSecret = device->AdvSecretKey();
  request();
  ASSERT_EQ(seen->requests.size(), 1u);
  ASSERT_TRUE(seen->requests[0].PublicKey);
  const WebAuthnPublicKey& opts = *seen->requests[0].PublicKey;
  EXPECT_EQ(opts.Challenge, "challenge");
  EXPECT_EQ(opts.Timeout, 60000);
  EXPECT_EQ(opts.RelyingPartID, "wa.test");
  ASSERT_EQ(opts.AllowCredentials.size(), 1u);
  EXPECT_EQ(opts.AllowCredentials[0].ID, "cred");
  const std::string linkSecret = device->AdvSecretKey();
  EXPECT_NE(linkSecret, qrSecret) << "the request replaces the ADV secret";
  EXPECT_EQ(linkSecret.size(), 32u);

  auto p = respond();
  ASSERT_TRUE(p);
  // Four children with the handoff proof, three without it, as the test with an old key shows.
  EXPECT_EQ(p->children, 4u);
  EXPECT_EQ(p->credentialID, assertion().RawID);
  // The JSON is read back into a structure before comparing, so the order of its fields and its
  // spacing do not matter.
  WebAuthnResponse echoed;
  ASSERT_FALSE(FromJSON(p->assertionJSON, echoed));
  EXPECT_EQ(echoed, assertion());
  ASSERT_TRUE(p->handoffProof);
  EXPECT_EQ(*p->handoffProof, PasskeyScript::expectedHandoffProof(qrSecret, p->payload))
      << "the proof is keyed by the secret the QR codes carried";
  EXPECT_EQ(p->deviceType, 7);
  EXPECT_EQ(p->ref, "ref-77");

  PasskeyScript script;
  ASSERT_FALSE(continueWith(script, *p));
  ASSERT_EQ(seen->confirmations.size(), 1u);
  // The client and the script work out the code separately, so equal codes mean that both hold the
  // same inputs.
  EXPECT_EQ(seen->confirmations[0].Code, script.code());
  // Set because the proof went out with the prologue. Without a proof the flag is false and the
  // owner has to compare the code.
  EXPECT_TRUE(seen->confirmations[0].SkipHandoffUX);
  EXPECT_TRUE(seen->errors.empty());

  // The confirmation waits for the server's answer too, so it is started on its own thread and its
  // request is answered here.
  auto confirmed = async([&] { return SendPasskeyConfirmation(Capped(), *cli); });
  auto enc = nextMD("encrypted_pairing_request");
  ASSERT_TRUE(enc);
  answer(*enc);
  ASSERT_TRUE(ready(confirmed));
  EXPECT_FALSE(confirmed.get());
  auto opened = script.openPairingRequest(enc->GetChildren().front().Content.bytes()->str());
  ASSERT_TRUE(opened) << "encrypted under the key both sides derived";
  EXPECT_EQ(opened->noisePub, crypto::AsBytes(device->NoiseKey.Pub));
  EXPECT_EQ(opened->identityPub, crypto::AsBytes(device->IdentityKey.Pub));
  EXPECT_EQ(opened->advSecret, linkSecret) << "the secret pair-success will be checked with";

  // A successful confirmation uses up the linking cache, so a second one fails at once and sends
  // no request. That is why this call needs no thread.
  EXPECT_EQ(SendPasskeyConfirmation(Capped(), *cli).message(), "no passkey linking cache available");
  expectNothingSecretLogged({kvt::base64::encode(qrSecret, kvt::base64::Form::Std),
                             kvt::base64::encode(linkSecret, kvt::base64::Form::Std), script.code(),
                             "Y2hhbGxlbmdl", "challenge", "ref-77", "webauthn.get"});
}

TEST_F(PasskeyTest, AnOldHandoffKeyIsNotSent) {
  request();
  // The boundary itself: a key that is exactly 300 seconds old already counts as too old.
  clock->advance(std::chrono::seconds(300));
  auto p = respond();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->children, 3u);
  EXPECT_FALSE(p->handoffProof);
  // This test sets no platform type, so the prologue carries the default saved in SetUp.
  EXPECT_EQ(p->deviceType, platformBefore);
  PasskeyScript script;
  ASSERT_FALSE(continueWith(script, *p));
  ASSERT_EQ(seen->confirmations.size(), 1u);
  EXPECT_FALSE(seen->confirmations[0].SkipHandoffUX) << "the owner must confirm the code";
  EXPECT_EQ(seen->confirmations[0].Code, script.code());
}

TEST_F(PasskeyTest, RequestNotificationFallbacksAndRefusals) {
  const std::string secret = device->AdvSecretKey();
  // The false makes the sender an ordinary user instead of the server. Such a notification must
  // change nothing: no event is sent and the ADV secret stays as it was.
  handlePasskeyNotification(Capped(), *cli, PasskeyScript::requestNotification(PasskeyScript::optionsJSON(), false));
  EXPECT_EQ(warningsOf("Ignoring passkey notification from non-server JID 4915550009@s.whatsapp.net"), 1u);
  EXPECT_TRUE(seen->requests.empty());
  EXPECT_EQ(device->AdvSecretKey(), secret);

  // Unreadable options: fetched by a query instead.
  auto fetched = async([&] { handlePasskeyNotification(Capped(), *cli, PasskeyScript::requestNotification("{not json")); });
  // The query is sent after the notification has failed to parse. Its answer holds the same kind
  // of options element, now with readable content.
  auto q = nextMD("passkey_request_options");
  ASSERT_TRUE(q);
  EXPECT_EQ(attr(*q, "type"), "get");
  answer(*q, Nodes{Node{"passkey_request_options", {}, binary::Bytes(PasskeyScript::optionsJSON())}});
  ASSERT_TRUE(ready(fetched));
  ASSERT_EQ(seen->requests.size(), 1u);
  EXPECT_EQ(seen->requests[0].PublicKey->RelyingPartID, "wa.test");
  EXPECT_TRUE(log->contains("Successfully fetched passkey options after failing to parse notification"));

  // Both fail: an error event for the request.
  const std::string before = device->AdvSecretKey();
  // This time the element is absent, so parsing fails first, and the refused query below is the
  // second cause.
  Node noOptions{"notification", {{"from", JID("", DefaultUserServer)}, {"type", "passkey_prologue_request"}}, {}};
  auto failed = async([&] { handlePasskeyNotification(Capped(), *cli, noOptions); });
  q = nextMD("passkey_request_options");
  ASSERT_TRUE(q);
  fail(*q);
  ASSERT_TRUE(ready(failed));
  ASSERT_EQ(seen->errors.size(), 1u);
  // Tells the application which step failed: false for the request, true for the continuation.
  EXPECT_FALSE(seen->errors[0].Continuation);
  EXPECT_EQ(seen->errors[0].Error.message(),
            "failed to parse passkey notification: missing <passkey_request_options> element in passkey "
            "notification (fetching key also failed: info query returned status 500: internal-server-error)");
  EXPECT_TRUE(kvt::as<client::ElementMissingError>(seen->errors[0].Error)) << "both causes stay testable";
  // The combined error still matches the query's own error by code and text, as well as the
  // missing element checked above.
  EXPECT_TRUE(client::matches(seen->errors[0].Error, client::IQError{500, "internal-server-error", nullptr, nullptr}));
  EXPECT_EQ(device->AdvSecretKey(), before) << "no secret is replaced without options";
}

TEST(PasskeyParse, NotificationContents) {
  struct Case {
    const char* name;
    binary::Value content;
    std::string err;
  };
  // The last case opens 5000 arrays without closing one. The parser has to stop at its depth limit
  // and report that, rather than follow the nesting to the end.
  const Case cases[] = {
      {"text content", std::string("{}"), "unexpected content type string for <passkey_request_options> node"},
      {"not an object", binary::Bytes(std::string("[1]")),
       "failed to unmarshal <passkey_request_options> content: invalid JSON: expected an object"},
      {"deep", binary::Bytes(std::string(5000, '[')), "failed to unmarshal <passkey_request_options> content: JSON nested too deeply"},
  };
  for (const auto& c : cases) {
    Node n{"notification", {}, Nodes{Node{"passkey_request_options", {}, c.content}}};
    EXPECT_EQ(parsePasskeyNotification(n).err.message(), c.err) << c.name;
  }
  const std::string k32(32, 'k'), n32(32, 'n');
  struct Cont {
    const char* name;
    binary::Value content;
    std::string err;
  };
  // The key and the nonce must be 32 bytes each. One byte less for the key, or an empty nonce, is
  // refused with the length that was found.
  const Cont conts[] = {
      {"no child", {}, "missing <primary_ephemeral_identity> element in passkey continuation notification"},
      {"short key", binary::Bytes(PasskeyScript::identityBytes(std::string(31, 'k'), n32)),
       "unexpected public key length 31 primary ephemeral identity"},
      {"short nonce", binary::Bytes(PasskeyScript::identityBytes(k32, "")),
       "unexpected nonce length 0 primary ephemeral identity"},
      {"garbage", binary::Bytes(std::string("\xff\xff\xff", 3)), "failed to unmarshal primary ephemeral identity: "},
      {"ok", binary::Bytes(PasskeyScript::identityBytes(k32, n32)), ""},
  };
  for (const auto& c : conts) {
    Node n{"notification", {}, {}};
    if (!c.content.isNone()) n.Content = Nodes{Node{"primary_ephemeral_identity", {}, c.content}};
    auto r = parsePasskeyContinuationNotification(n);
    EXPECT_EQ(r.err.message().substr(0, c.err.size()), c.err) << c.name;
    // The prefix check says nothing for "ok": its expected text is empty, and cutting the message
    // to 0 characters matches whatever came back. This line is what requires no error there.
    EXPECT_EQ(bool(r.err), !c.err.empty()) << c.name;
  }
  // Five bytes are 40 bits, which make eight symbols of 5 bits with a dash after the fourth. All
  // bits clear gives the first symbol, "1", and all bits set the last, "Z".
  EXPECT_EQ(passkeyConfirmationCode(std::string(5, '\0')), "1111-1111");
  EXPECT_EQ(passkeyConfirmationCode(std::string(5, '\xff')), "ZZZZ-ZZZZ");
}

// One client goes through the steps in turn, so the state and the error count carry over: the
// errors grow from 1 to 3. A step added in the middle changes the numbers checked after it.
TEST_F(PasskeyTest, BrokenStepsFailWithTheirTexts) {
  EXPECT_EQ(SendPasskeyConfirmation(Capped(), *cli).message(), "no passkey linking cache available");

  // Continuation before any response.
  tryHandlePasskeyContinuationNotification(Capped(), *cli,
                                           PasskeyScript::continuationNotification(PasskeyScript::identityBytes(
                                               std::string(32, 'k'), std::string(32, 'n'))));
  ASSERT_EQ(seen->errors.size(), 1u);
  EXPECT_TRUE(seen->errors[0].Continuation);
  EXPECT_EQ(seen->errors[0].Error.message(), "received passkey continuation notification without a linking cache");

  // A ref answer without the ref.
  auto noRef = async([&] { return SendPasskeyResponse(Capped(), *cli, assertion()); });
  auto r = nextMD("ref");
  ASSERT_TRUE(r);
  answer(*r);
  ASSERT_TRUE(ready(noRef));
  // The query itself succeeded, so the error names the missing element and not a status.
  EXPECT_EQ(noRef.get().message(), "failed to get companion ref: missing <ref> element in get ref response");

  // The prologue refused: the linking cache made before stays.
  auto refused = async([&] { return SendPasskeyResponse(Capped(), *cli, assertion()); });
  r = nextMD("ref");
  ASSERT_TRUE(r);
  answer(*r, Nodes{Node{"ref", {}, binary::Bytes(std::string("ref-1"))}});
  auto pro = nextMD("passkey_prologue");
  ASSERT_TRUE(pro);
  fail(*pro);
  ASSERT_TRUE(ready(refused));
  EXPECT_EQ(refused.get().message(), "failed to send passkey response: info query returned status 500: internal-server-error");
  // At the start of the test the same call said there was no cache. The different text shows that
  // the cache was made before the prologue was refused, and that its key has to come from a
  // continuation.
  EXPECT_EQ(SendPasskeyConfirmation(Capped(), *cli).message(),
            "passkey linking cache does not have an encryption key yet");

  // From someone else: ignored.
  tryHandlePasskeyContinuationNotification(Capped(), *cli, PasskeyScript::continuationNotification("", false));
  // The sender is checked before the content is read: the identity is empty here, yet the outcome
  // is this warning and no new error event.
  EXPECT_EQ(warningsOf("Ignoring passkey continuation notification from non-server JID"), 1u);
  EXPECT_EQ(seen->errors.size(), 1u);

  // A 31-byte primary key.
  tryHandlePasskeyContinuationNotification(
      Capped(), *cli,
      PasskeyScript::continuationNotification(PasskeyScript::identityBytes(std::string(31, 'k'), std::string(32, 'n'))));
  ASSERT_EQ(seen->errors.size(), 2u);
  EXPECT_TRUE(seen->errors[1].Continuation);
  EXPECT_EQ(seen->errors[1].Error.message(),
            "failed to parse passkey continuation notification: unexpected public key length 31 primary ephemeral identity");
  EXPECT_EQ(warningsOf("Failed to handle passkey continuation notification: failed to parse"), 1u);

  // The companion nonce refused: reported, and the cache keeps waiting for a continuation.
  PasskeyScript script;
  Node note = script.continuation();
  auto nonceFails = async([&] { tryHandlePasskeyContinuationNotification(Capped(), *cli, note); });
  auto nonce = nextMD("companion_nonce");
  ASSERT_TRUE(nonce);
  fail(*nonce);
  ASSERT_TRUE(ready(nonceFails));
  ASSERT_EQ(seen->errors.size(), 3u);
  EXPECT_EQ(seen->errors[2].Error.message(),
            "failed to send companion nonce: info query returned status 500: internal-server-error");
  // The key is kept only once the server has accepted the nonce, so after the refusal the cache is
  // back at the same stage as before the continuation.
  EXPECT_EQ(SendPasskeyConfirmation(Capped(), *cli).message(),
            "passkey linking cache does not have an encryption key yet");

  // The confirmation refused: its error unchanged, the cache kept for another try.
  auto p = respond("ref-2");
  // A new response starts the exchange over. The script needs its prologue to check the nonce, and
  // the prologue of the refused attempt was not read.
  ASSERT_TRUE(p);
  PasskeyScript again;
  ASSERT_FALSE(continueWith(again, *p));
  auto confirm = async([&] { return SendPasskeyConfirmation(Capped(), *cli); });
  auto enc = nextMD("encrypted_pairing_request");
  ASSERT_TRUE(enc);
  fail(*enc);
  ASSERT_TRUE(ready(confirm));
  EXPECT_EQ(confirm.get().message(), "info query returned status 500: internal-server-error");
  // The retry sends the request again with no new continuation in between, so it can succeed only
  // if the refused try left the cache and its key in place.
  auto retry = async([&] { return SendPasskeyConfirmation(Capped(), *cli); });
  enc = nextMD("encrypted_pairing_request");
  ASSERT_TRUE(enc);
  answer(*enc);
  ASSERT_TRUE(ready(retry));
  EXPECT_FALSE(retry.get());
}

}  // namespace
}  // namespace wa::pair::test
