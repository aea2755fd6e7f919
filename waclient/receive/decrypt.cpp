/*
 * Opens the encrypted parts of one incoming message and answers with a receipt, an acknowledgement
 * or a retry receipt. decryptMessages guards runDecrypt, which settles the sender's address, sends
 * each part to decryptDM, decryptGroupMsg or decryptBotPart and passes the plaintext to a handler.
 * The direct and group paths go through bufferedDecrypt, which can save the plaintext in the same
 * transaction as the Signal step. That saved plaintext is cleared only after the handler has
 * succeeded, so a message delivered again in between is served from the buffer.
 */
#include "receive/decrypt.h"

#include <chrono>
#include <exception>

#include "binary/attrs.h"
#include "crypto/mac.h"
#include "crypto/padding.h"
#include "proto/codec.h"
#include "receive/intake.h"
#include "receive/msg_secrets.h"
#include "receive/plaintext.h"
#include "receive/protocol_msgs.h"
#include "receive/receipts.h"
#include "store/signal_suite.h"
#include "types/events.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::receive {

using client::Client;
using client::NodePtr;
using kvt::Context;
using kvt::Error;

namespace {

// Twelve hours in milliseconds, the unit of the client's clock it is compared with.
constexpr int64_t kBufferClearIntervalMs = 12 * 3600 * 1000;

// A fault in a part that the guard answers with a plain acknowledgement.
struct Fault : std::exception {
  explicit Fault(std::string w) : what_(std::move(w)) {}
  const char* what() const noexcept override { return what_.c_str(); }
  // Owns the text, so the pointer from what stays valid as long as the exception does.
  std::string what_;
};


Time nowOf(Client& cli) {
  return TimeFromUnixMilli(cli.clock().nowMs());
}

store::SignalAddress signalAddress(const JID& j) { return {j.SignalAddressUser(), j.Device}; }

// Null when the content is not bytes; callers test for that before reading.
const binary::Bytes* contentBytes(const binary::Node& child) { return child.Content.bytes(); }

// Seconds with three decimals. Adding 1000 and cutting the first digit keeps leading zeros: for
// 1700000000005 ms the rest is 5, 1005 becomes 005, and the text is 1700000000.005.
std::string timeText(Time t) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  return std::to_string(ms / 1000) + "." + std::to_string(1000 + ms % 1000).substr(1);
}

// The "msmsg" part of a bot: the secret of the message it answers seals it.
Decrypted decryptBotPart(Client& cli, const Context& ctx, const MessageInfo& info, const binary::Node& child) {
  Decrypted out;
  const binary::Bytes* content = contentBytes(child);
  // Thrown, not returned, so it passes by answerFailure and ends in decryptMessages with a plain
  // acknowledgement and no retry receipt.
  if (!content) throw Fault("bot message content is not a byte slice");
  JID targetSender = info.MsgMetaInfo.TargetSender;
  // Without a named target sender the answered message is taken to be the account's own: under its
  // LID when the bot is on the bot server, else under its phone-number JID.
  if (targetSender.User.empty())
    targetSender = info.Sender.Server == BotServer ? cli.store()->GetLID() : cli.store()->GetJID();
  std::string msgID = info.ID;
  const auto& bot = info.MsgBotInfo;
  // For an "inner" or "last" edit the id of the edited message goes into the decryption; other
  // messages use their own id.
  if ((bot.EditType == "inner" || bot.EditType == "last") && !bot.EditTargetID.empty()) msgID = bot.EditTargetID;
  auto secrets = cli.store()->MsgSecrets();
  if (!secrets) {
    out.err = kvt::errorf("message secret for %s not found", info.MsgMetaInfo.TargetID);
    return out;
  }
  // The secret belongs to the message being answered, so the lookup uses the target id and not the
  // id of the bot's message.
  auto secret = secrets->GetMessageSecret(storeCtx(ctx, cli), info.Chat, targetSender, info.MsgMetaInfo.TargetID);
  if (secret.err) {
    out.err = kvt::errorf("failed to get message secret for %s: %v", info.MsgMetaInfo.TargetID, secret.err);
    return out;
  }
  // A missing secret can come back without an error, as an empty value.
  if (secret.value.Secret.empty()) {
    out.err = kvt::errorf("message secret for %s not found", info.MsgMetaInfo.TargetID);
    return out;
  }
  WAWebProtobufsE2E::MessageSecretMessage sealed;
  if (Error e = waproto::Decode(content->view(), &sealed)) {
    out.err = kvt::errorf("failed to unmarshal MessageSecretMessage protobuf: %v", e);
    return out;
  }
  const EncryptedSecret enc{sealed.enciv(), sealed.encpayload()};
  auto plain = decryptBotMessage(ctx, cli, secret.value.Secret, enc, msgID, targetSender, info);
  // A reply to an edit may still be sealed under the reply's own id.
  if (!plain.ok() && msgID != info.ID) {
    auto own = decryptBotMessage(ctx, cli, secret.value.Secret, enc, info.ID, targetSender, info);
    if (own.ok()) {
      cli.log()->debugf("Decrypted bot message %s using own ID instead of edit target ID %s", info.ID, msgID);
      plain = std::move(own);
    }
  }
  if (!plain.ok()) {
    out.err = kvt::errorf("failed to decrypt bot message %s: %w", msgID, plain.err);
    return out;
  }
  // The hash stays unset, as this path does not use the event buffer, so runDecrypt has nothing to
  // clear for it.
  out.plaintext = std::move(plain.value);
  return out;
}

