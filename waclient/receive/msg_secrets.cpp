/*
 * Seals and opens payloads with keys derived from the stored secret of an earlier message. The
 * Decrypt functions check the message kind, choose a use case and share decryptMsgSecret, while
 * votes, comments and reactions going out are encoded and pass through encryptMsgSecret. Both
 * sides look up the secret by chat, original sender and message ID, and must feed the same use
 * case, addresses and ID into the key derivation, or opening fails. Bot replies and messages to
 * the assistant bot first turn their secret into an intermediate "Bot Message" key.
 */
#include "receive/msg_secrets.h"

#include "crypto/aes.h"
#include "crypto/kdf.h"
#include "crypto/mac.h"
#include "proto/codec.h"
#include "util/format.h"
#include "util/uuid.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::receive {

using kvt::Context;
using kvt::Error;
using kvt::Result;
namespace waE2E = WAWebProtobufsE2E;

namespace {

// Fits any protobuf message with enciv and encpayload fields, which lets reactions, comments, poll
// votes and edits share one decryption routine.
template <class M>
EncryptedSecret sealedOf(const M& m) {
  return EncryptedSecret{m.enciv(), m.encpayload()};
}

// Writes to out only on success. A text that does not parse keeps its own parse error; the server
// test applies only to one that did, and both failures are reported with the text.
Error parseOrigSender(const std::string& text, JID& out, bool requireUserServer) {
  auto r = ParseJID(text);
  if (!r.err && requireUserServer && r.value.Server != DefaultUserServer &&
      r.value.Server != HiddenUserServer)
    r.err = Error("unexpected server");
  if (r.err) return kvt::errorf("failed to parse JID %q of original message sender: %w", text, r.err);
  out = r.value;
  return {};
}

// GCM authenticates the key and additional data along with the payload, so a wrong key gives an
// error instead of garbled text. The second attempt in decryptMsgSecret relies on that.
Result<std::string> open(const EncryptedSecret& enc, const crypto::MsgSecretKey& k) {
  return crypto::gcmDecrypt(k.key, enc.iv, enc.payload, k.additionalData);
}

}  // namespace

Result<JID> getOrigSenderFromKey(const events::Message& msg, const WACommon::MessageKey& key) {
  // The key was written from the view of whoever sent the modifying message, so fromme means that
  // this sender also wrote the original, not that our own account did.
  if (key.fromme()) return msg.Info.Sender;
  JID out;
  const JID& chat = msg.Info.Chat;
  // In a one-to-one chat the remote address is enough to name the other party. Elsewhere it would
  // name the chat, so the participant is used and has to be on one of the two user servers.
  if (chat.Server == DefaultUserServer || chat.Server == HiddenUserServer) {
    if (auto err = parseOrigSender(key.remotejid(), out, false)) return err;
  } else {
    if (auto err = parseOrigSender(key.participant(), out, true)) return err;
  }
  return out;
}

