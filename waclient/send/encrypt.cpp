/*
 * Turns an outgoing protobuf message into an encrypted stanza. prepareMessageNode looks up the
 * recipients' devices, derives the stanza's attributes from the content, has
 * encryptMessageForDevices make a "to" node per device, and lets getMessageContent put the
 * children together. The fan-out loads the sessions into a cached store context, works on them
 * there and writes them back once at the end. A device that cannot be encrypted for is logged and
 * left out, while a failure in a step shared by the devices, or an ended context, fails the send.
 * Peer messages take a shorter path with a single ciphertext.
 */
#include "send/encrypt.h"

#include <chrono>
#include <mutex>
#include <set>

#include "crypto/padding.h"
#include "client/prekeys.h"
#include "proto/codec.h"
#include "send/common.h"
#include "types/events.h"
#include "users/usync.h"
#include "util/format.h"
#include "util/uuid.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::send {

using binary::Attrs;
using binary::Node;
using binary::Nodes;
using kvt::Error;
using waE2E = WAWebProtobufsE2E::Message;
namespace pb = WAWebProtobufsE2E;

namespace {

// The message inside the six wrappers that do not change what is sent; a wrapper without an
// inner message counts as an empty one.
const waE2E& unwrapSix(const waE2E& m) {
  // Wrappers can be nested, such as a view-once message inside an ephemeral one, so the loop runs
  // until none is left. The result is a reference into m or to a default instance, so it must not
  // outlive m.
  const waE2E* cur = &m;
  for (;;) {
    const pb::FutureProofMessage* w = nullptr;
    if (cur->has_viewoncemessage()) w = &cur->viewoncemessage();
    else if (cur->has_viewoncemessagev2()) w = &cur->viewoncemessagev2();
    else if (cur->has_viewoncemessagev2extension()) w = &cur->viewoncemessagev2extension();
    else if (cur->has_lottiestickermessage()) w = &cur->lottiestickermessage();
    else if (cur->has_ephemeralmessage()) w = &cur->ephemeralmessage();
    else if (cur->has_documentwithcaptionmessage()) w = &cur->documentwithcaptionmessage();
    if (!w) return *cur;
    cur = &w->message();  // the default instance when absent
  }
}

// The button helpers look through these three wrappers only. A list inside a document-with-caption
// wrapper is thus invisible to them, although getMediaTypeFromMessage finds it.
const waE2E& unwrapThree(const waE2E& m) {
  const waE2E* cur = &m;
  for (;;) {
    const pb::FutureProofMessage* w = nullptr;
    if (cur->has_viewoncemessage()) w = &cur->viewoncemessage();
    else if (cur->has_viewoncemessagev2()) w = &cur->viewoncemessagev2();
    else if (cur->has_ephemeralmessage()) w = &cur->ephemeralmessage();
    if (!w) return *cur;
    cur = &w->message();
  }
}

}  // namespace

// --- per-client state ---

SendState& sendState(client::Client& cli) {
  // The first caller sets the state up and concurrent callers wait for it. A suite that could not
  // be created is not tried again here: its error is kept, and signalSuite returns it on later
  // calls.
  std::call_once(cli.sendStateOnce, [&] {
    auto st = std::make_shared<SendState>();
    // One Signal library context per client, shared with receiving.
    st->suite = cli.signalSuite();
    if (!st->suite) st->suiteErr = Error("the Signal protocol could not be set up for this device");
    st->ring = std::make_unique<RecentMessages>(RecentMessages::depsOf(cli));
    // Published last, once it is filled, because the return below and the other accessors read it
    // without a check.
    cli.sendState = std::move(st);
  });
  return *cli.sendState;
}

kvt::Result<store::SignalSuite*> signalSuite(client::Client& cli) {
  SendState& st = sendState(cli);
  // The pointer returned below is borrowed: the send state owns the suite.
  if (!st.suite) return st.suiteErr ? st.suiteErr : Error("no signal store");
  return st.suite.get();
}