// Called once a part's handler has succeeded. Until then the plaintext must stay, because
// bufferedDecrypt treats a row with an empty plaintext as already processed.
void clearBuffered(Client& cli, const Context& ctx, const store::Hash32& hash) {
  auto buffer = cli.store()->EventBuffer();
  if (!buffer) return;
  // A failure is only logged, since the message itself has been handled by now.
  if (Error e = buffer->ClearBufferedEventPlaintext(storeCtx(ctx, cli), hash))
    cli.log()->errorf("Failed to clear buffered event plaintext: %v", e);
  const int64_t now = cli.clock().nowMs();
  // Old rows are removed at most about every twelve hours, on the back of a handled message. The
  // time is stored before the task starts, so the next message does not start another.
  if (now - cli.lastDecryptedBufferClearMs.load() > kBufferClearIntervalMs && !ctx.done()) {
    cli.lastDecryptedBufferClearMs.store(now);
    Client* c = &cli;
    (void)cli.spawn("buffer cleanup", [c, buffer](const Context&) {
      // The empty stop token detaches the cleanup from the cancellation of the message that
      // triggered it.
      if (Error e = buffer->DeleteOldBufferedHashes(store::Ctx(std::stop_token(), c->log())))
        c->log()->errorf("Failed to delete old buffered hashes: %v", e);
    });
  }
}

