// The public client's passkey linking: the QR channel offers the request, and after a response
// within the handoff window it confirms the code itself through the passkey layer.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "api/client.h"
#include "pair/pairing.h"
#include "pair/passkey.h"
#include "wa/facts.h"
#include "wa/passkey_script.h"
#include "wa/recording_logger.h"
#include "wa/responders_users.h"
#include "wa/server_conn.h"

namespace wa::api {
namespace {

using namespace std::chrono_literals;
using binary::Node;
using binary::Nodes;

// The test plays both the server and the phone, answering each md query in the order the client
// sends them: ref, passkey_prologue, companion_nonce, then encrypted_pairing_request. The two
// notifications are handed straight to the passkey layer instead of arriving as stanzas. Sending
// the response and handling the continuation both wait for server answers, so each runs on its own
// thread while this one replies. The script object carries the phone's state from the nonce to the
// opening of the final request.
std::string attr(const Node& n, const char* k) {
  const auto* v = n.Attrs.find(k);
  return v ? v->toString() : "";
}

TEST(ApiPasskey, TheQRChannelConfirmsAfterAHandoffProof) {
  auto facts = fake::testFacts();
  auto clock = std::make_shared<kvt::FakeClock>();
  auto connector = std::make_shared<fakes::MemConnector>(facts);
  auto log = std::make_shared<fakes::RecordingLogger>();
  auto device = std::make_shared<store::Device>();
  // A known secret lets the end of the test compare what the phone decrypts with what the device
  // holds.
  device->SetAdvSecretKey(std::string(32, 'q'));
  Client cli{device, log, ClientDeps{facts, clock, connector, nullptr}};
  auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kvt::Millis(10'000));
  // The channel is opened before Connect and must stay open throughout, as it both delivers the
  // request and sends the confirmation.
  auto ch = cli.pairing().GetQRChannel(ctx);
  ASSERT_FALSE(ch.err) << ch.err.message();
  ASSERT_FALSE(cli.Connect());
  auto server = connector->next();
  ASSERT_TRUE(server);
  // Waits for an md query whose first child has the given tag; the empty check comes first because
  // front() needs a child.
  auto md = [&](const std::string& child) {
    return server->expect([child](const Node& n) {
      return n.Tag == "iq" && attr(n, "xmlns") == "md" && !n.GetChildren().empty() &&
             n.GetChildren().front().Tag == child;
    });
  };

  pair::handlePasskeyNotification(ctx, cli.core(),
                                  fakes::PasskeyScript::requestNotification(fakes::PasskeyScript::optionsJSON()));
  auto item = ch.value->pop(ctx);
  ASSERT_FALSE(item.err);
  EXPECT_EQ(item.value.Event, "passkey-request");
  ASSERT_TRUE(item.value.PasskeyRequest && item.value.PasskeyRequest->PublicKey);

  WebAuthnResponse resp;
  resp.ID = "c";
  resp.RawID = "raw";
  resp.Type = "public-key";
  // Named captures: clang 14 cannot capture a structured binding.
  auto sent = std::async(std::launch::async,
                         [&, &ctx = ctx] { return cli.SendPasskeyResponse(ctx, resp); });
  auto ref = md("ref");
  ASSERT_TRUE(ref);
  server->send(fakes::iqResult(*ref, Nodes{Node{"ref", {}, binary::Bytes(std::string("ref-1"))}}));
  auto pro = md("passkey_prologue");
  ASSERT_TRUE(pro);
  server->send(fakes::iqResult(*pro));
  ASSERT_EQ(sent.wait_for(30s), std::future_status::ready);
  ASSERT_FALSE(sent.get());
  auto prologue = fakes::PasskeyScript::readPrologue(*pro);
  // The handoff proof is what lets the channel confirm without the owner, so the rest of the test
  // depends on it.
  ASSERT_TRUE(prologue && prologue->handoffProof);

  fakes::PasskeyScript script;
  Node note = script.continuation();
  auto cont = std::async(std::launch::async,
                         [&, &ctx = ctx] { pair::tryHandlePasskeyContinuationNotification(ctx, cli.core(), note); });
  auto nonce = md("companion_nonce");
  ASSERT_TRUE(nonce);
  // The phone side needs both the prologue and this nonce before it can open the pairing request.
  ASSERT_TRUE(script.takeCompanionNonce(*prologue, nonce->GetChildren().front().Content.bytes()->str()));
  server->send(fakes::iqResult(*nonce));
  // No owner in the loop: the channel sends the confirmation while the event is dispatched.
  auto enc = md("encrypted_pairing_request");
  ASSERT_TRUE(enc);
  server->send(fakes::iqResult(*enc));
  ASSERT_EQ(cont.wait_for(30s), std::future_status::ready);
  auto opened = script.openPairingRequest(enc->GetChildren().front().Content.bytes()->str());
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->advSecret, device->AdvSecretKey());
  EXPECT_TRUE(log->contains("Sending automatic passkey confirmation"));
  // The automatic confirmation has used up the linking state, so a second one by hand finds
  // nothing to confirm.
  EXPECT_EQ(cli.SendPasskeyConfirmation(ctx).message(), "no passkey linking cache available");
  cli.Disconnect();
  cancel();
}

}  // namespace
}  // namespace wa::api
