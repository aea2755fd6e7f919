/*
 * Takes the server's linking requests and notifications for one client. "iq" nodes reach handleIQ,
 * which passes pair-device and pair-success on; notifications reach PairingRouter, which keeps the
 * pairing types and forwards the rest. Client and QR channels are held through weak pointers, so
 * each use locks them first and has a path for a client that is gone. The ADV secret in the device
 * store links the parts: QR texts are built from the store, and a rotation replaces the secret and
 * then tells the open channels.
 */
#include "pair/pairing.h"

#include "client/core.h"
#include "util/base64.h"
#include "util/uuid.h"

namespace wa::pair {

using kvt::Context;
using kvt::Error;

namespace {

// A missing "from", or one that does not hold a JID, counts as not sent by the server.
bool fromServer(const binary::Node& node) {
  const auto* from = node.Attrs.find("from");
  const JID* jid = from ? from->jid() : nullptr;
  return jid && *jid == JID("", DefaultUserServer);
}

}  // namespace

std::shared_ptr<Pairing> Pairing::create(const std::shared_ptr<client::Client>& cli, PairingOptions opts) {
  return std::shared_ptr<Pairing>(new Pairing(cli, std::move(opts)));
}

// Dereferences cli for its log and task context, so create needs a non-null client.
Pairing::Pairing(const std::shared_ptr<client::Client>& cli, PairingOptions opts)
    : cli_(cli), opts_(std::move(opts)),
      // Cancelled with the client's own tasks when the client ends.
      tasks_(std::make_shared<kvt::TaskGroup>(cli->log(), cli->tasks().context())) {}

Pairing::~Pairing() { tasks_->close(); }

// Prunes while it copies: expired and closed channels are erased from the list, the others are
// returned as strong pointers. Callers therefore run startEmitter or rotate after mu_ is released,
// on channels that cannot vanish meanwhile.
std::vector<std::shared_ptr<QRChannelState>> Pairing::liveChannels() {
  std::lock_guard lk(mu_);
  std::vector<std::shared_ptr<QRChannelState>> out;
  for (auto it = channels_.begin(); it != channels_.end();) {
    auto ch = it->lock();
    if (!ch || ch->closed()) {
      it = channels_.erase(it);
      continue;
    }
    out.push_back(std::move(ch));
    ++it;
  }
  return out;
}

kvt::Result<std::shared_ptr<QRChannel>> Pairing::GetQRChannel(const Context& ctx) {
  auto cli = cli_.lock();
  if (!cli) return kvt::Error(client::ErrClientIsNil);
  if (cli->isConnected()) return kvt::Error(client::ErrQRChannelAfterConnect);
  if (cli->store()->ID()) return kvt::Error(client::ErrQRChannelWithStoredID);
  auto state = std::make_shared<QRChannelState>(cli, ctx, tasks_, opts_.SendPasskeyConfirmation);
  // The handler captures the state strongly, while channels_ below gets only a weak reference and
  // does not keep the channel alive.
  state->setHandlerID(cli->AddEventHandler([state](const Event& evt) { state->handleEvent(evt); }));
  {
    std::lock_guard lk(mu_);
    channels_.push_back(state);
  }
  return state->output();
}

void Pairing::handleIQ(const Context& ctx, const NodePtr& node) {
  const auto& children = node->GetChildren();
  // The size check comes first, so front() below has an element to read.
  if (children.size() != 1 || !fromServer(*node)) return;
  const std::string& tag = children.front().Tag;
  if (tag == "pair-device") handlePairDevice(ctx, node);
  else if (tag == "pair-success") handlePairSuccess(ctx, node);
}

void Pairing::handlePairDevice(const Context& ctx, const NodePtr& node) {
  auto cli = cli_.lock();
  if (!cli) return;
  cli->pairedFlag() = false;
  binary::Attrs ackAttrs{{"type", "result"}};
  if (const auto* from = node->Attrs.find("from")) ackAttrs.set("to", *from);
  if (const auto* id = node->Attrs.find("id")) ackAttrs.set("id", *id);
  // A failed acknowledgement is logged and the codes are still handed out.
  if (Error err = cli->sendNode(ctx, binary::Node{"iq", std::move(ackAttrs), {}}))
    cli->log()->warnf("Failed to send acknowledgement for pair-device request: %v", err);

  const PairClientType type = getQRClientType(opts_.QRClientType);
  std::vector<std::string> codes;
  const auto& refs = node->GetChildByTag("pair-device").GetChildren();
  // A bad entry costs just itself: of three refs with a malformed second one, the first and third
  // still become codes, in the server's order.
  for (size_t i = 0; i < refs.size(); ++i) {
    const binary::Node& ref = refs[i];
    if (ref.Tag != "ref") {
      cli->log()->warnf("pair-device node contains unexpected child tag %s at index %d", ref.Tag, i);
      continue;
    }
    const binary::Bytes* bytes = ref.Content.bytes();
    if (!bytes) {
      cli->log()->warnf("pair-device node contains unexpected child content type %T at index %d",
                        kvt::TypeName{ref.Content.typeName()}, i);
      continue;
    }
    codes.push_back(makeQRData(*cli->store(), bytes->view(), type));
  }
  // The codes carry the ADV secret, so they go straight to the channels and never into an event.
  for (const auto& ch : liveChannels()) ch->startEmitter(codes);
}

void Pairing::rotateADVSecret() {
  auto cli = cli_.lock();
  if (!cli) return;
  store::Device& dev = *cli->store();
  // Read before the setter below replaces it, because the event carries both the old and the new
  // secret for the channels to swap in their codes.
  std::string old = dev.AdvSecretKey();
  std::string fresh = kvt::randomBytes(32);
  dev.SetAdvSecretKey(fresh);
  events::RotateADVSecret evt{kvt::base64::encode(old, kvt::base64::Form::Std),
                              kvt::base64::encode(fresh, kvt::base64::Form::Std)};
  for (const auto& ch : liveChannels()) ch->rotate(evt);
}

// --- notifications ---

PairingRouter::PairingRouter(std::shared_ptr<Pairing> pairing,
                             std::shared_ptr<client::NotificationRouter> next)
    : pairing_(std::move(pairing)), next_(std::move(next)) {}

void PairingRouter::handleNotification(const Context& ctx, client::Client& cli,
                                       const client::HookNode& node) {
  const auto* tv = node->Attrs.find("type");
  // A missing or non-text type becomes an empty string, which matches neither pairing type and
  // goes to the wrapped router.
  const std::string type = tv && tv->text() ? *tv->text() : std::string();
  if (type == "companion_reg_refresh") {
    if (node->GetOptionalChildByTag("companion_reg_refresh").second ||
        node->GetOptionalChildByTag("pair-device-rotate-qr").second)
      pairing_->rotateADVSecret();
    else
      cli.log()->debugf("Unrecognized companion reg refresh notification: %s", node->LogString());
  } else if (type == "link_code_companion_reg") {
    // Only starts a task, so the acknowledgement below does not wait for the key exchange or
    // depend on its outcome.
    pairing_->tryHandleCodePairNotification(ctx, node);
  } else {
    // Returns before the acknowledgement below, which is meant for the pairing types alone.
    if (next_) next_->handleNotification(ctx, cli, node);
    return;
  }
  if (Error err = cli.sendNode(ctx, client::stubAckFor(*node)))
    cli.log()->warnf("Failed to send acknowledgement for notification: %v", err);
}

void PairingRouter::handleCallEvent(const Context& ctx, client::Client& cli, const client::HookNode& node) {
  if (next_) next_->handleCallEvent(ctx, cli, node);
}

void registerPairingHandlers(client::Client& cli, const std::shared_ptr<Pairing>& pairing) {
  // The handler owns the Pairing, while the Pairing refers to the client weakly, so the two do not
  // keep each other alive.
  cli.setNodeHandler("iq", [pairing](const Context& ctx, NodePtr node) { pairing->handleIQ(ctx, node); });
  // The current router is read as an argument before the assignment replaces it, and so becomes
  // the next one in the chain.
  cli.hooks().notifications = std::make_shared<PairingRouter>(pairing, cli.hooks().notifications);
}

}  // namespace wa::pair