// Answers a part that failed to open: an event for the program first, then, unless a handler
// fails, an acknowledgement and for non-bot parts a retry receipt.
void answerFailure(Client& cli, const Context& ctx, const std::shared_ptr<MessageInfo>& info, const NodePtr& node,
                   const binary::Node& child, const std::string& type, const Error& err, bool directSeen) {
  cli.log()->warnf("Error decrypting message %s from %s: %v", info->ID, info->SourceString(), err);
  // Cancelled work or a buffer database error says nothing about whether the message can be
  // decrypted, so no event, receipt or acknowledgement goes out.
  if (ctx.done() || kvt::is(err, kvt::ErrCanceled) || kvt::is(err, ErrEventBufferDatabase)) return;
  // True only for a group part that lacks a session when no direct part came before it in the same
  // message.
  const bool unavailable =
      type == "skmsg" && !directSeen && store::SignalErrorCode(err) == store::SignalErrNoSession;
  auto cag = child.AttrGetter();
  std::string mode = cag.OptionalString("decrypt-fail");
  // The attribute on the part itself wins over the one on the message's meta child.
  if (mode.empty()) mode = node->GetChildByTag("meta").AttrGetter().OptionalString("decrypt-fail");
  events::UndecryptableMessage evt;
  evt.Info = *info;
  evt.IsUnavailable = unavailable;
  evt.DecryptFailMode = mode;
  // True means a handler failed; the message is then left without an acknowledgement.
  if (cli.dispatchEvent(Event(std::move(evt)))) {
    cli.log()->warnf("Handler for undecryptable message %s failed", info->ID);
    return;
  }
  Client* c = &cli;
  // A bot part gets an error acknowledgement and no retry receipt.
  if (type == "msmsg") {
    backgroundIfAsyncAck(cli, [c, ctx, node] { sendAck(*c, ctx, *node, kAckBotDecryptFailed); });
    return;
  }
  auto hooks = cli.hooks().retry;
  // In synchronous mode the retry receipt is sent before the acknowledgement. Otherwise each runs
  // as its own task, with no order between them.
  if (cli.options().SynchronousAck) {
    hooks->sendRetryReceipt(ctx, cli, node, *info, unavailable);
    sendAck(cli, ctx, *node, 0);
    return;
  }
  // The task gets its own copy because it can run after this function has returned.
  MessageInfo copy = *info;
  (void)cli.spawn("retry receipt", [c, hooks, node, copy, unavailable](const Context&) {
    // Uses a fresh context, so cancelling the message's context does not stop the retry receipt;
    // the acknowledgement task below keeps the message's context.
    hooks->sendRetryReceipt(Context(), *c, node, copy, unavailable);
  });
  (void)cli.spawn("ack", [c, ctx, node](const Context&) { sendAck(*c, ctx, *node, 0); });
}

