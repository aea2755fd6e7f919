/*
 * Finishes the linking of this device once the server reports a successful pairing.
 * handlePairSuccess reads the stanza, claims the single pairing slot and starts a task, in which
 * handlePair checks the signed identity, adds the device's own signature, saves the device and
 * answers the server. A failure on the way puts the device's fields in memory back and, once the
 * device was saved, deletes it from the store as well. The task then clears the linking state,
 * releases the slot and dispatches either PairSuccess or PairError.
 */
#include "pair/pair_success.h"

#include <chrono>

#include "binary/attrs.h"
#include "client/core.h"
#include "client/session.h"
#include "crypto/mac.h"
#include "crypto/xeddsa.h"
#include "pair/pair_nodes.h"
#include "pair/pairing.h"
#include "proto/codec.h"
#include "types/user_address.h"
#include "waAdv/WAAdv.pb.h"
#include "waCompanionReg/WACompanionReg.pb.h"

namespace wa::pair {

using kvt::Context;
using kvt::Error;

namespace {

// The child's bytes when it is there; else nothing.
std::string childBytesOrEmpty(const binary::Node& parent, std::string_view tag) {
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  return found ? bytesText(child) : std::string();
}

// A missing child, a missing attribute and a value that is not text all give an empty string, so
// the caller can't tell them apart.
std::string childAttrText(const binary::Node& parent, std::string_view tag, std::string_view key) {
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  if (!found) return {};
  const auto* v = child.Attrs.find(key);
  const auto* s = v ? v->text() : nullptr;
  return s ? *s : std::string();
}

// A missing child gives an empty JID, which validPairDevice later refuses.
JID childAttrJID(const binary::Node& parent, std::string_view tag, std::string_view key) {
  auto [child, found] = parent.GetOptionalChildByTag(tag);
  if (!found) return {};
  return child.AttrGetter().OptionalJIDOrEmpty(key);
}

// What pairing changes on the device in memory, to be put back when it fails.
struct DeviceFields {
  store::AccountPtr account;
  std::optional<JID> id;
  JID lid;
  std::string businessName, platform;