RecentMessages& recentMessages(client::Client& cli) { return *sendState(cli).ring; }

// --- plaintexts ---

kvt::Result<MarshaledMessage> marshalMessage(const JID& to, const waE2E* msg) {
  // Makes up to two plaintexts: one for the recipients and, outside groups and channels, one for
  // the account's other devices. The second wraps the message together with its destination.
  MarshaledMessage out;
  if (!msg) {
    // A null message to a channel gives an empty plaintext without an error; to any other chat it
    // is encoded as an empty message.
    if (to.Server == NewsletterServer) return out;
    msg = &waE2E::default_instance();
  }
  auto enc = waproto::Encode(*msg);
  if (enc.err) return kvt::errorf("failed to marshal message: %w", enc.err);
  out.plaintext = std::move(enc.value);
  if (to.Server != GroupServer && to.Server != NewsletterServer) {
    waE2E dsm;
    dsm.mutable_devicesentmessage()->set_destinationjid(to.String());
    *dsm.mutable_devicesentmessage()->mutable_message() = *msg;
    // The context info is repeated on the outer message, in addition to the copy inside the
    // wrapped one.
    if (msg->has_messagecontextinfo()) *dsm.mutable_messagecontextinfo() = msg->messagecontextinfo();
    auto own = waproto::Encode(dsm);
    if (own.err) return kvt::errorf("failed to marshal message (for own devices): %w", own.err);
    out.deviceSent = std::move(own.value);
  }
  return out;
}

// --- message inspection ---

std::string getMediaTypeFromMessage(const waE2E& in) {
  // The first match wins, so the order matters: a message with both a titled extended text and an
  // image gives "url". An extended text without a title has no media type.
  const waE2E& m = unwrapSix(in);
  if (m.has_extendedtextmessage() && m.extendedtextmessage().has_title()) return "url";
  if (m.has_imagemessage()) return "image";
  if (m.has_stickermessage()) return "sticker";
  if (m.has_documentmessage()) return "document";
  if (m.has_audiomessage()) return m.audiomessage().ptt() ? "ptt" : "audio";
  if (m.has_videomessage()) return m.videomessage().gifplayback() ? "gif" : "video";
  if (m.has_contactmessage()) return "vcard";
  if (m.has_contactsarraymessage()) return "contact_array";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_ordermessage()) return "order";
  if (m.has_productmessage()) return "product";
  if (m.has_interactiveresponsemessage()) return "native_flow_response";
  return "";
}

std::string getTypeFromMessage(const waE2E& in) {
  const waE2E& m = unwrapSix(in);
  // Reactions and polls are tested before media. Anything with a media type counts as "media",
  // including lists and button responses, and whatever is left, even an empty message, is "text".
  if (m.has_reactionmessage() || m.has_encreactionmessage()) return "reaction";
  if (m.has_pollcreationmessage() || m.has_pollupdatemessage()) return "poll";
  if (!getMediaTypeFromMessage(m).empty()) return "media";
  return "text";
}

std::string getButtonTypeFromMessage(const waE2E& in) {
  const waE2E& m = unwrapThree(in);
  if (m.has_buttonsmessage()) return "buttons";
  if (m.has_buttonsresponsemessage()) return "buttons_response";
  if (m.has_listmessage()) return "list";
  if (m.has_listresponsemessage()) return "list_response";
  if (m.has_interactiveresponsemessage()) return "interactive_response";
  return "";
}

Attrs getButtonAttributes(const waE2E& in) {
  const waE2E& m = unwrapThree(in);
  // A template message gets no attributes, even if it also holds a list.
  if (m.has_templatemessage()) return {};
  if (m.has_listmessage()) {
    std::string type = pb::ListMessage_ListType_Name(m.listmessage().listtype());
    // The cast to unsigned char is needed because tolower is undefined for negative values other
    // than EOF.
    for (char& c : type) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return Attrs{{"v", "2"}, {"type", type}};
  }
  return {};
}