// Handles one message from start to answer. Each early return has either settled the answer itself
// or leaves the message unacknowledged on purpose, as after a failed handler.
void runDecrypt(Client& cli, const Context& ctx, const std::shared_ptr<MessageInfo>& info, const NodePtr& node) {
  Client* c = &cli;
  auto hooks = cli.hooks().retry;

  bool hasEnc = false;
  // A single encrypted part is enough to make the "unavailable" marker be ignored.
  for (const auto& ch : node->GetChildren()) hasEnc = hasEnc || ch.Tag == "enc";
  auto [unavailableNode, hasUnavailable] = node->GetOptionalChildByTag("unavailable");
  if (hasUnavailable && !hasEnc) {
    std::string type = unavailableNode.AttrGetter().String("type");
    cli.log()->warnf("Unavailable message %s from %s (type: %q)", info->ID, info->SourceString(), type);
    events::UndecryptableMessage evt;
    evt.Info = *info;
    evt.IsUnavailable = true;
    evt.UnavailableType = type;
    if (cli.dispatchEvent(Event(std::move(evt)))) {
      cli.log()->warnf("Handler for unavailable message %s failed", info->ID);
      return;
    }
    // The content is requested from the phone before the acknowledgement is sent.
    backgroundIfAsyncAck(cli, [c, hooks, ctx, info, node] {
      hooks->immediateRequestMessageFromPhone(ctx, *c, *info);
      sendAck(*c, ctx, *node, 0);
    });
    return;
  }

  // The address whose Signal session is used. It may become the LID below, while info->Sender
  // keeps the address the message came with.
  JID senderEnc = info->Sender;
  // Only phone-number senders that are not bots are mapped to a LID; others are used as they are.
  if (info->Sender.Server == DefaultUserServer && !info->Sender.IsBot()) {
    // An alternate address carried by the message itself is preferred, which saves the lookup in
    // the store.
    if (info->SenderAlt.Server == HiddenUserServer) {
      // Must come before decryption, which looks the session up under the LID from here on.
      migrateSessionStore(cli, ctx, info->Sender, info->SenderAlt);
      senderEnc = info->SenderAlt;
    } else if (auto lids = cli.store()->LIDs()) {
      auto lid = lids->GetLIDForPN(storeCtx(ctx, cli), info->Sender);
      // A failed lookup does not stop the message; decryption goes on with the phone-number
      // address.
      if (lid.err) {
        cli.log()->errorf("Failed to get LID for %s: %v", info->Sender.String(), lid.err);
      } else if (!lid.value.IsEmpty()) {
        migrateSessionStore(cli, ctx, info->Sender, lid.value);
        senderEnc = lid.value;
        // Recorded in the shared info, so the events and handlers that follow see the LID as well.
        info->SenderAlt = lid.value;
      } else {
        cli.log()->warnf("No LID found for %s", info->Sender.String());
      }
    }
  }

  // These flags carry over from part to part: handled and decodeFailed choose the final answer,
  // and directSeen tells answerFailure whether a direct part came before a group part.
  bool handled = false, decodeFailed = false, directSeen = false;
  for (const auto& child : node->GetChildren()) {
    if (child.Tag != "enc") continue;
    auto cag = child.AttrGetter();
    const std::string type = cag.OptionalString("type");
    if (type.empty()) {
      // A part without a type is skipped but counts as handled, so alone it still leads to a
      // normal receipt.
      handled = true;
      continue;
    }
    Decrypted d;
    if (type == "pkmsg" || type == "msg") {
      d = decryptDM(cli, ctx, child, senderEnc, type == "pkmsg", info->Timestamp);
      directSeen = true;
    } else if (type == "skmsg" && info->IsGroup) {
      d = decryptGroupMsg(cli, ctx, child, senderEnc, info->Chat, info->Timestamp);
    } else if (type == "msmsg" && info->Sender.IsBot()) {
      d = decryptBotPart(cli, ctx, *info, child);
    } else {
      // Also reached by a "skmsg" outside a group and by an "msmsg" whose sender is not a bot.
      cli.log()->warnf("Unhandled encrypted message (type %s) from %s", type, info->SourceString());
      handled = true;
      continue;
    }
    if (d.err) {
      // The handler has already seen this part in an earlier delivery. Counting it as handled ends
      // the message with a receipt instead of a retry.
      if (kvt::is(d.err, ErrEventAlreadyProcessed)) {
        cli.log()->debugf("Ignoring message %s from %s: %v", info->ID, info->SourceString(), d.err);
        handled = true;
        continue;
      }
      // Signal refuses a ciphertext it has already opened, so this is a repeat and not a reason to
      // ask for a new copy.
      if (store::SignalErrorCode(d.err) == store::SignalErrDuplicateMessage) {
        cli.log()->warnf("Ignoring message %s from %s: %v", info->ID, info->SourceString(), d.err);
        handled = true;
        continue;
      }
      // The first real failure settles the answer for the whole message; later parts are not
      // opened.
      answerFailure(cli, ctx, info, node, child, type, d.err, directSeen);
      return;
    }

    const int retryCount = static_cast<int>(cag.OptionalInt("count"));
    // The content has arrived, so a pending request to the phone for the same id is no longer
    // needed.
    hooks->cancelDelayedRequestFromPhone(cli, info->ID);
    const int64_t version = cag.Int("v");
    bool handlerFailed = false;
    if (version == 2) {
      auto msg = std::make_shared<WAWebProtobufsE2E::Message>();
      if (Error e = waproto::Decode(d.plaintext, msg.get())) {
        cli.log()->warnf("Error unmarshaling decrypted message from %s: %v", info->SourceString(), e);
        // The loop goes on after this, and a later part that decodes resets the flag: a bad part
        // followed by a good one ends in a normal receipt. The early continue also leaves the
        // buffered plaintext in place.
        decodeFailed = true;
        handled = true;
        continue;
      }
      decodeFailed = false;
      handlerFailed = handleDecryptedMessage(ctx, cli, *info, std::move(msg), retryCount);
    } else if (version == 3) {
      auto o = handleDecryptedArmadillo(ctx, cli, *info, d.plaintext, retryCount);
      handlerFailed = o.handlerFailed;
      decodeFailed = o.decodeFailed;
    } else {
      // An unknown version is only logged; the part falls through and counts as handled.
      cli.log()->warnf("Unknown version %d in decrypted message from %s", version, info->SourceString());
    }
    // Returns before the buffer is cleared and before any answer is sent. With the buffer on, a
    // new delivery finds the saved plaintext, although Signal would no longer open the same
    // ciphertext.
    if (handlerFailed) {
      cli.log()->warnf("Handler for %s failed", info->ID);
      return;
    }
    if (d.hash && cli.options().EnableDecryptedEventBuffer) clearBuffered(cli, ctx, *d.hash);
    handled = true;
  }

  // Values are captured by copy because this may run after the function has returned. Decoding is
  // looked at only when some part was handled, and the receipt is sent only when neither problem
  // applies.
  backgroundIfAsyncAck(cli, [c, ctx, info, node, handled, decodeFailed] {
    if (!handled) sendAck(*c, ctx, *node, kAckNothingHandled);
    else if (decodeFailed) sendAck(*c, ctx, *node, kAckDecodeFailed);
    else sendMessageReceipt(*c, ctx, *info, *node);
  });
}

}  // namespace