  static DeviceFields of(const store::Device& d) {
    return {d.Account(), d.ID(), d.LID(), d.BusinessName(), d.Platform()};
  }
  // Reads Deleted() first: a device already deleted from the store keeps the ID and LID it has
  // now, and only the other fields are put back.
  void restore(store::Device& d) const {
    d.SetAccount(account);
    if (!d.Deleted()) {
      d.SetID(id);
      d.SetLID(lid);
    }
    d.SetBusinessName(businessName);
    d.SetPlatform(platform);
  }
};

}  // namespace

// Both must be user addresses, the first on the phone-number server and the second on the LID
// server. Swapped addresses are refused too.
bool validPairDevice(const JID& deviceJID, const JID& deviceLID) {
  return IsUserAddress(deviceJID) && deviceJID.Server == DefaultUserServer && IsUserAddress(deviceLID) &&
         deviceLID.Server == HiddenUserServer;
}

bool verifyAccountSignature(const WAAdv::ADVSignedDeviceIdentity& signedIdentity,
                            const crypto::KeyPair& identity, bool hosted) {
  // The signed message is prefix, details and this device's public identity key, in that order.
  // Including the own key ties the signature to this device, so one made for another device fails.
  // A key that doesn't convert or a signature not 64 bytes long is refused before any
  // verification.
  auto key = crypto::ToKey32(signedIdentity.accountsignaturekey());
  if (!key || signedIdentity.accountsignature().size() != 64) return false;
  std::string msg(hosted ? kHostedPrefix : kAccountSignaturePrefix);
  msg += signedIdentity.details();
  msg += crypto::AsBytes(identity.Pub);
  return crypto::XEdDSAVerify(*key, msg, signedIdentity.accountsignature());
}

kvt::Result<crypto::Signature64> generateDeviceSignature(
    const WAAdv::ADVSignedDeviceIdentity& signedIdentity, const crypto::KeyPair& identity) {
  // Same layout as the account's message but with its own prefix and the account's signature key
  // at the end, so the device signs for this account in particular. The order of the parts must
  // not change, or the signature no longer verifies.
  std::string msg(kDeviceSignaturePrefix);
  msg += signedIdentity.details();
  msg += crypto::AsBytes(identity.Pub);
  msg += signedIdentity.accountsignaturekey();
  return crypto::XEdDSASign(identity.Priv, msg);
}

kvt::Result<CheckedIdentity> checkDeviceIdentity(std::string_view advSecret,
                                                 const crypto::KeyPair& identity,
                                                 std::string_view container, PairRefusal* refusal) {
  // Pairs the answer meant for the server with the error meant for the caller; refusal may be null
  // when no answer is wanted.
  auto refuse = [&](const PairRefusal& r, Error err) {
    if (refusal) *refusal = r;
    return kvt::Result<CheckedIdentity>(std::move(err));
  };
  WAAdv::ADVSignedDeviceIdentityHMAC wrapped;
  if (Error err = waproto::Decode(container, &wrapped))
    return refuse(kRefuseInternal,
                  client::PairProtoError("failed to parse device identity container in pair success message", err));

  // The container is opened in layers: HMAC envelope, signed identity, identity details. Two
  // separate fields choose the hosted prefix: the envelope's account type for the HMAC here, and
  // the device type in the details for the account signature below.
  const bool hostedAccount = wrapped.accounttype() == WAAdv::HOSTED;
  std::string authenticated(hostedAccount ? kHostedPrefix : std::string_view());
  // For an account that is not hosted the prefix is empty and the HMAC covers the details alone.
  // It is checked before the inner bytes are decoded, so nothing from a container with a wrong
  // HMAC is parsed further.
  authenticated += wrapped.details();
  if (!crypto::constantTimeEqual(crypto::hmacSha256(advSecret, authenticated), wrapped.hmac()))
    return refuse(kRefuseHMAC, client::ErrInvalidDeviceIdentityHMAC);

  auto signedIdentity = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
  if (Error err = waproto::Decode(wrapped.details(), signedIdentity.get()))
    return refuse(kRefuseInternal,
                  client::PairProtoError("failed to parse signed device identity in pair success message", err));
  WAAdv::ADVDeviceIdentity details;
  if (Error err = waproto::Decode(signedIdentity->details(), &details))
    return refuse(kRefuseInternal,
                  client::PairProtoError("failed to parse device identity details in pair success message", err));

  if (!verifyAccountSignature(*signedIdentity, identity, details.devicetype() == WAAdv::HOSTED))
    return refuse(kRefuseSignature, client::ErrInvalidDeviceSignature);
  auto sig = generateDeviceSignature(*signedIdentity, identity);
  if (!sig.ok())
    return refuse(kRefuseInternal, kvt::errorf("failed to make device signature: %w", sig.err));
  // The signature goes into the same message that is returned, so both the stored account and the
  // answer to the server carry it.
  signedIdentity->set_devicesignature(std::string(crypto::AsBytes(sig.value)));
  return CheckedIdentity{std::move(signedIdentity), details.keyindex()};
}

void Pairing::sendPairError(const Context& ctx, client::Client& cli, const std::string& id, int code,
                            const std::string& text) {
  binary::Node answer{"iq",
                      {{"to", serverJID()}, {"type", "error"}, {"id", id}},
                      binary::Nodes{binary::Node{"error", {{"code", code}, {"text", text}}, {}}}};
  // A failed send is only logged, as the caller is already on its way out with an error of its
  // own.
  if (Error err = cli.sendNode(ctx, answer)) cli.log()->errorf("Failed to send pair error node: %v", err);
}

void Pairing::handlePairSuccess(const Context& ctx, const NodePtr& node) {
  auto cli = cli_.lock();
  if (!cli) return;
  auto ag = node->AttrGetter();
  const auto* idv = node->Attrs.find("id");
  const std::string* id = idv ? idv->text() : nullptr;
  if (!id) {
    // Without an id no answer can reach the server; the request is ignored.
    cli->log()->warnf("Ignoring pair-success request without an id");
    return;
  }
  // One pairing per device: a later request would overwrite the stored device, or delete it
  // when its own answer fails. The one pairing in hand releases the claim when it ends.
  if (cli->store()->ID() || pairBusy_.exchange(true)) {
    // With a stored ID the exchange in the condition is not run, so this refusal never leaves the
    // flag set. If the flag was already set, it stays so for the pairing in hand.
    cli->log()->warnf("Refusing pair-success request %s: %v", *id, Error(ErrAlreadyPaired));
    sendPairError(ctx, *cli, *id, kRefuseInternal.code, kRefuseInternal.text);
    return;
  }
  if (auto t = ag.OptionalUnixTime("t"); t && t->time_since_epoch().count() != 0) {
    // The server's time has whole seconds, so the local clock is rounded to the nearest second
    // before comparing. A clock at 12345600 ms rounds to 12346000; with a server time of 12350 s
    // the offset is 4000 ms. A missing or zero time leaves the offset as it was.
    int64_t serverMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    int64_t nowRounded = (cli->clock().nowMs() + 500) / 1000 * 1000;
    cli->serverTimeOffsetMs = serverMs - nowRounded;
  }
  const binary::Node& ps = node->GetChildByTag("pair-success");
  std::string container = childBytesOrEmpty(ps, "device-identity");
  JID deviceJID = childAttrJID(ps, "device", "jid");
  JID deviceLID = childAttrJID(ps, "device", "lid");
  std::string businessName = childAttrText(ps, "biz", "name");
  std::string platform = childAttrText(ps, "platform", "name");
  auto props = std::make_shared<WACompanionReg::ClientPairingProps>();
  // The properties are only passed on in the events, so a decoding failure is logged and pairing
  // goes on.
  if (Error err = waproto::Decode(childBytesOrEmpty(ps, "client-props"), props.get()))
    cli->log()->warnf("Failed to parse client pairing props: %v", err);
  std::shared_ptr<const WACompanionReg::ClientPairingProps> constProps = props;

  // The task holds strong references to this object and the client, and copies of the values read
  // from the stanza, so it does not depend on the node after this method returns.
  auto self = shared_from_this();
  std::string reqID = *id;
  auto work = [self, cli, container = std::move(container), reqID, businessName, platform, deviceJID,
               deviceLID, constProps](const Context& taskCtx) {
    Error err = self->handlePair(taskCtx, *cli, container, reqID, businessName, platform,
                                 deviceJID, deviceLID);
    // The linking ends here either way; its ephemeral secrets go with it.
    self->setLinking(nullptr);
    // After a success the stored ID refuses the next request.
    self->pairBusy_ = false;
    if (err) {
      // The connection is closed before the error event goes out.
      cli->log()->errorf("Failed to pair device: %v", err);
      cli->disconnect();
      cli->dispatchEvent(events::PairError{deviceJID, deviceLID, businessName, platform, constProps, err});
    } else {
      cli->log()->infof("Successfully paired %s", cli->store()->GetJID().String());
      // The follow-up holds the client weakly, so it does not keep it alive and does nothing once
      // it is gone.
      std::weak_ptr<client::Client> weak = cli;
      cli->spawn("unified session", [weak](const Context&) {
        if (auto c = weak.lock()) client::sendUnifiedSession(*c, false);
      });
      cli->dispatchEvent(events::PairSuccess{deviceJID, deviceLID, businessName, platform, constProps});
    }
  };
  // A task that was refused never runs the release inside it, so the claim is given back here;
  // otherwise later pairings would be refused as busy.
  if (!tasks_->spawn("pair success", std::move(work))) pairBusy_ = false;
}

Error Pairing::handlePair(const Context& ctx, client::Client& cli, std::string_view container,
                          const std::string& reqID, const std::string& businessName,
                          const std::string& platform, const JID& deviceJID, const JID& deviceLID) {
  // The steps run from checks to memory to store to answer. The fields are copied before the first
  // change, so that fail() can put them back at any point.
  store::Device& dev = *cli.store();
  const DeviceFields before = DeviceFields::of(dev);
  store::Ctx sctx(ctx.token(), cli.log());
  // Every refusal answers the server and leaves the device as it was in memory.
  auto fail = [&](const PairRefusal* answer, Error err) {
    // The answer is null when sending was itself what failed, since a second message would meet
    // the same connection.
    if (answer) sendPairError(ctx, cli, reqID, answer->code, answer->text);
    before.restore(dev);
    cli.pairedFlag() = false;
    return err;
  };

  // Without both addresses the device would be stored as paired but could never log in.
  if (!validPairDevice(deviceJID, deviceLID))
    return fail(&kRefuseInternal, kvt::errorf("%w (jid %s, lid %s)", Error(ErrPairSuccessDevice),
                                              deviceJID.String(), deviceLID.String()));

  PairRefusal refusal;
  auto checked = checkDeviceIdentity(dev.AdvSecretKey(), dev.IdentityKey, container, &refusal);
  if (!checked.ok()) {
    if (refusal.code == kRefuseHMAC.code && refusal.text == kRefuseHMAC.text)
      cli.log()->warnf("Invalid HMAC from pair success message");
    return fail(&refusal, checked.err);
  }
  auto& signedIdentity = *checked.value.identity;

  // Asked only after the identity has passed its checks and before the device is changed. Without
  // a callback the pairing is accepted.
  if (opts_.PrePairCallback && !opts_.PrePairCallback(deviceJID, platform, businessName))
    return fail(&kRefuseInternal, client::ErrPrePairCallbackRejected);

  dev.SetAccount(std::make_shared<const WAAdv::ADVSignedDeviceIdentity>(signedIdentity));
  auto primaryKey = crypto::ToKey32(signedIdentity.accountsignaturekey());
  // Same LID user with device 0, the main device, whose identity is stored below under the
  // account's signature key.
  JID primaryLID(deviceLID.User, deviceLID.RawAgent, 0, deviceLID.Server);

  // The answer leaves out the account's signature key, while the account set on the device keeps
  // it. Encoding comes before the save, so a failure here needs no deletion.
  WAAdv::ADVSignedDeviceIdentity selfSigned(signedIdentity);
  selfSigned.clear_accountsignaturekey();
  auto selfSignedBytes = waproto::Encode(selfSigned);
  if (!selfSignedBytes.ok())
    return fail(&kRefuseInternal,
                client::PairProtoError("failed to marshal self-signed device identity", selfSignedBytes.err));

  dev.SetID(deviceJID);
  dev.SetLID(deviceLID);
  dev.SetBusinessName(businessName);
  dev.SetPlatform(platform);
  // From a successful save on, a failure must also delete the device, or it would stay stored as
  // paired.
  if (Error err = dev.Save(sctx))
    return fail(&kRefuseInternal, client::PairDatabaseError("failed to save device store", err));

  client::StoreLIDPNMapping(cli, ctx, deviceLID, deviceJID);

  auto identities = dev.Identities();
  // The key can be dereferenced unchecked, because verifyAccountSignature has already refused one
  // that does not convert.
  Error idErr = !identities ? Error("device has no identity store")
                            : identities->PutIdentity(sctx, primaryLID.SignalAddressUser() + ":0", *primaryKey);
  if (idErr) {
    // Deletion has to come before fail(), whose restore step depends on whether the device is
    // deleted.
    if (Error del = dev.Delete(sctx)) cli.log()->errorf("Failed to delete device after pairing failure: %v", del);
    return fail(&kRefuseInternal, client::PairDatabaseError("failed to store main device identity", idErr));
  }

  // The state is set before the answer is sent, so a disconnect that follows it finds the pairing
  // already marked. The flag also precedes the wake-ups, so that a woken channel can see it.
  cli.forceAutoReconnect = false;
  cli.expectedDisconnectEvent().set();
  cli.pairedFlag() = true;
  for (const auto& ch : liveChannels()) ch->wake();

  binary::Node answer{
      "iq",
      {{"to", serverJID()}, {"type", "result"}, {"id", reqID}},
      binary::Nodes{binary::Node{
          "pair-device-sign",
          {},
          binary::Nodes{binary::Node{"device-identity",
                                     {{"key-index", checked.value.keyIndex}},
                                     binary::Bytes(std::move(selfSignedBytes.value))}}}}};
  // The server never got the confirmation, so the saved device is removed again and no error
  // answer is tried.
  if (Error err = cli.sendNode(ctx, answer)) {
    if (Error del = dev.Delete(sctx)) cli.log()->errorf("Failed to delete device after pairing failure: %v", del);
    return fail(nullptr, kvt::errorf("failed to send pairing confirmation: %w", err));
  }
  return {};
}

}  // namespace wa::pair
