/*
 * Sends one message in the "v" 3 transport form. SendFBMessage serializes the content into a
 * message application, tags those bytes with a one-time franking key, takes the send lock and
 * hands them to sendGroupV3 or sendDMV3 by the server part of the target. Both build their node
 * through prepareMessageNodeV3, which resolves users to devices and has encryptMessageForDevicesV3
 * make one ciphertext per device; a group send adds one shared sender-key ciphertext on top. The
 * fbSendParams filled by SendFBMessage travel unchanged through these steps. Control then returns
 * to SendFBMessage, which waits for the server's answer and compares participant hashes.
 */
#include "send/messenger_mode.h"

#include <exception>

#include "client/msg_id_gen.h"
#include "client/msg_ids.h"
#include "client/prekeys.h"
#include "crypto/mac.h"
#include "crypto/padding.h"
#include "groups/metadata.h"
#include "proto/codec.h"
#include "send/common.h"
#include "send/encrypt.h"
#include "users/usync.h"
#include "util/format.h"
#include "util/uuid.h"
#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waCommon/WACommon.pb.h"
#include "waConsumerApplication/WAConsumerApplication.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"
#include "waMsgTransport/WAMsgTransport.pb.h"

namespace wa::send {

using binary::Attrs;
using binary::Node;
using binary::Nodes;
using kvt::Error;
using Consumer = WAConsumerApplication::ConsumerApplication;
using MsgApp = WAMsgApplication::MessageApplication;
using Transport = WAMsgTransport::MessageTransport;

namespace {

// The secure random source throws only when the system cannot give randomness.
kvt::Result<std::string> secureRandom(size_t n) {
  try {
    return kvt::randomBytes(n);
  } catch (const std::exception& e) {
    return kvt::errorf("failed to read secure random bytes: %s", e.what());
  }
}

// A version-4 UUID as its 16 bytes.
kvt::Result<std::string> uuidBytes() {
  auto b = secureRandom(16);
  if (b.err) return b.err;
  // The high four bits of byte 6 become the version and the top two bits of byte 8 the variant:
  // 0xAB turns into 0x4B here, and 0xFF into 0xBF on the next line. The other 122 bits stay
  // random.
  b.value[6] = static_cast<char>((b.value[6] & 0x0F) | 0x40);
  b.value[8] = static_cast<char>((b.value[8] & 0x3F) | 0x80);
  return b;
}

// Compares the user part alone, so the account's other devices match too. An empty own user
// matches nothing, which keeps two empty users from counting as equal.
bool isOwnUser(const JID& device, const JID& own) { return !own.User.empty() && device.User == own.User; }

// Decides whether one device's failure ends the whole fan-out: while the context is live the
// result is an empty Error and the caller goes on to the next device; once it is done the error
// itself comes back.
Error maybeContextErr(const kvt::Context& ctx, const Error& err) { return ctx.done() ? err : Error(); }

}  // namespace

// --- attributes ---

messageAttrs getAttrsFromFBConsumerMessage(const Consumer& msg) {
  // The cases set either Type or MediaType, and the two lines after the branches complete the
  // Type. A voice note, for instance, gets MediaType "ptt" with an empty Type and leaves with Type
  // "media".
  messageAttrs a;
  const auto& payload = msg.payload();
  if (payload.has_content()) {
    using C = WAConsumerApplication::ConsumerApplication_Content;
    const auto& c = payload.content();
    switch (c.content_case()) {
      case C::kMessageText:
      case C::kExtendedTextMessage:
        a.Type = "text";
        break;
      case C::kImageMessage:
        a.MediaType = "image";
        break;
      case C::kVideoMessage:
        a.MediaType = "video";
        break;
      case C::kAudioMessage:
        a.MediaType = c.audiomessage().ptt() ? "ptt" : "audio";
        break;
      case C::kDocumentMessage:
        a.MediaType = "document";
        break;
      case C::kStickerMessage:
        a.MediaType = "sticker";
        break;
      case C::kLocationMessage:
      case C::kLiveLocationMessage:
        a.MediaType = "location";
        break;
      case C::kContactMessage:
        a.MediaType = "vcard";
        break;
      case C::kContactsArrayMessage:
        a.MediaType = "contact_array";
        break;
      case C::kViewOnceMessage:
        // A view-once message holding neither an image nor a video leaves both fields empty and so
        // falls back to Type "text".
        if (c.viewoncemessage().has_imagemessage()) a.MediaType = "image";
        else if (c.viewoncemessage().has_videomessage()) a.MediaType = "video";
        break;
      case C::kReactionMessage:
        a.Type = "reaction";
        // DecryptFail ends up in two places of the node, on each per-device "enc" and in "meta";
        // see prepareMessageNodeV3.
        a.DecryptFail = "hide";
        break;
      case C::kEditMessage:
        a.Type = "text";
        a.Edit = "1";
        a.DecryptFail = "hide";
        break;
      case C::kPollCreationMessage:
        a.Type = "poll";
        a.PollType = "creation";
        break;
      case C::kPollUpdateMessage:
        a.Type = "poll";
        a.DecryptFail = "hide";
        a.PollType = "vote";
        break;
      default:
        break;
    }
  } else if (payload.has_applicationdata() && payload.applicationdata().has_revoke()) {
    // A revoke sits in the application data, not in the content, so it is looked for only when the
    // payload has no content.
    a.Type = "text";
    // An unset fromme reads as false in protobuf and therefore yields "8".
    a.Edit = payload.applicationdata().revoke().key().fromme() ? "7" : "8";
    a.DecryptFail = "hide";
  }
  // The order matters: the media rule has to run before the "text" fallback, or every media
  // message would be labelled as text.
  if (!a.MediaType.empty() && a.Type.empty()) a.Type = "media";
  if (a.Type.empty()) a.Type = "text";
  return a;
}

messageAttrs getAttrsFromFBMessage(const google::protobuf::MessageLite& msg) {
  if (const auto* c = dynamic_cast<const Consumer*>(&msg)) return getAttrsFromFBConsumerMessage(*c);
  // The braces fill messageAttrs by position, so reordering its fields would silently change these
  // values. An Armadillo message gets the same pair whatever it contains.
  if (dynamic_cast<const WAArmadilloApplication::Armadillo*>(&msg)) return {"media", "document", "", "", ""};
  return {"text", "", "", "", ""};
}

std::string frankingTag(std::string_view frankingKey, std::string_view messageApplication) {
  // The tag covers the serialized bytes, not the message object. Protobuf encoding is not
  // guaranteed to be canonical, so the caller must tag exactly the bytes it later sends; a second
  // encoding could break the match.
  return crypto::hmacSha256(frankingKey, messageApplication);
}

std::unique_ptr<TransportPayload> applicationTransportPayload(std::string messageApplication) {
  auto p = std::make_unique<TransportPayload>();
  // The bytes are embedded as they are and not parsed or encoded again, which keeps the franking
  // tag valid for them.
  p->mutable_applicationpayload()->set_payload(std::move(messageApplication));
  p->mutable_applicationpayload()->set_version(2);
  p->set_futureproof(WACommon::PLACEHOLDER);
  return p;
}

// --- per-device encryption ---

kvt::Result<Node> encryptMessageForDeviceV3(const kvt::Context& ctx, client::Client& cli, const store::Ctx& sctx,
                                            const TransportPayload* payload, const TransportSKDM* skdm,
                                            const TransportDSM* dsm,
                                            const std::optional<store::PreKeyBundle>& bundle, const Attrs& encAttrs,
                                            const JID& device, const std::map<std::string, bool>* existing) {
  // Needs either a bundle, from which a session is built, or a session that already exists. The
  // payload, skdm and dsm pointers may be null, and each is copied into the transport only when
  // set: a direct message passes a payload, a group send only the skdm.
  auto suite = signalSuite(cli);
  if (suite.err) return suite.err;
  store::SignalAddress addr{device.SignalAddressUser(), device.Device};
  if (bundle) {
    cli.log()->debugf("Processing prekey bundle for %s", device.String());
    Error err = suite.value->ProcessBundle(sctx, addr, *bundle);
    // The stored identity is dropped and the bundle tried again just once, and only for an
    // untrusted-identity error with AutoTrustIdentity on. Any other error, or a failure of the
    // second try, falls through to the check below.
    if (err && store::SignalErrorCode(err) == store::SignalErrUntrustedIdentity && cli.options().AutoTrustIdentity) {
      cli.log()->warnf("Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying",
                       err, device.String());
      if (Error cerr = clearUntrustedIdentity(ctx, cli, device))
        return kvt::errorf("failed to clear untrusted identity: %w", cerr);
      err = suite.value->ProcessBundle(sctx, addr, *bundle);
    }
    if (err) return kvt::errorf("failed to process prekey bundle: %w", err);
  } else {
    bool has = false;
    std::string addrText = addr.String();
    // An entry in the map is final, even when it says false; the store is asked only for an
    // address the map lacks or when no map was given.
    if (existing && existing->count(addrText)) {
      has = existing->at(addrText);
    } else {
      auto c = suite.value->ContainsSession(sctx, addr);
      if (c.err) return c.err;
      has = c.value;
    }
    // A device whose bundle could not be fetched ends here. In the fan-out this costs that one
    // device, not the send.
    if (!has) return Error(client::ErrNoSignalSession);
  }

  Transport t;
  if (payload) *t.mutable_payload() = *payload;
  auto* integral = t.mutable_protocol()->mutable_integral();
  // Padding an empty string gives the padding alone. It travels as a field inside the transport,
  // which is why the encoded transport goes to Encrypt without being padded again.
  std::string pad = crypto::padMessage("");
  integral->set_padding(pad);
  if (dsm) *integral->mutable_dsm() = *dsm;
  if (skdm) *t.mutable_protocol()->mutable_ancillary()->mutable_skdm() = *skdm;
  auto plain = waproto::Encode(t);
  if (plain.err) return kvt::errorf("failed to marshal message transport: %w", plain.err);
  auto ct = suite.value->Encrypt(sctx, addr, plain.value);
  if (ct.err) return kvt::errorf("cipher encryption failed: %w", ct.err);
  // "pkmsg" marks a ciphertext that also carries what the receiver needs to set up the session,
  // "msg" one for a session already established.
  Attrs attrs{{"v", "3"}, {"type", ct.value.PreKey ? "pkmsg" : "msg"}};
  for (const auto& [k, v] : encAttrs) attrs.set(k, v);
  return Node{"enc", std::move(attrs), binary::Bytes(std::move(ct.value.Data))};
}

kvt::Result<Node> encryptMessageForDeviceAndWrapV3(const kvt::Context& ctx, client::Client& cli,
                                                   const store::Ctx& sctx, const TransportPayload* payload,
                                                   const TransportSKDM* skdm, const TransportDSM* dsm,
                                                   const std::optional<store::PreKeyBundle>& bundle,
                                                   const Attrs& encAttrs, const JID& device,
                                                   const std::map<std::string, bool>* existing) {
  auto enc = encryptMessageForDeviceV3(ctx, cli, sctx, payload, skdm, dsm, bundle, encAttrs, device, existing);
  if (enc.err) return enc.err;
  // The "jid" names the device this ciphertext is for. sendDMV3 reads it back to see whether the
  // recipient was reached.
  return Node{"to", {{"jid", device}}, Nodes{std::move(enc.value)}};
}

kvt::Result<Nodes> encryptMessageForDevicesV3(const kvt::Context& ctx, client::Client& cli,
                                              const std::vector<JID>& devices, const std::string& id,
                                              const TransportPayload* payload, const JID& own,
                                              const TransportSKDM* skdm, const TransportDSM* dsm,
                                              const Attrs& encAttrs) {
  // A device that fails is logged and left out, so the result may be shorter than the device list
  // or even empty without being an error. Only a missing suite, a failed prefetch or save, or an
  // ended context fails the whole call.
  auto suite = signalSuite(cli);
  if (suite.err) return suite.err;
  std::vector<JID> targets;
  std::vector<std::string> addrs;
  for (const auto& d : devices) {
    // Full equality drops just the sending device; the account's other devices stay in the list.
    if (d == own) continue;
    targets.push_back(d);
    // targets and addrs grow together, so index i means the same device in both. Signal user "123"
    // with device 4 gives "123:4", the key under which the session is looked up in Found.
    addrs.push_back(d.SignalAddressUser() + ":" + std::to_string(d.Device));
  }
  auto cached = suite.value->WithCachedSessions(storeCtx(ctx, cli), addrs);
  if (cached.err) return kvt::errorf("failed to prefetch sessions: %w", cached.err);
  // All encryption below must go through this context, and PutCachedSessions must get the same
  // one, because the loaded sessions and their changes belong to it.
  const store::Ctx& cctx = cached.value.Ctx;

  std::vector<JID> missing;
  // A device needs a bundle both when its address is absent from Found and when it is there with
  // false.
  for (size_t i = 0; i < targets.size(); ++i)
    if (auto it = cached.value.Found.find(addrs[i]); it == cached.value.Found.end() || !it->second)
      missing.push_back(targets[i]);
  // Stays unset when every device has a session, which saves the request. A device without a
  // bundle in the answer is still tried and then fails for want of a session.
  std::optional<std::map<JID, std::optional<store::PreKeyBundle>>> bundles;
  if (!missing.empty()) bundles = client::fetchPreKeysNoError(ctx, cli, missing);

  Nodes out;
  for (const auto& d : targets) {
    std::optional<store::PreKeyBundle> bundle;
    if (bundles)
      if (auto it = bundles->find(d); it != bundles->end()) bundle = it->second;
    // Only the account's own devices get the device-sent part, which names the chat the message
    // went to. The recipient's devices get the payload without it.
    const TransportDSM* deviceDSM = isOwnUser(d, own) ? dsm : nullptr;
    auto r = encryptMessageForDeviceAndWrapV3(ctx, cli, cctx, payload, skdm, deviceDSM, bundle, encAttrs, d,
                                              &cached.value.Found);
    if (r.err) {
      // Leaving here gives up the ciphertexts made so far and does not write the cached sessions
      // back.
      if (Error cerr = maybeContextErr(ctx, r.err)) return cerr;
      cli.log()->warnf("Failed to encrypt %s for %s: %v", id, d.String(), r.err);
      continue;
    }
    out.push_back(std::move(r.value));
  }
  // Encrypting advances each session's ratchet, so the new state has to be stored before the node
  // goes out. If it were lost, the next send would reuse message keys; a failed save therefore
  // stops the send.
  if (Error err = suite.value->PutCachedSessions(cctx)) return kvt::errorf("failed to save cached sessions: %w", err);
  return out;
}

// --- the node ---

kvt::Result<PreparedNodeV3> prepareMessageNodeV3(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                                                 const TransportPayload* payload, const TransportSKDM* skdm,
                                                 MessageDebugTimings& timings, const fbSendParams& p,
                                                 const std::vector<JID>& users) {
  int64_t start = cli.clock().nowMs();
  auto devices = users::GetUserDevices(ctx, cli, users);
  timings.GetDevices = since(cli, start);
  if (devices.err) return kvt::errorf("failed to get device list: %w", devices.err);

  Attrs attrs{{"id", id}, {"type", p.attrs.Type}, {"to", p.to}};
  if (!p.attrs.Edit.empty()) attrs.set("edit", p.attrs.Edit);
  Attrs encAttrs;
  // In a group send payload is null and the per-device nodes carry only the sender key, so the
  // media type is left off here and put on the "skmsg" node by sendGroupV3.
  if (payload && !p.attrs.MediaType.empty()) encAttrs.set("mediatype", p.attrs.MediaType);
  if (!p.attrs.DecryptFail.empty()) encAttrs.set("decrypt-fail", p.attrs.DecryptFail);

  // Built for every send and passed on unconditionally; encryptMessageForDevicesV3 decides which
  // devices receive it.
  TransportDSM dsm;
  dsm.set_destinationjid(p.to.String());
  dsm.set_phash("");
  start = cli.clock().nowMs();
  auto to = encryptMessageForDevicesV3(ctx, cli, devices.value, id, payload, p.own, skdm, &dsm, encAttrs);
  timings.PeerEncrypt = since(cli, start);
  if (to.err) return to.err;

  auto requestID = uuidBytes();
  if (requestID.err) return requestID.err;
  Nodes content;
  content.push_back(Node{"participants", {}, std::move(to.value)});
  Attrs meta;
  if (!p.attrs.PollType.empty()) meta.set("polltype", p.attrs.PollType);
  if (!p.attrs.DecryptFail.empty()) meta.set("decrypt-fail", p.attrs.DecryptFail);
  // The node is added only when it has something to say: a poll vote gives polltype "vote" and
  // decrypt-fail "hide", while a plain text message gets no "meta" at all.
  if (!meta.empty()) content.push_back(Node{"meta", std::move(meta), {}});
  // The tag travels outside the ciphertext, while the key it was made with is inside the encrypted
  // application metadata. Whoever relays the node sees the tag but not the key.
  content.push_back(Node{"franking", {}, Nodes{Node{"franking_tag", {}, binary::Bytes(p.frankingTag)}}});
  content.push_back(Node{"trace", {}, Nodes{Node{"request_id", {}, binary::Bytes(std::move(requestID.value))}}});
  PreparedNodeV3 out;
  out.node = Node{"message", std::move(attrs), std::move(content)};
  // This is the full device list, including the sending device and those that could not be
  // encrypted for, because the participant hash is taken over it. It may be moved only now, after
  // the encryption has read it.
  out.devices = std::move(devices.value);
  return out;
}

kvt::Result<SentV3> sendGroupV3(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                                const std::string& messageApplication, MessageDebugTimings& timings,
                                const fbSendParams& p) {
  int64_t start = cli.clock().nowMs();
  auto meta = groups::getCachedGroupData(ctx, cli, p.to);
  timings.GetParticipants = since(cli, start);
  if (meta.err) return kvt::errorf("failed to get group members: %w", meta.err);

  auto suite = signalSuite(cli);
  if (suite.err) return suite.err;
  // The same group text and own address must be used for the distribution message and for
  // GroupEncrypt, since together they select the sender key.
  std::string group = p.to.String();
  store::SignalAddress self{p.own.SignalAddressUser(), p.own.Device};
  store::Ctx sctx = storeCtx(ctx, cli);
  // Has to come before GroupEncrypt. The distribution message holds the sender key's current chain
  // position, and encrypting moves the chain forward; made afterwards, it would let new receivers
  // read later messages but not this one.
  auto dist = suite.value->CreateSenderKeyDistribution(sctx, group, self);
  if (dist.err)
    return kvt::errorf("failed to create sender key distribution message to send %s to %s: %w", id, group, dist.err);
  TransportSKDM skdm;
  skdm.set_groupid(group);
  skdm.set_axolotlsenderkeydistributionmessage(dist.value);

  // The content is encrypted once in this body for the whole group. The per-device transports
  // carry only the sender key distribution that opens it, and they go to every member device on
  // each send, as no record of earlier recipients is consulted.
  Transport body;
  *body.mutable_payload() = *applicationTransportPayload(messageApplication);
  body.mutable_protocol()->mutable_integral()->set_padding(crypto::padMessage(""));
  auto* backup = body.mutable_protocol()->mutable_ancillary()->mutable_backupdirective();
  backup->set_messageid(id);
  backup->set_actiontype(WAMsgTransport::MessageTransport_Protocol_Ancillary_BackupDirective_ActionType_UPSERT);
  auto plain = waproto::Encode(body);
  if (plain.err) return kvt::errorf("failed to marshal message transport: %w", plain.err);
  start = cli.clock().nowMs();
  auto ct = suite.value->GroupEncrypt(sctx, group, self, plain.value);
  timings.GroupEncrypt = since(cli, start);
  if (ct.err) return kvt::errorf("failed to encrypt group message to send %s to %s: %w", id, group, ct.err);

  // The null payload is what makes the fan-out carry the key alone.
  auto prepared = prepareMessageNodeV3(ctx, cli, id, nullptr, &skdm, timings, p, meta.value.Members);
  if (prepared.err) return prepared.err;
  SentV3 out;
  out.phash = client::participantListHashV2(prepared.value.devices);
  Node& node = prepared.value.node;
  // The group node states the hash itself, whereas sendDMV3 keeps it only for comparison with the
  // server's answer.
  node.Attrs.set("phash", out.phash);
  Attrs encAttrs{{"v", "3"}, {"type", "skmsg"}};
  if (!p.attrs.MediaType.empty()) encAttrs.set("mediatype", p.attrs.MediaType);
  // The children are taken out, extended by the shared ciphertext and put back, so "enc" follows
  // what prepareMessageNodeV3 added.
  Nodes content = node.GetChildren();
  content.push_back(Node{"enc", std::move(encAttrs), binary::Bytes(std::move(ct.value))});
  node.Content = std::move(content);

  start = cli.clock().nowMs();
  auto data = cli.sendNodeAndGetData(ctx, node);
  timings.Send = since(cli, start);
  if (data.err) return kvt::errorf("failed to send message node: %w", data.err);
  out.data = std::move(data.value);
  return out;
}

kvt::Result<SentV3> sendDMV3(const kvt::Context& ctx, client::Client& cli, const std::string& id,
                             const std::string& messageApplication, MessageDebugTimings& timings,
                             const fbSendParams& p) {
  auto payload = applicationTransportPayload(messageApplication);
  // The own account is listed as a second user so that its other devices get a copy of the
  // outgoing message.
  auto prepared = prepareMessageNodeV3(ctx, cli, id, payload.get(), nullptr, timings, p, {p.to, p.own.ToNonAD()});
  if (prepared.err) return prepared.err;
  // A message that reaches none of the recipient's devices is not a success.
  bool reachesRecipient = false;
  // Looks at the nodes that were really built, not at the device list, because the fan-out skips
  // failed devices silently. If only own devices could be encrypted for, no "to" node has the
  // recipient's user and the call fails before anything is sent.
  for (const auto& c : prepared.value.node.GetChildByTag("participants").GetChildren()) {
    const auto* j = c.Attrs.find("jid");
    if (j && j->jid() && j->jid()->User == p.to.User) reachesRecipient = true;
  }
  if (!reachesRecipient) return kvt::errorf("%w %s", ErrNoRecipientDevice, p.to.String());

  SentV3 out;
  out.phash = client::participantListHashV2(prepared.value.devices);
  int64_t start = cli.clock().nowMs();
  auto data = cli.sendNodeAndGetData(ctx, prepared.value.node);
  timings.Send = since(cli, start);
  if (data.err) return kvt::errorf("failed to send message node: %w", data.err);
  out.data = std::move(data.value);
  return out;
}

// --- the public send ---

SendResult SendFBMessage(const kvt::Context& ctx, client::Client* cliPtr, const JID& to,
                         const google::protobuf::MessageLite& message,
                         const WAMsgApplication::MessageApplication_Metadata* metadata,
                         const std::vector<SendRequestExtra>& extras) {
  // Every failure is reported in r.err. From the point where the ID is set, the result also
  // carries the ID and the timings gathered so far.
  SendResult r;
  if (!cliPtr) {
    r.err = client::ErrClientIsNil;
    return r;
  }
  client::Client& cli = *cliPtr;
  if (extras.size() > 1) {
    r.err = Error("only one extra parameter may be provided to SendMessage");
    return r;
  }
  // A copy, because an empty ID and a zero timeout are replaced by defaults further down.
  SendRequestExtra req = extras.empty() ? SendRequestExtra{} : extras[0];

  auto app = std::make_shared<MsgApp>();
  auto* sub = app->mutable_payload()->mutable_subprotocol();
  sub->set_futureproof(WACommon::PLACEHOLDER);
  if (const auto* consumer = dynamic_cast<const Consumer*>(&message)) {
    auto enc = waproto::Encode(*consumer);
    if (enc.err) {
      r.err = kvt::errorf("failed to marshal consumer message: %w", enc.err);
      return r;
    }
    sub->mutable_consumermessage()->set_payload(std::move(enc.value));
    sub->mutable_consumermessage()->set_version(1);
  } else if (const auto* arm = dynamic_cast<const WAArmadilloApplication::Armadillo*>(&message)) {
    auto enc = waproto::Encode(*arm);
    if (enc.err) {
      r.err = kvt::errorf("failed to marshal armadillo message: %w", enc.err);
      return r;
    }
    sub->mutable_armadillo()->set_payload(std::move(enc.value));
    sub->mutable_armadillo()->set_version(1);
  } else {
    r.err = kvt::errorf("unsupported message type %s", message.GetTypeName());
    return r;
  }

  auto frankingKey = secureRandom(32);
  if (frankingKey.err) {
    r.err = frankingKey.err;
    return r;
  }
  auto* md = app->mutable_metadata();
  // The caller's metadata must be copied first: the assignment replaces the whole message and
  // would wipe the franking fields if it came after them.
  if (metadata) *md = *metadata;
  md->set_frankingversion(0);
  md->set_frankingkey(frankingKey.value);
  fbSendParams p;
  p.attrs = getAttrsFromFBMessage(message);
  // Encoded once, after the metadata is complete. These bytes are both what the tag is computed
  // over and what is sent, so nothing may change app between here and the send.
  auto appBytes = waproto::Encode(*app);
  if (appBytes.err) {
    r.err = kvt::errorf("failed to marshal message application: %w", appBytes.err);
    return r;
  }
  p.frankingTag = frankingTag(frankingKey.value, appBytes.value);

  if (to.Device > 0 && !req.Peer) {
    r.err = ErrRecipientHasDevice;
    return r;
  }
  std::optional<JID> ownID = cli.store() ? cli.store()->ID() : std::nullopt;
  if (!ownID) {
    r.err = client::ErrNoDeviceJID;
    return r;
  }
  p.to = to;
  p.own = *ownID;
  if (req.Timeout.count() == 0) req.Timeout = kDefaultSendTimeout;
  if (req.ID.empty()) req.ID = client::GenerateMessageID(&cli);
  r.resp.ID = req.ID;
  MessageDebugTimings& timings = r.resp.DebugTimings;

  int64_t start = cli.clock().nowMs();
  // Taken only after the local preparation has succeeded, so a bad message never queues. The guard
  // below is created once the lock is really held and keeps it until the function returns,
  // including the wait for the answer; sends of one client therefore run one after another.
  if (Error err = cli.messageSendLock.acquire(ctx)) {
    r.err = err;
    return r;
  }
  LockHold hold{cli.messageSendLock};
  timings.Queue = since(cli, start);
  if (!req.Peer) {
    // Recorded before anything goes out, so the entry is already there when a device reacts to the
    // message. If it cannot be stored, nothing is sent.
    if (Error err = recentMessages(cli).addRecentMessage(ctx, to, req.ID, nullptr, app)) {
      r.err = err;
      return r;
    }
  }

  // The waiter is registered before the node is sent; otherwise a quick answer could arrive with
  // nobody waiting for it. A failure to send must withdraw it again, as done below.
  auto answer = cli.waitResponse(req.ID);
  kvt::Result<SentV3> sent;
  if (to.Server == GroupServer) {
    sent = sendGroupV3(ctx, cli, req.ID, appBytes.value, timings, p);
  } else if (to.Server == MessengerServer || to.Server == DefaultUserServer) {
    if (req.Peer) sent = Error("peer messages to fb are not yet supported");
    else sent = sendDMV3(ctx, cli, req.ID, appBytes.value, timings, p);
  } else {
    sent = kvt::errorf("%w %s", client::ErrUnknownServer, to.Server);
  }
  if (sent.err) {
    cli.cancelResponse(req.ID, answer);
    r.err = sent.err;
    return r;
  }

  auto answered =
      awaitSendAnswer(ctx, cli, req.ID, answer, req.Timeout, cli.clock().nowMs(), sent.value.data, timings);
  if (answered.err) {
    r.err = answered.err;
    return r;
  }
  const client::NodePtr& resp = answered.value;
  // An error read from the answer does not end the function, so the hash comparison below still
  // runs.
  r.err = readSendAnswer(*resp, r.resp);

  const auto* ph = resp->Attrs.find("phash");
  std::string serverHash = ph ? ph->toString() : std::string();
  // An answer without a hash is not a mismatch. A differing one leaves r.err alone: the message
  // was sent, but the cached list behind it is out of date.
  if (!serverHash.empty() && serverHash != sent.value.phash) {
    cli.log()->warnf(
        "Server returned different participant list hash when sending to %s. Some devices may not have received "
        "the message.",
        to.String());
    if (to.Server == GroupServer) {
      // Dropping the entry makes the next send load a fresh member list. A new context is used for
      // the lock, so the clean-up still works when the caller's context has ended; if the lock is
      // not obtained, the entry simply stays.
      client::GroupCacheLock lk(cli.groupCache, kvt::Context());
      if (lk.ok()) cli.groupCache.eraseLocked(to);
    } else if (!cli.userDevicesCacheLock.acquire(kvt::Context())) {
      cli.userDevicesCache.erase(to);
      cli.userDevicesCacheLock.release();
    }
  }
  return r;
}

}  // namespace wa::send