// The outer guard: an exception from any step is logged and answered with a plain acknowledgement,
// so it does not reach the caller.
void decryptMessages(Client& cli, const Context& ctx, const std::shared_ptr<MessageInfo>& info, const NodePtr& node) {
  try {
    runDecrypt(cli, ctx, info, node);
  } catch (const std::exception& e) {
    cli.log()->errorf("Message decryption for %s panicked: %v\n%s", info->ID, std::string(e.what()),
                      "(no stack trace)");
    sendAck(cli, ctx, *node, 0);
  } catch (...) {
    cli.log()->errorf("Message decryption for %s panicked: %v\n%s", info->ID, "unknown fault", "(no stack trace)");
    sendAck(cli, ctx, *node, 0);
  }
}

// Hashes the ciphertext and the extras that give its context, such as "prekey" and the sender, so
// equal bytes from two senders get different buffer rows.
store::Hash32 bufferHash(std::string_view ciphertext, const std::vector<std::string>& extras) {
  crypto::Sha256 h;
  h.update(ciphertext);
  for (const auto& e : extras) {
    // The zero byte keeps neighbouring extras apart: "ab", "c" and "a", "bc" give different input.
    // The length is explicit because a view made from the literal alone would be empty.
    h.update(std::string_view("\0", 1));
    h.update(e);
  }
  h.update(std::string_view("\0\0", 2));
  std::string d = h.finish();
  store::Hash32 out{};
  std::copy(d.begin(), d.end(), out.begin());
  return out;
}

// Opens a ciphertext through the event buffer. No row means decrypt and save, a row with plaintext
// means return it again, and a row with an empty plaintext means the event was processed before.
Decrypted bufferedDecrypt(Client& cli, const Context& ctx, std::string_view ciphertext, Time timestamp,
                          const DecryptFunc& decrypt, const std::vector<std::string>& extras) {
  Decrypted out;
  auto suite = cli.signalSuite();
  if (!suite) {
    out.err = Error("signal protocol is not available");
    return out;
  }
  const store::Ctx sctx = storeCtx(ctx, cli);
  auto buffer = cli.store()->EventBuffer();
  // With the buffer off the decryption still runs in one transaction, so a failure halfway
  // leaves the store as it was.
  auto run = [&](const store::Hash32* hash) {
    return suite->DecryptionTxn(sctx, [&](const store::Ctx& tctx) -> Error {
      auto r = decrypt(tctx);
      if (r.err) return r.err;
      // Moved out before the save and the commit, either of which may still fail; that is why the
      // callers of run clear the plaintext on an error.
      out.plaintext = std::move(r.value);
      // Saved in the transaction that also holds Signal's state changes, so both are kept or
      // neither is. Separately, a stop between them could use up the message key and lose the
      // text.
      if (hash) {
        if (Error e = buffer->PutBufferedEvent(tctx, *hash, out.plaintext, timestamp))
          return kvt::errorf("%w: failed to save decrypted event to buffer: %w", ErrEventBufferDatabase, e);
      }
      return {};
    });
  };
  if (!cli.options().EnableDecryptedEventBuffer || !buffer) {
    out.err = run(nullptr);
    if (out.err) out.plaintext.clear();
    return out;
  }
  const store::Hash32 hash = bufferHash(ciphertext, extras);
  // Set before the lookup, so runDecrypt can also clear a row whose plaintext came from an earlier
  // delivery.
  out.hash = hash;
  auto existing = buffer->GetBufferedEvent(sctx, hash);
  if (existing.err) {
    out.err = kvt::errorf("%w: failed to get buffered event: %w", ErrEventBufferDatabase, existing.err);
    return out;
  }
  if (!existing.value) {
    out.err = run(&hash);
    if (out.err) out.plaintext.clear();
    else cli.log()->debugf("Successfully decrypted and saved event");
    return out;
  }
  if (!existing.value->Plaintext.empty()) {
    cli.log()->debugf("Returning previously decrypted plaintext");
    out.plaintext = existing.value->Plaintext;
    return out;
  }
  cli.log()->debugf("Returning event already processed error");
  out.err = kvt::errorf("%w at %s", ErrEventAlreadyProcessed, timeText(existing.value->InsertTime));
  return out;
}