// Resolves the original sender, fetches the stored secret, derives the key and opens the payload,
// with a second attempt under another sender address when the first fails authentication.
Result<std::string> decryptMsgSecret(const Context& ctx, client::Client& cli, const events::Message& msg,
                                     crypto::MsgSecretType useCase, const EncryptedSecret& enc,
                                     const WACommon::MessageKey& origKey) {
  auto origSender = getOrigSenderFromKey(msg, origKey);
  if (origSender.err) return origSender.err;
  auto dev = cli.store();
  auto secrets = dev ? dev->MsgSecrets() : nullptr;
  // Having no store is reported as having no device, the same error that encryptMsgSecret gives.
  if (!secrets) return kvt::errorf("failed to get original message secret key: %w", client::ErrNoDeviceJID);
  // The record brings back the secret together with the sender it was stored under, which may
  // differ from the address asked for.
  auto stored = secrets->GetMessageSecret(storeCtx(ctx, cli), msg.Info.Chat, origSender.value, origKey.id());
  if (stored.err) return kvt::errorf("failed to get original message secret key: %w", stored.err);
  // The store reports an unknown message as an empty secret without an error. The sentinel lets
  // callers tell this from a failed lookup.
  if (stored.value.Secret.empty()) return Error(ErrOriginalMessageSecretNotFound);
  const JID& modSender = msg.Info.Sender;
  // The first attempt binds the original sender exactly as the message key names it.
  auto k = crypto::generateMsgSecretKey(useCase, modSender, origKey.id(), origSender.value, stored.value.Secret);
  auto plain = open(enc, k);
  bool hack = false;
  // The secret may have been stored under the other address of the original sender, and the
  // modifying device may have bound that one.
  if (plain.err && kvt::is(plain.err, crypto::ErrGcmAuth) && !stored.value.Sender.IsEmpty() &&
      stored.value.Sender != origSender.value) {
    auto k2 = crypto::generateMsgSecretKey(useCase, modSender, origKey.id(), stored.value.Sender,
                                           stored.value.Secret);
    auto second = open(enc, k2);
    // A failed second attempt is dropped, so the error returned below is the one from the first.
    if (!second.err) {
      plain = std::move(second);
      hack = true;
    }
  }
  if (plain.err)
    return kvt::errorf("failed to decrypt secret message: %w (sender: %s, orig sender: %s and %s)", plain.err,
                       modSender.String(), origSender.value.String(), stored.value.Sender.String());
  cli.log()->debugf("%s (orig_message_id=%s secret_message_id=%s stored_orig_sender=%s key_orig_sender=%s)",
                    hack ? "Decrypted message secret with orig sender hack" : "Decrypted message secret without hack",
                    origKey.id(), msg.Info.ID, stored.value.Sender.String(), origSender.value.String());
  return plain;
}

// The counterpart of decryptMsgSecret: ownID takes the place of the modifying sender, so it must
// be the address under which receivers will see the message arrive.
Result<SealedSecret> encryptMsgSecret(const Context& ctx, client::Client& cli, const JID& ownID, const JID& chat,
                                      const JID& origSender, std::string_view origMsgID,
                                      crypto::MsgSecretType useCase, std::string_view plaintext) {
  // Callers pass an empty address when there is no device. It is refused before any lookup because
  // it would become part of the key.
  if (ownID.IsEmpty()) return Error(client::ErrNoDeviceJID);
  auto dev = cli.store();
  auto secrets = dev ? dev->MsgSecrets() : nullptr;
  if (!secrets) return kvt::errorf("failed to get original message secret key: %w", client::ErrNoDeviceJID);
  auto stored = secrets->GetMessageSecret(storeCtx(ctx, cli), chat, origSender, origMsgID);
  if (stored.err) return kvt::errorf("failed to get original message secret key: %w", stored.err);
  if (stored.value.Secret.empty()) return Error(ErrOriginalMessageSecretNotFound);
  // The key binds the sender as the store knows it, which is what the other devices derive.
  JID boundSender = stored.value.Sender.IsEmpty() ? origSender : stored.value.Sender;
  auto k = crypto::generateMsgSecretKey(useCase, ownID, origMsgID, boundSender, stored.value.Secret);
  SealedSecret out;
  // The same inputs derive the same key again, for instance on a second vote in one poll, so each
  // call needs a fresh nonce; GCM breaks when a nonce repeats under one key.
  out.iv = kvt::randomBytes(crypto::kGcmNonceSize);
  auto sealed = crypto::gcmEncrypt(k.key, out.iv, plaintext, k.additionalData);
  if (sealed.err) return kvt::errorf("failed to encrypt secret message: %w", sealed.err);
  out.ciphertext = std::move(sealed.value);
  return out;
}

Result<std::string> decryptBotMessage(const Context&, client::Client&, std::string_view messageSecret,
                                      const EncryptedSecret& enc, std::string_view messageID,
                                      const JID& targetSenderJID, const MessageInfo& info) {
  // First of two derivations: the message secret becomes a 32-byte key for bot traffic, which then
  // serves as the base secret of the usual derivation.
  auto material = crypto::hkdfSha256(messageSecret, std::nullopt, "Bot Message", 32);
  if (material.err) return kvt::errorf("failed to decrypt secret message: %w", material.err);
  // The bot is the modifying sender and the target the original one; swapping them would give
  // another key. Unlike decryptMsgSecret, there is no second attempt with another address.
  auto k = crypto::generateMsgSecretKey(crypto::EncSecretBotMsg, info.Sender, messageID, targetSenderJID,
                                        material.value);
  auto plain = open(enc, k);
  if (plain.err) return kvt::errorf("failed to decrypt secret message: %w", plain.err);
  return plain;
}