std::string getEditAttribute(const waE2E& m) {
  // A message from BuildEdit goes through here: the wrapper is opened, and the protocol message
  // inside, with its key, edit type and new content, then gives "1".
  if (m.has_editedmessage() && m.editedmessage().has_message()) return getEditAttribute(m.editedmessage().message());
  if (m.has_protocolmessage() && m.protocolmessage().has_key()) {
    const auto& pm = m.protocolmessage();
    switch (pm.type()) {
      case pb::ProtocolMessage_Type_REVOKE:
        // The from-me flag set by BuildMessageKey decides this: "7" revokes an own message, "8"
        // someone else's.
        return pm.key().fromme() ? "7" : "8";
      case pb::ProtocolMessage_Type_MESSAGE_EDIT:
        return pm.has_editedmessage() ? "1" : "";
      default:
        return "";
    }
  }
  // An empty text takes back an earlier reaction and is marked like a revoke of an own message. A
  // reaction with text falls through and gets no edit attribute.
  if (m.has_reactionmessage() && m.reactionmessage().text().empty()) return "7";
  if (m.has_keepinchatmessage() && m.keepinchatmessage().key().fromme() &&
      m.keepinchatmessage().keeptype() == pb::UNDO_KEEP_FOR_ALL)
    return "7";
  if (m.has_pininchatmessage()) return "2";
  return "";
}

// --- node ---

kvt::Result<Node> makeDeviceIdentityNode(client::Client& cli) {
  // Held in a local so that the account stays alive while it is encoded. Without a store or an
  // account, an empty identity is encoded instead.
  store::AccountPtr account = cli.store() ? cli.store()->Account() : nullptr;
  auto enc = waproto::Encode(account ? *account : WAAdv::ADVSignedDeviceIdentity::default_instance());
  if (enc.err) return kvt::errorf("failed to marshal device identity: %w", enc.err);
  return Node{"device-identity", {}, binary::Bytes(std::move(enc.value))};
}

kvt::Result<Nodes> getMessageContent(client::Client& cli, Node base, const waE2E& msg, const Attrs& msgAttrs,
                                     bool includeIdentity, const nodeExtraParams& extras) {
  Nodes content;
  content.push_back(std::move(base));
  if (includeIdentity) {
    auto id = makeDeviceIdentityNode(cli);
    if (id.err) return id.err;
    content.push_back(std::move(id.value));
  }
  // The type comes from the stanza's attributes and is not worked out again, so the caller must
  // have set it before this call.
  const auto* type = msgAttrs.find("type");
  if (type && type->toString() == "poll")
    content.push_back(Node{"meta", {{"polltype", msg.has_pollupdatemessage() ? "vote" : "creation"}}, {}});
  if (extras.botNode) content.push_back(*extras.botNode);
  if (extras.metaNode) content.push_back(*extras.metaNode);
  for (const auto& n : extras.additionalNodes) content.push_back(n);
  if (std::string bt = getButtonTypeFromMessage(msg); !bt.empty())
    content.push_back(Node{"biz", {}, Nodes{Node{bt, getButtonAttributes(msg), {}}}});
  return content;
}