namespace {

// The bytes of a one-to-one or group part and the Signal suite that opens them.
struct OpenablePart {
  // Points into the child node and is not owned, so the node must outlive this struct.
  const binary::Bytes* content = nullptr;
  std::shared_ptr<store::SignalSuite> suite;
  Error err;
};
// Checks what the direct and group paths both need. When err is empty, content and suite are both
// set.
OpenablePart openablePart(Client& cli, const binary::Node& child) {
  OpenablePart out;
  out.content = contentBytes(child);
  if (!out.content) {
    out.err = Error("message content is not a byte slice");
    return out;
  }
  out.suite = cli.signalSuite();
  if (!out.suite) out.err = Error("signal protocol is not available");
  return out;
}

}  // namespace

// Opens a one-to-one part: picks the Signal operation, runs it through bufferedDecrypt, then
// removes the padding. The from address is the one the session is stored under, which may be the
// sender's LID.
Decrypted decryptDM(Client& cli, const Context& ctx, const binary::Node& child, const JID& from, bool isPreKey,
                    Time timestamp) {
  Decrypted out;
  auto part = openablePart(cli, child);
  if (part.err) {
    out.err = part.err;
    return out;
  }
  const binary::Bytes* content = part.content;
  auto suite = std::move(part.suite);
  const store::SignalAddress addr = signalAddress(from);
  const std::string data = content->str();
  auto cag = child.AttrGetter();
  if (isPreKey) {
    // Only the exact text "false" makes the message stateless; without the attribute the session
    // is stored as usual.
    const bool stateless = cag.OptionalString("state") == "false";
    if (stateless)
      cli.log()->debugf("Not storing session from stateless prekey message from %s", from.String());
    Client* c = &cli;
    DecryptFunc fn = [c, suite, addr, data, from, stateless](const store::Ctx& tctx) -> kvt::Result<std::string> {
      // A stateless message builds its session into a throwaway cache instead of the store.
      store::SessionCache discard;
      // The transaction's context is copied because the session cache is replaced for this
      // operation only.
      store::Ctx opCtx = tctx;
      if (stateless) opCtx.sessionCache = &discard;
      auto r = suite->DecryptPreKeyMessage(opCtx, addr, data);
      // Retried once, and only for a changed identity with AutoTrustIdentity on; any other error
      // is returned as it is.
      if (r.err && store::SignalErrorCode(r.err) == store::SignalErrUntrustedIdentity &&
          c->options().AutoTrustIdentity) {
        c->log()->warnf("Got %v error while trying to decrypt prekey message from %s, clearing stored identity and retrying",
                        r.err, from.String());
        // Runs on the transaction's context, so the deletions are undone if the retry fails too.
        if (Error e = clearUntrustedIdentity(*c, tctx, from))
          return kvt::errorf("failed to clear untrusted identity: %w", e);
        // A fresh cache, so nothing from the failed attempt reaches the retry.
        store::SessionCache discard2;
        store::Ctx retryCtx = tctx;
        if (stateless) retryCtx.sessionCache = &discard2;
        r = suite->DecryptPreKeyMessage(retryCtx, addr, data);
      }
      return r;
    };
    // The "prekey" and "normal" labels go into the hash and keep the two kinds of message in
    // separate buffer rows.
    out = bufferedDecrypt(cli, ctx, data, timestamp, fn, {"prekey", from.String()});
    if (out.err) {
      out.err = kvt::errorf("failed to decrypt prekey message: %w", out.err);
      return out;
    }
  } else {
    DecryptFunc fn = [suite, addr, data](const store::Ctx& tctx) { return suite->DecryptMessage(tctx, addr, data); };
    out = bufferedDecrypt(cli, ctx, data, timestamp, fn, {"normal", from.String()});
    if (out.err) {
      out.err = kvt::errorf("failed to decrypt normal message: %w", out.err);
      return out;
    }
  }
  // The buffer holds the text with its padding, so this step is needed for a new decryption and a
  // buffered one alike. How the padding is removed depends on the part's "v" attribute.
  auto unpadded = crypto::unpadMessage(out.plaintext, static_cast<int>(cag.Int("v")));
  if (unpadded.err) {
    out.err = kvt::errorf("failed to unpad message: %w", unpadded.err);
    out.plaintext.clear();
    return out;
  }
  out.plaintext = std::move(unpadded.value);
  return out;
}