// Finds the chat's root secret, seals an adjusted copy of the message with a key made for this
// message ID, and wraps the result in a message that names the root secret.
Result<std::string> encryptWASAMessage(const Context& ctx, client::Client& cli, std::string_view msgID,
                                       const waE2E::Message& msg, const JID& recipient) {
  // A welcome request is returned encoded but unsealed, before any store is touched, so it works
  // for a chat that has no root secret yet.
  if (msg.has_protocolmessage() &&
      msg.protocolmessage().type() == waE2E::ProtocolMessage_Type_REQUEST_WELCOME_MESSAGE)
    return waproto::Encode(msg);
  auto dev = cli.store();
  auto settings = dev ? dev->ChatSettings() : nullptr;
  if (!settings) return Error("chat settings store is required for WASA messages");
  // The root secret takes two lookups: chat settings give the ID of the message that holds it,
  // then the secret store gives the secret under that ID and our own LID.
  auto rootID = settings->GetWASARootSecretID(storeCtx(ctx, cli), recipient);
  if (rootID.err) return kvt::errorf("failed to get WASA root secret ID: %w", rootID.err);
  if (rootID.value.empty()) return kvt::errorf("no active WASA root secret for %s", recipient.String());
  // The address without its device part is used for the lookup, the key derivation and the
  // additional data alike; all three have to agree.
  JID own = dev->GetLID().ToNonAD();
  if (own.IsEmpty()) return Error("own LID not available for WASA message");
  auto secrets = dev->MsgSecrets();
  if (!secrets) return kvt::errorf("failed to get WASA root secret: %w", client::ErrNoDeviceJID);
  auto root = secrets->GetMessageSecret(storeCtx(ctx, cli), recipient, own, rootID.value);
  if (root.err) return kvt::errorf("failed to get WASA root secret: %w", root.err);
  // An unknown root message also ends here, since its empty secret has size 0 and not 32.
  if (root.value.Secret.size() != 32) return kvt::errorf("invalid WASA root secret for %s", recipient.String());

  waE2E::Message copy(msg);
  // A captioned document is lifted out of its wrapper to the top level. Anything else inside the
  // wrapper is dropped with it.
  if (copy.has_documentwithcaptionmessage() && copy.documentwithcaptionmessage().message().has_documentmessage()) {
    waE2E::DocumentMessage doc(copy.documentwithcaptionmessage().message().documentmessage());
    *copy.mutable_documentmessage() = std::move(doc);
    copy.clear_documentwithcaptionmessage();
  }
  // The mutable calls create each missing level, so the sealed message has a capability metadata
  // field that is present but empty, whatever the caller had put there.
  copy.mutable_messagecontextinfo()->mutable_botmetadata()->mutable_capabilitymetadata()->Clear();
  auto plain = waproto::Encode(copy);
  if (plain.err) return plain.err;

  auto k1 = crypto::hkdfSha256(root.value.Secret, std::nullopt, "Bot Message", 32);
  if (k1.err) return k1.err;
  // Binds the second key to this message and both parties. ID "3EB0", own address "1@lid" and
  // recipient "2@bot" give "3EB01@lid2@bot"; the order is part of the key.
  std::string info(msgID);
  info += own.String();
  info += recipient.String();
  auto k2 = crypto::hkdfSha256(k1.value, std::nullopt, info, 32);
  if (k2.err) return k2.err;
  std::string iv = kvt::randomBytes(crypto::kGcmNonceSize);
  std::string ad(msgID);
  // Appended as a single character because a C string literal would end at the zero byte and add
  // nothing. The additional data is thus the ID, one zero byte and the own address.
  ad.push_back('\0');
  ad += own.String();
  auto sealed = crypto::gcmEncrypt(k2.value, iv, plain.value, ad);
  if (sealed.err) return sealed.err;

  waE2E::Message out;
  auto* sem = out.mutable_secretencryptedmessage();
  auto* key = sem->mutable_targetmessagekey();
  key->set_remotejid(recipient.String());
  // The target key points at the root message, not at the one being sent. It is marked as ours
  // because the secret was looked up under our own address.
  key->set_fromme(true);
  key->set_id(rootID.value);
  sem->set_encpayload(std::move(sealed.value));
  sem->set_enciv(std::move(iv));
  return waproto::Encode(out);
}