kvt::Result<PreparedNode> prepareMessageNode(const kvt::Context& ctx, client::Client& cli, const JID& to,
                                             const std::string& id, const waE2E& msg,
                                             const std::vector<JID>& participants, const std::string& plaintext,
                                             const std::optional<std::string>& deviceSent,
                                             MessageDebugTimings& timings, const nodeExtraParams& extras) {
  int64_t start = cli.clock().nowMs();
  auto all = users::GetUserDevices(ctx, cli, participants);
  // Taken before the error check, so a failed lookup is timed too.
  timings.GetDevices = since(cli, start);
  if (all.err) return kvt::errorf("failed to get device list: %w", all.err);
  std::vector<JID> devices;
  devices.reserve(all.value.size());
  for (auto& d : all.value) {
    // Hosted devices take no part in groups.
    if (to.Server == GroupServer && (d.Server == HostedServer || d.Server == HostedLIDServer)) continue;
    devices.push_back(std::move(d));
  }

  std::string msgType = getTypeFromMessage(msg);
  Attrs encAttrs;
  // marshalMessage makes a device-sent copy only outside groups and channels. Without that copy,
  // no media type is put on the ciphertexts made here.
  if (deviceSent) {
    if (std::string mt = getMediaTypeFromMessage(msg); !mt.empty()) encAttrs.set("mediatype", mt);
  }
  Attrs attrs{{"id", id}, {"type", msgType}, {"to", to}};
  if (!extras.peerRecipientPN.IsEmpty()) attrs.set("peer_recipient_pn", extras.peerRecipientPN);
  if (!extras.addressingMode.empty()) attrs.set("addressing_mode", extras.addressingMode);
  if (std::string edit = getEditAttribute(msg); !edit.empty()) {
    attrs.set("edit", edit);
    encAttrs.set("decrypt-fail", "hide");
  }
  // A reaction with text has no edit attribute and so missed the mark above. A poll vote shares
  // the type "poll" with a poll's creation, so it is recognised by its field instead.
  if (msgType == "reaction" || msg.has_pollupdatemessage()) encAttrs.set("decrypt-fail", "hide");

  start = cli.clock().nowMs();
  auto enc = encryptMessageForDevices(ctx, cli, devices, id, plaintext, deviceSent, encAttrs);
  timings.PeerEncrypt = since(cli, start);
  if (enc.err) return enc.err;

  // This must come before attrs is moved into the node below, because the "poll" type is read from
  // it.
  auto content = getMessageContent(cli, Node{"participants", {}, std::move(enc.value.to)}, msg, attrs,
                                   enc.value.includeIdentity, extras);
  if (content.err) return content.err;
  PreparedNode out;
  out.node = Node{"message", std::move(attrs), std::move(content.value)};
  // These are the devices the message was meant for, including those the fan-out skipped or failed
  // to encrypt for.
  out.devices = std::move(devices);
  return out;
}

// --- fan-out ---

