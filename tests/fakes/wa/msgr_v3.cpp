/*
 * Plays the receiving devices of a version 3 message and checks what they would see. open and
 * openDirect pick the enc meant for a device and hand it to openOne, which decrypts the device
 * transport, opens the group body if there is one, parses the application and verifies the
 * franking tag. The order matters: the sender key must be taken before the group body is opened,
 * and the application parsed before franking, since the franking key is in its metadata. The first
 * failed check ends up in err, beside whatever was decoded before it.
 */
#include "msgr_v3.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "waArmadilloApplication/WAArmadilloApplication.pb.h"
#include "waCommon/WACommon.pb.h"

namespace wa::fakes {

using binary::Node;

namespace {

// A missing attribute reads as an empty string, so the comparisons below fail with an error
// instead of touching a null pointer.
std::string text(const binary::Value* v) { return v ? v->toString() : std::string(); }

kvt::Error checkPadding(const std::string& pad) {
  // Valid padding is 1 to 15 bytes, each holding the length: four bytes of value 4 pass, while
  // three bytes of value 4 fail in the loop.
  if (pad.empty() || pad.size() > 15) return kvt::Error("padding of " + std::to_string(pad.size()) + " bytes");
  for (char c : pad)
    if (static_cast<unsigned char>(c) != pad.size()) return kvt::Error("padding byte is not the count");
  return {};
}

// The MessageApplication inside a transport's application payload (version 2).
kvt::Error readApplication(const WAMsgTransport::MessageTransport& t, V3Opened& o) {
  if (!t.has_payload() || !t.payload().has_applicationpayload()) return kvt::Error("transport without payload");
  const auto& sp = t.payload().applicationpayload();
  if (sp.version() != 2) return kvt::Error("application payload version " + std::to_string(sp.version()));
  if (t.payload().futureproof() != WACommon::PLACEHOLDER) return kvt::Error("transport future-proof not placeholder");
  if (!o.app.ParseFromString(sp.payload())) return kvt::Error("application does not decode");
  // Taking the reference before the presence check is fine: protobuf returns a default instance
  // for an unset field.
  const auto& sub = o.app.payload().subprotocol();
  if (!o.app.payload().has_subprotocol()) return kvt::Error("application without sub-protocol");
  // A sub-protocol of neither kind is no error; consumer and armadillo then both stay empty, which
  // the test has to check.
  if (sub.has_consumermessage()) {
    if (sub.consumermessage().version() != 1) return kvt::Error("consumer message version");
    o.consumer.emplace();
    if (!o.consumer->ParseFromString(sub.consumermessage().payload())) return kvt::Error("consumer does not decode");
  } else if (sub.has_armadillo()) {
    if (sub.armadillo().version() != 1) return kvt::Error("armadillo version");
    WAArmadilloApplication::Armadillo a;
    if (!a.ParseFromString(sub.armadillo().payload())) return kvt::Error("armadillo does not decode");
    // Parsed only to prove that it decodes; the raw bytes are what is kept.
    o.armadillo = sub.armadillo().payload();
  }
  return {};
}

kvt::Error checkFranking(const Node& message, V3Opened& o, const std::string& appBytes) {
  auto [franking, has] = message.GetOptionalChildByTag("franking");
  if (!has) return kvt::Error("no franking child");
  const auto* tag = franking.GetChildByTag("franking_tag").Content.bytes();
  if (!tag) return kvt::Error("no franking tag");
  const std::string& key = o.app.metadata().frankingkey();
  if (key.size() != 32) return kvt::Error("franking key of " + std::to_string(key.size()) + " bytes");
  // Computed over the application bytes as received. Serializing the parsed message again need not
  // give the same bytes, and the tag would then differ.
  std::string want = frankingTagOf(key, appBytes);
  std::string got(tag->view());
  // The sizes are compared first because CRYPTO_memcmp reads want.size() bytes from both sides and
  // would run past a shorter tag.
  if (got.size() != want.size() || CRYPTO_memcmp(got.data(), want.data(), want.size()) != 0)
    return kvt::Error("franking tag does not match");
  return {};
}

}  // namespace

std::string frankingTagOf(const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), out, &n);
  // Built with the explicit length, 32 bytes for SHA-256, since the MAC may contain zero bytes.
  return std::string(reinterpret_cast<char*>(out), n);
}

