// Message stanzas from any sender, through the receive road of a paired client up to event
// dispatch: nothing crashes, and no message or undecryptable-message event ever names a sender
// that is not a user's address (or, for channels, the channel). With the first byte's low bit
// the encrypted parts are replaced by one that a simulated peer sealed under the address the
// client decrypts with, so that a sender the parser lets through becomes a real message.
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "client/core.h"
#include "crypto/keys.h"
#include "node_input.h"
#include "receive/intake.h"
#include "types/user_address.h"
#include "wa/memory_signal_store.h"
#include "wa/memory_stores.h"
#include "wa/server_conn.h"
#include "wa/sim_peer.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace {

using wa::JID;
using wa::binary::Node;

struct Receiver {
  std::shared_ptr<wa::store::Device> device = std::make_shared<wa::store::Device>();
  std::shared_ptr<wa::client::Client> cli;
  wa::fakes::PeerBundle bundle;
  std::string plaintext;
  std::mutex mu;
  std::vector<JID> senders;  // of every message event, under mu

  Receiver() {
    device->NoiseKey = wa::crypto::NewKeyPair();
    device->IdentityKey = wa::crypto::NewKeyPair();
    device->SignedPreKey = wa::crypto::CreateSignedPreKey(device->IdentityKey, 1);
    device->RegistrationID = 4242;
    device->SetAdvSecretKey(std::string(32, '\x42'));
    device->SetID(JID("1111", 0, 5, wa::DefaultUserServer));
    device->SetLID(JID("9999", 0, 5, wa::HiddenUserServer));
    device->Initialize(std::make_shared<wa::fakes::MemorySignalStore>(),
                       std::make_shared<wa::fakes::MemoryLIDStore>(), std::make_shared<wa::fakes::MemoryContainer>());
    auto facts = wa::fake::testFacts();
    wa::client::ClientOptions opts;
    opts.SynchronousAck = true;
    // Never connected: the answers fail to send, which only logs.
    cli = wa::client::Client::create(wa::fakes::scriptedDeps(std::make_shared<wa::fakes::MemConnector>(facts), facts,
                                                             std::make_shared<kvt::FakeClock>(),
                                                             kvt::NoopLogger::instance(), device),
                                     opts);
    cli->AddEventHandler([this](const wa::Event& evt) {
      std::lock_guard lk(mu);
      if (const auto* m = evt.as<wa::events::Message>()) senders.push_back(m->Info.Sender);
      if (const auto* u = evt.as<wa::events::UndecryptableMessage>()) senders.push_back(u->Info.Sender);
    });
    bundle.registrationID = device->RegistrationID;
    bundle.deviceID = 5;
    bundle.signedPreKeyID = device->SignedPreKey.KeyID;
    bundle.signedPreKeyPub = device->SignedPreKey.Pair.Pub;
    if (device->SignedPreKey.Signature) bundle.signature = *device->SignedPreKey.Signature;
    bundle.identity = device->IdentityKey.Pub;
    WAWebProtobufsE2E::Message text;
    text.set_conversation("merhaba");
    plaintext = wa::fakes::peerPad(text.SerializeAsString());
  }

  // The node with its encrypted parts replaced by one sealed for the client under the address
  // it decrypts this sender's messages with; unchanged when the node names no sender.
  Node sealed(Node node) {
    auto info = wa::receive::parseMessageInfo(wa::receive::OwnJIDs{device->GetJID(), device->GetLID()}, nullptr, node);
    if (!info.ok()) return node;
    JID from = info.value->Sender;
    if (from.Server == wa::DefaultUserServer && !from.IsBot() && info.value->SenderAlt.Server == wa::HiddenUserServer)
      from = info.value->SenderAlt;
    auto peer = wa::fakes::SimPeer::create(from.SignalAddressUser(), from.Device);
    if (!peer || peer->startSession("9999", 5, bundle)) return node;
    auto part = peer->encrypt("9999", 5, plaintext);
    if (!part.ok()) return node;
    wa::binary::Nodes kids;
    for (const auto& c : node.GetChildren())
      if (c.Tag != "enc") kids.push_back(c);
    kids.push_back(Node{"enc", {{"type", part.value.type}, {"v", "2"}}, wa::binary::Bytes(part.value.data)});
    node.Content = std::move(kids);
    return node;
  }
};

bool namesASender(const JID& j) { return wa::IsUserAddress(j) || j.Server == wa::NewsletterServer; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Receiver rx;
  if (size < 1) return 0;
  auto parsed = kvt::fuzz::node(data + 1, size - 1, true);
  if (!parsed) return 0;
  parsed->Tag = "message";
  Node node = (data[0] & 1) ? rx.sealed(std::move(*parsed)) : std::move(*parsed);
  wa::receive::handleEncryptedMessage(*rx.cli, kvt::Context(), std::make_shared<const Node>(std::move(node)));
  auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), std::chrono::seconds(10));
  if (rx.cli->waitIdle(ctx)) std::abort();
  cancel();
  std::lock_guard lk(rx.mu);
  for (const auto& s : rx.senders)
    if (!namesASender(s)) std::abort();
  rx.senders.clear();
  return 0;
}