kvt::Result<EncryptedDevices> encryptMessageForDevices(const kvt::Context& ctx, client::Client& cli,
                                                       const std::vector<JID>& devices, const std::string& id,
                                                       const std::string& plaintext,
                                                       const std::optional<std::string>& deviceSent,
                                                       const Attrs& encAttrs) {
  auto suite = signalSuite(cli);
  if (suite.err) return suite.err;
  const auto& dev = cli.store();
  JID ownID = dev->GetJID();
  JID ownLID = dev->GetLID();
  // Compares whole addresses, so only the sending device itself is skipped. The account's other
  // devices stay in the list.
  auto isOwn = [&](const JID& d) { return (!ownID.IsEmpty() && d == ownID) || (!ownLID.IsEmpty() && d == ownLID); };
  store::Ctx sctx = storeCtx(ctx, cli);

  // Only phone-number devices are looked up. Devices on other servers are encrypted for under the
  // address they came with.
  std::vector<JID> pns;
  for (const auto& d : devices)
    if (d.Server == DefaultUserServer) pns.push_back(d);
  std::map<JID, JID> lidOf;
  if (!pns.empty()) {
    auto m = dev->LIDs()->GetManyLIDsForPNs(sctx, pns);
    if (m.err) return kvt::errorf("failed to fetch LID mappings: %w", m.err);
    lidOf = std::move(m.value);
  }

  // wire is the address written into the "to" node and used to ask for prekeys, and enc is the one
  // whose session encrypts. They differ when a phone-number device has a known LID. addr is the
  // session address of enc as text.
  struct Target {
    JID wire, enc;
    std::string addr;
  };
  std::vector<Target> targets;
  std::vector<std::string> addrs;
  for (const auto& d : devices) {
    if (isOwn(d)) continue;
    Target t{d, d, {}};
    if (d.Server == DefaultUserServer) {
      if (auto it = lidOf.find(d); it != lidOf.end() && !it->second.IsEmpty()) {
        JID lid = it->second;
        // Sessions belong to devices, so the device number is carried over: device 3 of the phone
        // number becomes device 3 of the LID.
        lid.Device = d.Device;
        // Must run before the sessions are prefetched below, so that one stored under the phone
        // number is found under the LID.
        migrateSessionStore(ctx, cli, d, lid);
        t.enc = lid;
      }
    }
    // The prefetched answers are keyed by this text, and encryptMessageForDevice looks them up by
    // SignalAddress::String(). An address missing there costs an extra store query.
    t.addr = t.enc.SignalAddressUser() + ":" + std::to_string(t.enc.Device);
    addrs.push_back(t.addr);
    targets.push_back(std::move(t));
  }

  auto cached = suite.value->WithCachedSessions(sctx, addrs);
  if (cached.err) return kvt::errorf("failed to prefetch sessions: %w", cached.err);
  const store::Ctx& cctx = cached.value.Ctx;

  // An address that is absent from the answers and one marked false both mean that there is no
  // session yet.
  std::vector<JID> missing;
  for (const auto& t : targets)
    if (auto it = cached.value.Found.find(t.addr); it == cached.value.Found.end() || !it->second)
      missing.push_back(t.wire);
  std::optional<std::map<JID, std::optional<store::PreKeyBundle>>> bundles;
  // A device that gets no bundle here does not fail the send at this point. It fails in the loop
  // below with ErrNoSignalSession and is left out.
  if (!missing.empty()) bundles = client::fetchPreKeysNoError(ctx, cli, missing);

  EncryptedDevices out;
  std::string ownUser = ownID.User, ownLIDUser = ownLID.User;
  for (const auto& t : targets) {
    std::optional<store::PreKeyBundle> bundle;
    if (bundles)
      if (auto it = bundles->find(t.wire); it != bundles->end()) bundle = it->second;
    // Here the user part alone decides, by phone number or LID, so the account's other devices get
    // the device-sent copy. Without such a copy everybody gets the plain one.
    bool own = deviceSent && ((!ownUser.empty() && t.wire.User == ownUser) ||
                              (!ownLIDUser.empty() && t.wire.User == ownLIDUser));
    const std::string& pt = own ? *deviceSent : plaintext;
    auto r = encryptMessageForDeviceAndWrap(ctx, cli, cctx, pt, t.wire, t.enc, bundle, encAttrs,
                                            &cached.value.Found);
    if (r.err) {
      // Once the context has ended, the fan-out stops and the cached sessions are not written
      // back. Otherwise a failure costs only this device its copy.
      if (ctx.done()) return r.err;
      cli.log()->warnf("Failed to encrypt %s for %s: %v", id, t.wire.String(), r.err);
      continue;
    }
    out.to.push_back(std::move(r.value.node));
    // One ciphertext that needs the identity is enough, since the stanza carries a single identity
    // node for all devices.
    out.includeIdentity = out.includeIdentity || r.value.includeIdentity;
  }
  // Encrypting advances each session's ratchet in the cached context. The new state has to be
  // stored before the ciphertexts are handed out, or a later send could start from the old state
  // and repeat message keys.
  if (Error err = suite.value->PutCachedSessions(cctx)) return kvt::errorf("failed to save cached sessions: %w", err);
  return out;
}

kvt::Result<EncNode> encryptMessageForDeviceAndWrap(const kvt::Context& ctx, client::Client& cli,
                                                    const store::Ctx& sctx, std::string_view plaintext,
                                                    const JID& wireJID, const JID& encryptionJID,
                                                    const std::optional<store::PreKeyBundle>& bundle,
                                                    const Attrs& encAttrs, const std::map<std::string, bool>* existing) {
  // The session is chosen by encryptionJID, while the "to" node names wireJID, so the recipient
  // keeps the address it was listed under.
  auto enc = encryptMessageForDevice(ctx, cli, sctx, plaintext, encryptionJID, bundle, encAttrs, existing);
  if (enc.err) return enc.err;
  EncNode out;
  out.includeIdentity = enc.value.includeIdentity;
  out.node = Node{"to", {{"jid", wireJID}}, Nodes{std::move(enc.value.node)}};
  return out;
}

