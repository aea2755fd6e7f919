/*
 * Builds and sends encrypted receipts of type "server-error" for a message's media, and turns
 * retry notifications into events. The receipt is sealed under a key derived from the media key;
 * the parser has no media key, so it passes the notification's ciphertext and IV on still sealed.
 * The ClientMediaHooks methods forward the client's calls to the media functions and lock their
 * reference to the media client anew for each download or deletion.
 */
#include "media/retry.h"

#include "binary/attrs.h"
#include "client/errors.h"
#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "media/download.h"
#include "media/upload.h"
#include "proto/codec.h"
#include "util/format.h"
#include "util/uuid.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMmsRetry/WAMmsRetry.pb.h"

namespace wa::media {

using binary::Node;
using binary::Nodes;

namespace {
// The HKDF info for receipts. It differs from the media type texts, so the same media key gives a
// receipt key unrelated to the file's keys.
constexpr std::string_view kRetryInfo = "WhatsApp Media Retry Notification";
}

// The message ID is both the payload and GCM's additional data, so the ciphertext opens only
// together with the same ID.
kvt::Result<client::MediaHooks::Sealed> encryptMediaRetryReceipt(const std::string& msgID,
                                                                 const std::string& mediaKey) {
  WAMmsRetry::ServerErrorReceipt receipt;
  receipt.set_stanzaid(msgID);
  auto payload = waproto::Encode(receipt);
  if (payload.err) return kvt::errorf("failed to marshal payload: %w", payload.err);
  auto key = crypto::hkdfSha256(mediaKey, std::nullopt, kRetryInfo, 32);
  if (key.err) return key.err;
  client::MediaHooks::Sealed out;
  // The key is the same for each receipt with this media key, so the IV must be fresh each time:
  // repeating one under the same key breaks GCM.
  out.iv = kvt::randomBytes(12);
  auto sealed = crypto::gcmEncrypt(key.value, out.iv, payload.value, msgID);
  if (sealed.err) return sealed.err;
  out.ciphertext = std::move(sealed.value);
  return out;
}

// The result covers preparing and sending the receipt only; the data that the send call returns is
// dropped.
kvt::Error SendMediaRetryReceipt(const kvt::Context& ctx, client::Client* cli, const MessageInfo& info,
                                 const std::string& mediaKey) {
  if (!cli) return client::ErrClientIsNil;
  auto sealed = encryptMediaRetryReceipt(info.ID, mediaKey);
  if (sealed.err) return kvt::errorf("failed to prepare encrypted retry receipt: %w", sealed.err);
  // A client without a store is treated like one without a device ID, and both end in
  // ErrNoDeviceJID.
  auto own = cli->store() ? cli->store()->ID() : std::nullopt;
  if (!own || own->Server.empty()) return client::ErrNoDeviceJID;
  binary::Attrs rmr{{"jid", info.Chat}, {"from_me", info.IsFromMe}};
  // In a group the chat's JID does not tell who sent the message, so the sender is added. The
  // parser below reads the same three attributes.
  if (info.IsGroup) rmr.set("participant", info.Sender);
  // The receipt is addressed to the account's own JID; the chat appears only inside rmr.
  Node receipt{"receipt",
               {{"id", info.ID}, {"to", own->ToNonAD()}, {"type", "server-error"}},
               Nodes{Node{"encrypt", {},
                          Nodes{Node{"enc_p", {}, binary::Bytes(std::move(sealed.value.ciphertext))},
                                Node{"enc_iv", {}, binary::Bytes(std::move(sealed.value.iv))}}},
                     Node{"rmr", std::move(rmr), {}}}};
  return cli->sendNodeAndGetData(ctx, receipt).err;
}

kvt::Result<events::MediaRetry> parseMediaRetryNotification(const Node& node) {
  events::MediaRetry evt;
  auto ag = node.AttrGetter();
  auto ts = ag.UnixTime("t");
  evt.MessageID = ag.String("id");
  // The getter keeps a failed read until asked, so one check covers both attributes above. rmr is
  // checked in the same way.
  if (!ag.OK()) return ag.Error();
  if (ts) evt.Timestamp = std::chrono::time_point_cast<Time::duration>(*ts);
  auto [rmr, found] = node.GetOptionalChildByTag("rmr");
  if (!found) return client::ElementMissingError{"rmr", "retry notification"}.err();
  auto rag = rmr.AttrGetter();
  evt.ChatID = rag.JID("jid");
  evt.FromMe = rag.Bool("from_me");
  // Optional, because it may be absent outside groups.
  evt.SenderID = rag.OptionalJIDOrEmpty("participant");
  if (!rag.OK()) return kvt::errorf("missing attributes in <rmr> tag: %w", rag.Error());
  // An error answer needs no encrypted part: the event returns with Ciphertext and IV empty, so a
  // consumer must look at Error before decrypting.
  if (auto [errNode, hasErr] = node.GetOptionalChildByTag("error"); hasErr) {
    auto eag = errNode.AttrGetter();
    evt.Error = events::MediaRetryError{int(eag.OptionalInt("code"))};
    return evt;
  }
  auto [encP, hasP] = node.GetOptionalChildByTag("encrypt", "enc_p");
  // Content that is not binary counts as missing; the dereferences below depend on this check.
  if (!hasP || !encP.Content.bytes())
    return client::ElementMissingError{"enc_p", "retry notification " + evt.MessageID}.err();
  auto [encIV, hasIV] = node.GetOptionalChildByTag("encrypt", "enc_iv");
  if (!hasIV || !encIV.Content.bytes())
    return client::ElementMissingError{"enc_iv", "retry notification " + evt.MessageID}.err();
  evt.Ciphertext = encP.Content.bytes()->str();
  evt.IV = encIV.Content.bytes()->str();
  return evt;
}

// A notification that does not parse is logged and dropped, and no event is dispatched.
void handleMediaRetryNotification(const kvt::Context&, client::Client& cli, const Node& node) {
  auto evt = parseMediaRetryNotification(node);
  if (evt.err) {
    cli.log()->warnf("Failed to parse media retry notification: %v", evt.err);
    return;
  }
  cli.dispatchEvent(std::move(evt.value));
}

kvt::Result<std::string> ClientMediaHooks::download(const kvt::Context& ctx, client::Client&,
                                                    const WAWebProtobufsE2E::HistorySyncNotification& notif) {
  // The locked pointer keeps the media client alive until the download returns. If the client is
  // already gone, the call fails with ErrClientIsNil.
  auto mc = mc_.lock();
  if (!mc) return kvt::Error(client::ErrClientIsNil);
  return Download(ctx, mc.get(), notif);
}

kvt::Error ClientMediaHooks::deleteMedia(const kvt::Context& ctx, client::Client&, const std::string& mediaType,
                                         const std::string& directPath, const std::string& encFileHash,
                                         const std::string& encHandle) {
  auto mc = mc_.lock();
  if (!mc) return client::ErrClientIsNil;
  // DeleteMedia takes the handle before the hash, the reverse of this method's parameters. Both
  // are strings, so a swap would compile unnoticed.
  return DeleteMedia(ctx, mc.get(), MediaType(mediaType), directPath, encHandle, encFileHash);
}

kvt::Result<client::MediaHooks::Sealed> ClientMediaHooks::encryptMediaRetryReceipt(const std::string& msgID,
                                                                                   const std::string& mediaKey) {
  // The qualifier is needed: the bare name would find this method and recurse without end.
  return media::encryptMediaRetryReceipt(msgID, mediaKey);
}

}  // namespace wa::media