Result<std::shared_ptr<waE2E::ReactionMessage>> DecryptReaction(const Context& ctx, client::Client& cli,
                                                                const events::Message& reaction) {
  // Reading an absent protobuf field yields an empty default, so without this test another kind of
  // message would fail later with a misleading lookup or decryption error. The other Decrypt
  // functions test for the same reason.
  if (!reaction.Message || !reaction.Message->has_encreactionmessage())
    return Error(ErrNotEncryptedReactionMessage);
  const auto& enc = reaction.Message->encreactionmessage();
  auto plain = decryptMsgSecret(ctx, cli, reaction, crypto::EncSecretReaction, sealedOf(enc), enc.targetmessagekey());
  if (plain.err) return kvt::errorf("failed to decrypt reaction: %w", plain.err);
  auto out = std::make_shared<waE2E::ReactionMessage>();
  if (auto err = waproto::Decode(plain.value, out.get())) return kvt::errorf("failed to decode reaction protobuf: %w", err);
  return out;
}

// The plaintext decodes to a whole Message, so a comment can hold the same kinds of content as an
// ordinary message.
Result<std::shared_ptr<waE2E::Message>> DecryptComment(const Context& ctx, client::Client& cli,
                                                       const events::Message& comment) {
  if (!comment.Message || !comment.Message->has_enccommentmessage()) return Error(ErrNotEncryptedCommentMessage);
  const auto& enc = comment.Message->enccommentmessage();
  auto plain = decryptMsgSecret(ctx, cli, comment, crypto::EncSecretComment, sealedOf(enc), enc.targetmessagekey());
  if (plain.err) return kvt::errorf("failed to decrypt comment: %w", plain.err);
  auto out = std::make_shared<waE2E::Message>();
  if (auto err = waproto::Decode(plain.value, out.get())) return kvt::errorf("failed to decode comment protobuf: %w", err);
  return out;
}

Result<std::shared_ptr<waE2E::PollVoteMessage>> DecryptPollVote(const Context& ctx, client::Client& cli,
                                                                const events::Message& vote) {
  if (!vote.Message || !vote.Message->has_pollupdatemessage()) return Error(ErrNotPollUpdateMessage);
  const auto& upd = vote.Message->pollupdatemessage();
  // The sealed bytes sit in the nested vote, while the key naming the poll lies one level up in
  // the update.
  auto plain = decryptMsgSecret(ctx, cli, vote, crypto::EncSecretPollVote, sealedOf(upd.vote()),
                                upd.pollcreationmessagekey());
  if (plain.err) return kvt::errorf("failed to decrypt poll vote: %w", plain.err);
  auto out = std::make_shared<waE2E::PollVoteMessage>();
  if (auto err = waproto::Decode(plain.value, out.get())) return kvt::errorf("failed to decode poll vote protobuf: %w", err);
  return out;
}

Result<std::shared_ptr<waE2E::Message>> DecryptSecretEncryptedMessage(const Context& ctx, client::Client& cli,
                                                                      const events::Message& evt) {
  if (!evt.Message || !evt.Message->has_secretencryptedmessage()) return Error(ErrNotSecretEncryptedMessage);
  const auto& enc = evt.Message->secretencryptedmessage();
  crypto::MsgSecretType useCase;
  // The use case goes into the key derivation, so it has to match the sender's choice. Poll edits
  // and added options share one.
  switch (enc.secretenctype()) {
    case waE2E::SecretEncryptedMessage_SecretEncType_EVENT_EDIT: useCase = crypto::EncSecretEventEdit; break;
    case waE2E::SecretEncryptedMessage_SecretEncType_MESSAGE_EDIT: useCase = crypto::EncSecretMessageEdit; break;
    case waE2E::SecretEncryptedMessage_SecretEncType_POLL_EDIT:
    case waE2E::SecretEncryptedMessage_SecretEncType_POLL_ADD_OPTION: useCase = crypto::EncSecretPollEdit; break;
    default: {
      std::string name = waE2E::SecretEncryptedMessage_SecretEncType_Name(enc.secretenctype());
      // The generated name function returns an empty string for a number it does not know, so an
      // unknown type 99 is reported as "99".
      if (name.empty()) name = std::to_string(int(enc.secretenctype()));
      return kvt::errorf("unsupported secret enc type: %s", name);
    }
  }
  auto plain = decryptMsgSecret(ctx, cli, evt, useCase, sealedOf(enc), enc.targetmessagekey());
  if (plain.err) return plain.err;
  auto out = std::make_shared<waE2E::Message>();
  if (auto err = waproto::Decode(plain.value, out.get())) return kvt::errorf("failed to decode message protobuf: %w", err);
  // Context info inside the sealed message takes precedence; the outer one is copied only when the
  // inner has none.
  if (!out->has_messagecontextinfo() && evt.Message->has_messagecontextinfo())
    *out->mutable_messagecontextinfo() = evt.Message->messagecontextinfo();
  return out;
}