kvt::Result<EncNode> encryptMessageForDevice(const kvt::Context& ctx, client::Client& cli, const store::Ctx& sctx,
                                             std::string_view plaintext, const JID& to,
                                             const std::optional<store::PreKeyBundle>& bundle,
                                             const Attrs& encAttrs, const std::map<std::string, bool>* existing) {
  auto suite = signalSuite(cli);
  if (suite.err) return suite.err;
  store::SignalAddress addr{to.SignalAddressUser(), to.Device};
  std::string addrText = addr.String();
  // A bundle sets up a session, so nothing needs to exist beforehand. Without one, a session must
  // already be there.
  if (bundle) {
    cli.log()->debugf("Processing prekey bundle for %s", to.String());
    Error err = suite.value->ProcessBundle(sctx, addr, *bundle);
    // The stored identity does not match the one in the bundle. With AutoTrustIdentity the old
    // identity and session are deleted and the bundle is tried once more; a second failure is
    // returned like any other.
    if (err && store::SignalErrorCode(err) == store::SignalErrUntrustedIdentity && cli.options().AutoTrustIdentity) {
      cli.log()->warnf("Got %v error while trying to process prekey bundle for %s, clearing stored identity and retrying",
                       err, to.String());
      if (Error cerr = clearUntrustedIdentity(ctx, cli, to)) return kvt::errorf("failed to clear untrusted identity: %w", cerr);
      err = suite.value->ProcessBundle(sctx, addr, *bundle);
    }
    if (err) return kvt::errorf("failed to process prekey bundle: %w", err);
  } else {
    bool has = false;
    // The fan-out passes its prefetched answers. With a null map, as for peer messages, or an
    // address not in it, the store is asked.
    if (existing && existing->count(addrText)) {
      has = existing->at(addrText);
    } else {
      auto c = suite.value->ContainsSession(sctx, addr);
      if (c.err) return c.err;
      has = c.value;
    }
    if (!has) return kvt::errorf("%w with %s", client::ErrNoSignalSession, addrText);
  }
  auto ct = suite.value->Encrypt(sctx, addr, crypto::padMessage(plaintext));
  if (ct.err) return kvt::errorf("cipher encryption failed: %w", ct.err);
  Attrs attrs{{"v", "2"}, {"type", ct.value.PreKey ? "pkmsg" : "msg"}};
  // Applied after the defaults, so a caller's attribute can replace "v" or "type". This is why the
  // type is read back from attrs below.
  for (const auto& [k, v] : encAttrs) attrs.set(k, v);
  EncNode out;
  const auto* t = attrs.find("type");
  // A "pkmsg" also sets up the session at the receiving end, so the device identity goes along
  // with it, except under MessengerConfig.
  out.includeIdentity = t && t->toString() == "pkmsg" && !cli.options().MessengerConfig;
  out.node = Node{"enc", std::move(attrs), binary::Bytes(std::move(ct.value.Data))};
  return out;
}

// --- peer messages ---