V3Opened MsgrV3::openOne(const Node& message, const Node& enc, const JID& device, const JID& sender) {
  V3Opened o;
  o.encType = text(enc.Attrs.find("type"));
  o.encAttrs = enc.Attrs;
  // Returns what was filled in so far together with the error, so a test can still look at encType
  // or the device transport.
  auto fail = [&](kvt::Error e) {
    o.err = std::move(e);
    return o;
  };
  if (text(enc.Attrs.find("v")) != "3") return fail(kvt::Error("enc version is not 3"));
  PeerDevice* d = peers_.find(device);
  if (!d) return fail(kvt::Error("no such simulated device"));
  auto plain = d->open(enc, sender, false);
  if (plain.err) return fail(plain.err);
  if (!o.device.ParseFromString(plain.value)) return fail(kvt::Error("transport does not decode"));
  if (auto err = checkPadding(o.device.protocol().integral().padding())) return fail(err);

  // The transport that holds the application: the device's own, or the group body once that has
  // been opened.
  const WAMsgTransport::MessageTransport* carrier = &o.device;
  const Node* skmsg = nullptr;
  for (const auto& c : message.GetChildren())
    if (c.Tag == "enc") skmsg = &c;
  // A group message carries its body once, in an skmsg enc directly under the message, beside the
  // encs per device. Without one, or when enc is that node itself, the device transport is read as
  // the carrier.
  if (skmsg && &enc != skmsg && text(skmsg->Attrs.find("type")) == "skmsg") {
    std::string group = text(message.Attrs.find("to"));
    // A distribution message is optional: without it, the device must already hold the sender key
    // from an earlier message. When present it has to be taken in before openGroup, which needs
    // that key.
    if (o.device.protocol().ancillary().has_skdm()) {
      const auto& skdm = o.device.protocol().ancillary().skdm();
      if (skdm.groupid() != group) return fail(kvt::Error("skdm for another group"));
      if (auto err = d->takeSenderKey(group, sender, skdm.axolotlsenderkeydistributionmessage())) return fail(err);
    }
    const auto* data = skmsg->Content.bytes();
    auto body = d->openGroup(group, sender, data ? data->view() : std::string_view(), false);
    if (body.err) return fail(body.err);
    o.body.emplace();
    if (!o.body->ParseFromString(body.value)) return fail(kvt::Error("group body does not decode"));
    if (auto err = checkPadding(o.body->protocol().integral().padding())) return fail(err);
    carrier = &*o.body;
  }
  if (auto err = readApplication(*carrier, o)) return fail(err);
  // The tag covers the payload of the same carrier the application came from, so for a group it is
  // checked against the shared body.
  if (auto err = checkFranking(message, o, carrier->payload().applicationpayload().payload())) return fail(err);
  return o;
}

std::map<JID, V3Opened> MsgrV3::open(const Node& message, const JID& sender) {
  std::map<JID, V3Opened> out;
  for (const auto& to : message.GetChildByTag("participants").GetChildren()) {
    const auto* j = to.Attrs.find("jid");
    if (!j || !j->jid()) continue;
    // A failure is stored in that device's result and does not stop the others. If a JID is listed
    // twice, the later entry replaces the earlier.
    out[*j->jid()] = openOne(message, to.GetChildByTag("enc"), *j->jid(), sender);
  }
  return out;
}

V3Opened MsgrV3::openDirect(const Node& message, const JID& device, const JID& sender) {
  // The device's own entry among the participants comes first; only when it has none is the enc
  // directly under the message used.
  for (const auto& to : message.GetChildByTag("participants").GetChildren())
    if (const auto* j = to.Attrs.find("jid"); j && j->jid() && *j->jid() == device)
      return openOne(message, to.GetChildByTag("enc"), device, sender);
  return openOne(message, message.GetChildByTag("enc"), device, sender);
}

}  // namespace wa::fakes