// Builds the key from our own point of view. The participant is set only for groups, since in a
// direct chat the remote address and the fromme flag already settle the sender.
std::shared_ptr<WACommon::MessageKey> getKeyFromInfo(const MessageInfo& info) {
  auto key = std::make_shared<WACommon::MessageKey>();
  key->set_remotejid(info.Chat.String());
  key->set_fromme(info.IsFromMe);
  key->set_id(info.ID);
  if (info.IsGroup) key->set_participant(info.Sender.String());
  return key;
}

// Hashes the exact bytes of each name and keeps order and duplicates, so "Yes" and "yes" differ
// and a vote must repeat the option text unchanged.
std::vector<std::string> HashPollOptions(const std::vector<std::string>& optionNames) {
  std::vector<std::string> out;
  out.reserve(optionNames.size());
  for (const auto& n : optionNames) out.push_back(crypto::sha256(n));
  return out;
}

std::shared_ptr<waE2E::Message> BuildPollCreation(const std::string& name, const std::vector<std::string>& optionNames,
                                                  int selectableOptionCount) {
  auto msg = std::make_shared<waE2E::Message>();
  // Votes on this poll are later sealed with a key derived from this secret, so each poll gets new
  // random bytes.
  msg->mutable_messagecontextinfo()->set_messagesecret(kvt::randomBytes(32));
  auto* poll = msg->mutable_pollcreationmessage();
  poll->set_name(name);
  for (const auto& o : optionNames) poll->add_options()->set_optionname(o);
  // A count outside the range becomes 0 instead of being clamped: with three options, 3 stays,
  // while 4 and -1 both turn into 0.
  if (selectableOptionCount < 0 || size_t(selectableOptionCount) > optionNames.size()) selectableOptionCount = 0;
  poll->set_selectableoptionscount(uint32_t(selectableOptionCount));
  return msg;
}

Result<std::shared_ptr<waE2E::PollUpdateMessage>> EncryptPollVote(const Context& ctx, client::Client& cli,
                                                                  const MessageInfo& pollInfo,
                                                                  const waE2E::PollVoteMessage& vote) {
  auto plain = waproto::Encode(vote);
  if (plain.err) return kvt::errorf("failed to marshal poll vote protobuf: %w", plain.err);
  auto dev = cli.store();
  // The voter appears under the same kind of address as the poll's sender: phone number for a
  // phone-number poll, LID otherwise. Without a device the address stays empty and
  // encryptMsgSecret refuses it.
  JID own = dev ? (pollInfo.Sender.Server == DefaultUserServer ? dev->GetJID() : dev->GetLID()) : JID();
  auto sealed = encryptMsgSecret(ctx, cli, own, pollInfo.Chat, pollInfo.Sender, pollInfo.ID,
                                 crypto::EncSecretPollVote, plain.value);
  if (sealed.err) return kvt::errorf("failed to encrypt poll vote: %w", sealed.err);
  auto out = std::make_shared<waE2E::PollUpdateMessage>();
  *out->mutable_pollcreationmessagekey() = *getKeyFromInfo(pollInfo);
  out->mutable_vote()->set_encpayload(std::move(sealed.value.ciphertext));
  out->mutable_vote()->set_enciv(std::move(sealed.value.iv));
  // The time travels beside the sealed vote, not inside it.
  out->set_sendertimestampms(cli.clock().nowMs());
  return out;
}