kvt::Result<Node> preparePeerMessageNode(const kvt::Context& ctx, client::Client& cli, const JID& to,
                                         const std::string& id, const waE2E& msg, MessageDebugTimings& timings) {
  Attrs attrs{{"id", id}, {"type", "text"}, {"category", "peer"}, {"to", to}};
  // Only two requests change the push attributes: an app state key request gets "high", and an
  // on-demand history request gets "high_force" together with the privacy mark.
  if (msg.has_protocolmessage() && msg.protocolmessage().type() == pb::ProtocolMessage_Type_APP_STATE_SYNC_KEY_REQUEST) {
    attrs.set("push_priority", "high");
  } else if (msg.has_protocolmessage() && msg.protocolmessage().has_peerdataoperationrequestmessage() &&
             msg.protocolmessage().peerdataoperationrequestmessage().peerdataoperationrequesttype() ==
                 pb::HISTORY_SYNC_ON_DEMAND) {
    attrs.set("push_priority", "high_force");
    attrs.set("privacy_sensitive", "1");
  }
  int64_t start = cli.clock().nowMs();
  auto plain = waproto::Encode(msg);
  timings.Marshal = since(cli, start);
  if (plain.err) return kvt::errorf("failed to marshal message: %w", plain.err);

  JID encTo = to;
  // The session is looked up under the LID, while the stanza's "to" keeps the phone number. Unlike
  // the fan-out, this path neither migrates a session nor fetches prekeys, so a session must
  // already exist under the LID.
  if (to.Server == DefaultUserServer) {
    auto lid = cli.store()->LIDs()->GetLIDForPN(storeCtx(ctx, cli), to);
    if (lid.err) return kvt::errorf("failed to get LID for PN %s: %w", to.String(), lid.err);
    encTo = lid.value;  // empty when unknown: the encryption then fails for want of a session
  }
  start = cli.clock().nowMs();
  auto enc = encryptMessageForDevice(ctx, cli, storeCtx(ctx, cli), plain.value, encTo, std::nullopt, {}, nullptr);
  timings.PeerEncrypt = since(cli, start);
  if (enc.err) return kvt::errorf("failed to encrypt peer message for %s: %v", to.String(), enc.err);
  // The ciphertext sits directly in the message node, without "participants" or "to" wrappers,
  // because there is only one receiving device.
  Nodes content{Node{"meta", {{"appdata", "default"}}, {}}, std::move(enc.value.node)};
  if (enc.value.includeIdentity) {
    auto idn = makeDeviceIdentityNode(cli);
    if (idn.err) return idn.err;
    content.push_back(std::move(idn.value));
  }
  return Node{"message", std::move(attrs), std::move(content)};
}

// --- identities ---

kvt::Error clearUntrustedIdentity(const kvt::Context& ctx, client::Client& cli, const JID& device) {
  // The session goes along with the identity because it was built on it. The event is sent only
  // after both deletions succeed; if the second fails, the identity is already gone.
  std::string addr = device.SignalAddressUser() + ":" + std::to_string(device.Device);
  store::Ctx sctx = storeCtx(ctx, cli);
  if (Error err = cli.store()->Identities()->DeleteIdentity(sctx, addr)) return kvt::errorf("failed to delete identity: %w", err);
  if (Error err = cli.store()->Sessions()->DeleteSession(sctx, addr)) return kvt::errorf("failed to delete session: %w", err);
  events::IdentityChange evt;
  evt.JID = device;
  evt.Timestamp = TimeFromUnixMilli(cli.clock().nowMs());
  evt.Implicit = true;
  // The task holds a weak reference, so a waiting event does not keep the client alive; if the
  // client is gone by then, the event is dropped.
  std::weak_ptr<client::Client> weak = cli.weak_from_this();
  (void)cli.spawn("identity change", [weak, evt](const kvt::Context&) {
    if (auto c = weak.lock()) c->dispatchEvent(Event(evt));
  });
  return {};
}

void migrateSessionStore(const kvt::Context& ctx, client::Client& cli, const JID& pn, const JID& lid) {
  // A failure is logged and not returned. The caller goes on with the LID address and, if no
  // session is found there, asks for prekeys.
  if (Error err = cli.store()->Sessions()->MigratePNToLID(storeCtx(ctx, cli), pn, lid))
    cli.log()->errorf("Failed to migrate signal store from %s to %s: %v", pn.String(), lid.String(), err);
}

}  // namespace wa::send