Decrypted decryptGroupMsg(Client& cli, const Context& ctx, const binary::Node& child, const JID& from,
                          const JID& chat, Time timestamp) {
  Decrypted out;
  auto part = openablePart(cli, child);
  if (part.err) {
    out.err = part.err;
    return out;
  }
  const binary::Bytes* content = part.content;
  auto suite = std::move(part.suite);
  const store::SignalAddress addr = signalAddress(from);
  const std::string group = chat.String(), data = content->str();
  DecryptFunc fn = [suite, addr, group, data](const store::Ctx& tctx) {
    return suite->GroupDecrypt(tctx, group, addr, data);
  };
  // The group is part of the hash along with the sender, just as both are needed to find the
  // sender key.
  out = bufferedDecrypt(cli, ctx, data, timestamp, fn, {"senderkey", group, from.String()});
  if (out.err) {
    out.err = kvt::errorf("failed to decrypt group message: %w", out.err);
    return out;
  }
  auto unpadded = crypto::unpadMessage(out.plaintext, static_cast<int>(child.AttrGetter().Int("v")));
  if (unpadded.err) {
    out.err = unpadded.err;
    out.plaintext.clear();
    return out;
  }
  out.plaintext = std::move(unpadded.value);
  return out;
}

// Forgets the stored identity and session of one device so that its new identity can be accepted.
// decryptDM calls it inside the decryption transaction and passes that context on.
Error clearUntrustedIdentity(Client& cli, const store::Ctx& ctx, const JID& jid) {
  // Text form of the pair signalAddress builds: user "123" with device 4 gives "123:4".
  const std::string addr = jid.SignalAddressUser() + ":" + std::to_string(jid.Device);
  // Both have to go, since a session left behind would still belong to the old identity. If the
  // first deletion fails, the second is not tried.
  if (Error e = cli.store()->Identities()->DeleteIdentity(ctx, addr)) return kvt::errorf("failed to delete identity: %w", e);
  if (Error e = cli.store()->Sessions()->DeleteSession(ctx, addr)) return kvt::errorf("failed to delete session: %w", e);
  events::IdentityChange evt{jid, nowOf(cli), true};
  // The event is sent from its own task, so its handlers do not run inside the open transaction.
  Client* c = &cli;
  (void)cli.spawn("identity change", [c, evt](const Context&) { (void)c->dispatchEvent(Event(evt)); });
  return {};
}

}  // namespace wa::receive