Result<std::shared_ptr<waE2E::Message>> BuildPollVote(const Context& ctx, client::Client& cli,
                                                      const MessageInfo& pollInfo,
                                                      const std::vector<std::string>& optionNames) {
  waE2E::PollVoteMessage vote;
  // A vote names its choices by hash, not by text. An empty list is allowed and gives a vote that
  // selects nothing.
  for (auto& h : HashPollOptions(optionNames)) vote.add_selectedoptions(std::move(h));
  auto upd = EncryptPollVote(ctx, cli, pollInfo, vote);
  auto msg = std::make_shared<waE2E::Message>();
  // A failed encryption leaves no update to move, so the pointer is tested before it is followed.
  if (upd.value) *msg->mutable_pollupdatemessage() = std::move(*upd.value);
  return {msg, upd.err};
}

Result<std::shared_ptr<waE2E::Message>> EncryptComment(const Context& ctx, client::Client& cli,
                                                       const MessageInfo& rootMsgInfo, const waE2E::Message& comment) {
  auto plain = waproto::Encode(comment);
  if (plain.err) return kvt::errorf("failed to marshal comment protobuf: %w", plain.err);
  auto dev = cli.store();
  // Comments are bound to our LID whatever address the root message's sender uses, unlike poll
  // votes.
  JID own = dev ? dev->GetLID() : JID();
  auto sealed = encryptMsgSecret(ctx, cli, own, rootMsgInfo.Chat, rootMsgInfo.Sender, rootMsgInfo.ID,
                                 crypto::EncSecretComment, plain.value);
  if (sealed.err) return kvt::errorf("failed to encrypt comment: %w", sealed.err);
  auto out = std::make_shared<waE2E::Message>();
  auto* enc = out->mutable_enccommentmessage();
  auto* key = enc->mutable_targetmessagekey();
  key->set_remotejid(rootMsgInfo.Chat.String());
  // Set for direct chats too, unlike in getKeyFromInfo, and without the device part.
  key->set_participant(rootMsgInfo.Sender.ToNonAD().String());
  key->set_fromme(rootMsgInfo.IsFromMe);
  key->set_id(rootMsgInfo.ID);
  enc->set_encpayload(std::move(sealed.value.ciphertext));
  enc->set_enciv(std::move(sealed.value.iv));
  return out;
}

// Keeps the reaction's target key outside the sealed bytes, because a receiver needs it to find
// the secret before anything can be opened.
Result<std::shared_ptr<waE2E::EncReactionMessage>> EncryptReaction(const Context& ctx, client::Client& cli,
                                                                   const MessageInfo& rootMsgInfo,
                                                                   waE2E::ReactionMessage& reaction) {
  WACommon::MessageKey key;
  if (reaction.has_key()) key = reaction.key();
  // Has to be read before the key is cleared, since the answer decides below whether a target key
  // is written.
  bool hadKey = reaction.has_key();
  // The caller's reaction loses its key here and does not get it back, even when a later step
  // fails.
  reaction.clear_key();
  auto plain = waproto::Encode(reaction);
  if (plain.err) return kvt::errorf("failed to marshal reaction protobuf: %w", plain.err);
  auto dev = cli.store();
  JID own = dev ? dev->GetLID() : JID();
  // The secret is chosen by rootMsgInfo, not by the reaction's key, so both must name the same
  // message or receivers will look up a different secret.
  auto sealed = encryptMsgSecret(ctx, cli, own, rootMsgInfo.Chat, rootMsgInfo.Sender, rootMsgInfo.ID,
                                 crypto::EncSecretReaction, plain.value);
  if (sealed.err) return kvt::errorf("failed to encrypt reaction: %w", sealed.err);
  auto out = std::make_shared<waE2E::EncReactionMessage>();
  if (hadKey) *out->mutable_targetmessagekey() = std::move(key);
  out->set_encpayload(std::move(sealed.value.ciphertext));
  out->set_enciv(std::move(sealed.value.iv));
  return out;
}

}  // namespace wa::receive
