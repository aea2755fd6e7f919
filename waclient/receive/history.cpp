/*
 * Takes history-sync notifications from a queue on the client and turns each one into a decoded
 * blob, which is dispatched as an event and has keys, tokens, names and settings copied from it
 * into the device store. The queue and an atomic flag, both held by the client, are the shared
 * state: whoever switches the flag from false to true owns the loop and must clear it when done. A
 * payload comes inline or by download, is inflated under a size limit, parsed, and then stored on
 * the caller's task or on a separate one. The storage steps log their own failures and do not stop
 * one another. The server-error receipt stands apart from this path and is sent on request.
 */
#include "receive/history.h"

#include <zlib.h>

#include <chrono>
#include <exception>

#include "proto/codec.h"
#include "users/cs_tokens.h"
#include "users/profiles.h"
#include "util/format.h"
#include "waCommon/WACommon.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waHistorySync/WAWebProtobufsHistorySync.pb.h"
#include "waWeb/WAWebProtobufsWeb.pb.h"

namespace wa::receive {

using kvt::Context;
using kvt::Error;
using kvt::Result;
namespace hs = WAWebProtobufsHistorySync;

namespace {

// Asks for asynchronous storage, so the event can reach handlers before the blob's contents are in
// the store. A failed download returns early: no event is dispatched and the server copy is not
// deleted.
void handleOneHistorySync(const Context& bg, client::Client& cli, const HistorySyncNotificationPtr& notif) {
  auto blob = DownloadHistorySync(bg, cli, notif, false);
  if (blob.err) {
    cli.log()->errorf("Failed to download history sync: %v", blob.err);
    return;
  }
  cli.dispatchEvent(events::HistorySync{blob.value, notif});
  // Deletion comes after the blob has been fetched and decoded, because the server copy is the
  // source for another attempt until then. A failure here costs nothing locally, so it is only
  // logged.
  if (auto err = cli.hooks().media->deleteMedia(bg, cli, std::string(kHistoryMediaType), notif->directpath(),
                                                notif->fileencsha256(), notif->enchandle()))
    cli.log()->warnf("Failed to delete history sync media from server: %v", err);
}

// Works the queue until it stays empty for the idle time (or, without waitIdle, until it is
// empty), then clears the flag. True when notifications came in meanwhile and this caller has
// taken the flag again to go on with them.
bool workHistoryQueue(const Context& bg, client::Client& cli, bool waitIdle) {
  // Holds the exception text so that a throw from a handler or a storage step still reaches the
  // flag reset below. If the exception left this function, the flag would stay true and no later
  // notification could start a loop.
  std::string panicText;
  try {
    while (true) {
      HistorySyncNotificationPtr notif;
      if (waitIdle) {
        // The timeout is made anew for each wait, so the idle time counts from the last finished
        // notification, not from the start of the loop. It is cancelled right after the pop,
        // before the result is looked at, so both outcomes release it.
        auto [wait, cancel] = bg.withTimeout(cli.clock(), kHistorySyncIdle);
        auto next = cli.historySyncNotifications.pop(wait);
        cancel();
        if (next.err) break;
        notif = std::move(next.value);
      } else {
        auto next = cli.historySyncNotifications.tryPop();
        if (!next) break;
        notif = std::move(*next);
      }
      handleOneHistorySync(bg, cli, notif);
    }
  } catch (const std::exception& e) {
    panicText = e.what();
    if (panicText.empty()) panicText = "exception";
  } catch (...) {
    panicText = "unknown exception";
  }
  // The flag must be cleared before the queue size is read. Suppose a producer pushes just after
  // the last pop: it sees the flag still true and starts nothing, so the size check below has to
  // find its item. In the reverse order, an item pushed between the check and the reset would wait
  // with no loop to take it.
  cli.historySyncHandlerStarted = false;
  if (!panicText.empty()) cli.log()->errorf("History sync handler panicked: %v\n%s", panicText, "");
  bool expected = false;
  // A producer may see the cleared flag at the same moment. The compare-exchange lets one of the
  // two win, and the loser leaves the queue to the winner, so two loops don't run together.
  if (!bg.done() && cli.historySyncNotifications.size() > 0 &&
      cli.historySyncHandlerStarted.compare_exchange_strong(expected, true)) {
    cli.log()->warnf("New history sync notifications appeared after loop stopped, restarting loop...");
    return true;
  }
  return false;
}

// Called with the flag taken. Without a task to spare the caller works what is queued now
// itself, so that nothing waits in the queue with no loop to take it.
void startLoop(client::Client& cli) {
  // Each pass begins with the flag held. When no task can be started and the queue was worked here
  // instead, a true result means the flag was taken again, so starting a task is tried once more.
  while (!cli.spawn("history sync", [&cli](const Context& bg) { handleHistorySyncNotificationLoop(bg, cli); })) {
    const Context& bg = cli.tasks().context();
    if (bg.done()) {
      cli.historySyncHandlerStarted = false;  // the client is closing
      return;
    }
    // Runs without the idle wait, since this is the caller's own task and it would otherwise be
    // held for up to a minute after the last item.
    if (!workHistoryQueue(bg, cli, false)) return;
  }
}

void startLoopIfStopped(client::Client& cli) {
  bool expected = false;
  if (cli.historySyncHandlerStarted.compare_exchange_strong(expected, true)) startLoop(cli);
}

}  // namespace

void queueHistorySyncNotification(const Context& ctx, client::Client& cli, HistorySyncNotificationPtr notif) {
  if (!notif) return;
  auto& queue = cli.historySyncNotifications;
  // The notification goes in before the loop is looked at: a loop that is just ending finds it
  // when it checks the queue after clearing its flag, and one that has ended leaves the flag
  // clear for the start below.
  using Push = kvt::Channel<HistorySyncNotificationPtr>::Push;
  Error err;
  // Tried without blocking first, because a full queue with no running loop would never drain and
  // a blocking push would then wait until its context ended.
  const Push pushed = queue.tryPush(notif);
  if (pushed == Push::Closed) {
    err = kvt::ErrChannelClosed;
  } else if (pushed == Push::Full) {
    // Only wait for room while a loop is there to make it.
    startLoopIfStopped(cli);
    err = queue.push(ctx, std::move(notif));
  }
  if (err) {
    cli.log()->warnf("Failed to queue history sync notification: %v", err);
    return;
  }
  startLoopIfStopped(cli);
}

// Expects the flag to be held already. When items arrived during shutdown of the loop, the work
// passes to a newly started task and this one ends, with the flag staying held across the
// handover.
void handleHistorySyncNotificationLoop(const Context& bg, client::Client& cli) {
  if (workHistoryQueue(bg, cli, true)) startLoop(cli);
}

Result<std::string> inflateHistorySync(std::string_view data, size_t maxSize) {
  // The two header bytes are checked first, as a stream reader does when it is made.
  if (data.size() < 2) return kvt::errorf("failed to prepare to decompress: %w", Error("unexpected EOF"));
  uint8_t cmf = uint8_t(data[0]), flg = uint8_t(data[1]);
  // The zlib header rules: the low four bits of the first byte must be 8 (deflate), the high four
  // bits at most 7 (window size), and both bytes read as one big-endian number must divide by 31.
  // For example, 0x78 0x9c passes: 0x789c is 30876, which is 31 times 996.
  if ((cmf & 0x0f) != 8 || (cmf >> 4) > 7 || ((cmf << 8) | flg) % 31 != 0)
    return kvt::errorf("failed to prepare to decompress: %w", Error("zlib: invalid header"));
  // This bit announces a preset dictionary, which the stream cannot be inflated without and which
  // is not available here.
  if (flg & 0x20) return kvt::errorf("failed to prepare to decompress: %w", Error("zlib: invalid dictionary"));

  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return kvt::errorf("failed to prepare to decompress: %w", Error("zlib: init failed"));
  std::string out;
  char buf[64 * 1024];
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  Error err;
  int rc = Z_OK;
  size_t offset = 0;
  while (rc != Z_STREAM_END) {
    if (zs.avail_in == 0) {
      // zlib counts its input in a 32-bit field, so the data is handed over in pieces of at most 1
      // GiB; 2.5 GiB would go in as 1, 1 and 0.5. When nothing is left before the stream end was
      // seen, the data is truncated, as the checksum at the end of a zlib stream has not been
      // read.
      size_t n = std::min<size_t>(data.size() - offset, 1u << 30);
      if (n == 0) {
        err = Error("unexpected EOF");
        break;
      }
      zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data() + offset));
      zs.avail_in = uInt(n);
      offset += n;
    }
    zs.next_out = reinterpret_cast<Bytef*>(buf);
    zs.avail_out = sizeof buf;
    rc = inflate(&zs, Z_NO_FLUSH);
    // Z_BUF_ERROR means that no progress was possible with the present buffers. It is not a data
    // error, so the loop may go on with more input or fresh output space.
    if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR) {
      err = Error(zs.msg ? std::string("zlib: ") + zs.msg : std::string("zlib: invalid data"));
      break;
    }
    size_t got = sizeof buf - zs.avail_out;
    // Checked before appending, so the result never grows past the limit, while a result of
    // exactly maxSize bytes is accepted. With a limit of 100000, the first full 65536-byte buffer
    // is kept, and a second full one would make 131072 and is refused.
    if (out.size() + got > maxSize) {
      err = kvt::errorf("inflated history sync is larger than %d bytes", maxSize);
      break;
    }
    out.append(buf, got);
    if (rc == Z_BUF_ERROR && zs.avail_in == 0 && offset >= data.size()) {
      err = Error("unexpected EOF");
      break;
    }
  }
  // Errors inside the loop break rather than return so that they pass through here and the inflate
  // state is freed. Bytes that follow the end of the stream are ignored.
  inflateEnd(&zs);
  if (err) return kvt::errorf("failed to decompress: %w", err);
  return out;
}

Result<HistorySyncPtr> decodeHistorySyncBlob(std::string_view compressed, size_t maxSize) {
  auto raw = inflateHistorySync(compressed, maxSize);
  if (raw.err) return raw.err;
  auto blob = std::make_shared<hs::HistorySync>();
  if (auto err = waproto::Decode(raw.value, blob.get())) return kvt::errorf("failed to unmarshal: %w", err);
  return HistorySyncPtr(std::move(blob));
}

// An error means there is no usable blob, from the download, the inflating or the parsing. Storage
// failures are not part of the result, and with synchronousStorage false storage may still be
// running when this returns.
Result<HistorySyncPtr> DownloadHistorySync(const Context& ctx, client::Client& cli,
                                           const HistorySyncNotificationPtr& notif, bool synchronousStorage,
                                           size_t maxSize) {
  if (!notif) return Error("no history sync notification");
  Result<HistorySyncPtr> blob;
  // An inline payload takes precedence and needs no network. It goes through the same inflating
  // and size limit as a downloaded one.
  if (notif->has_initialhistbootstrapinlinepayload()) {
    blob = decodeHistorySyncBlob(notif->initialhistbootstrapinlinepayload(), maxSize);
  } else {
    auto data = cli.hooks().media->download(ctx, cli, *notif);
    if (data.err) return kvt::errorf("failed to download: %w", data.err);
    blob = decodeHistorySyncBlob(data.value, maxSize);
  }
  if (blob.err) return blob.err;
  const auto& b = *blob.value;
  cli.log()->debugf("Received history sync (type %s, chunk %d, progress %d)",
                    hs::HistorySync_HistorySyncType_Name(b.synctype()), b.chunkorder(), b.progress());
  if (synchronousStorage) {
    storeHistorySync(ctx, cli, b);
  } else {
    // The client's own background context: storage goes on when the caller's context ends.
    HistorySyncPtr keep = blob.value;
    // The task captures its own shared pointer because b is only a reference into the blob and the
    // caller may drop its pointer before storage is finished.
    if (!cli.spawn("history sync storage", [&cli, keep](const Context& bg) { storeHistorySync(bg, cli, *keep); }))
      storeHistorySync(ctx, cli, b);  // no task to spare: stored here rather than not at all
  }
  return blob;
}

void storeHistorySync(const Context& ctx, client::Client& cli, const hs::HistorySync& b) {
  if (auto err = users::storeNCTSalt(ctx, cli, b.nctsalt()))
    cli.log()->warnf("Failed to store NCT salt from history sync: %v", err);
  // Mappings go in before the conversations, whose privacy tokens are filed under the LID looked
  // up for a phone number. Stored later, the pairs of this same blob could not be found by that
  // lookup.
  if (b.phonenumbertolidmappings_size() > 0) {
    std::vector<const hs::PhoneNumberToLIDMapping*> maps;
    for (const auto& m : b.phonenumbertolidmappings()) maps.push_back(&m);
    storeHistoricalPNLIDMappings(ctx, cli, maps);
  }
  // A push-name blob is used for its names only; conversations in it would not be read. The
  // vectors here hold pointers into the blob, so they are valid only as long as it is.
  if (b.synctype() == hs::HistorySync_HistorySyncType_PUSH_NAME) {
    std::vector<const hs::Pushname*> names;
    for (const auto& n : b.pushnames()) names.push_back(&n);
    users::handleHistoricalPushNames(ctx, cli, names);
  } else if (b.conversations_size() > 0) {
    std::vector<const hs::Conversation*> convs;
    for (const auto& c : b.conversations()) convs.push_back(&c);
    storeHistoricalMessageSecrets(ctx, cli, convs);
  }
  if (b.has_globalsettings()) storeGlobalSettings(ctx, cli, b.globalsettings());
  if (b.has_companionmetanonce()) storeCompanionMetaNonce(ctx, cli, b.companionmetanonce());
}

// Gathers all secrets and tokens first and writes each kind in one batch. Conversations without a
// usable chat JID are skipped, and nothing is stored while the device has no JID of its own, as
// own messages could not be given a sender.
void storeHistoricalMessageSecrets(const Context& ctx, client::Client& cli,
                                   const std::vector<const hs::Conversation*>& convs) {
  auto dev = cli.store();
  if (!dev) return;
  JID own = dev->GetJID().ToNonAD();
  if (own.IsEmpty()) return;
  auto lids = dev->LIDs();
  std::vector<store::MessageSecretInsert> secrets;
  std::vector<store::PrivacyToken> tokens;
  for (const auto* conv : convs) {
    auto parsed = ParseJID(conv->id());
    JID chat = parsed.err ? JID() : parsed.value;
    if (chat.IsEmpty()) continue;
    // Stays empty for chats that are not with a single user, such as groups, and no token is
    // stored for those.
    JID owner;
    if (chat.Server == HiddenUserServer) {
      owner = chat;
    } else if (chat.Server == DefaultUserServer) {
      owner = chat;
      if (lids) {
        // A failed or empty lookup is not an error: the token is then stored under the phone
        // number.
        auto lid = lids->GetLIDForPN(storeCtx(ctx, cli), chat);
        if (!lid.err && !lid.value.IsEmpty()) owner = lid.value;
      }
    }
    if (!owner.IsEmpty() && conv->has_tctoken()) {
      store::PrivacyToken t;
      t.User = owner;
      t.Token = conv->tctoken();
      t.Timestamp = TimeFromUnix(conv->tctokentimestamp());
      t.SenderTimestamp = TimeFromUnix(conv->tctokensendertimestamp());
      tokens.push_back(std::move(t));
    }
    for (const auto& hm : conv->messages()) {
      const auto& wmi = hm.message();
      if (!wmi.has_messagesecret()) continue;
      JID sender;
      const auto& key = wmi.key();
      // The sender is the own account for sent messages and the other side in a one-to-one chat.
      // Elsewhere the participant in the key is used, and the one on the message only when the key
      // has none. A participant that does not parse leaves the sender empty, and the message is
      // skipped below.
      if (key.fromme()) {
        sender = own;
      } else if (chat.Server == DefaultUserServer || chat.Server == HiddenUserServer) {
        sender = chat;
      } else if (!key.participant().empty()) {
        auto p = ParseJID(key.participant());
        if (!p.err) sender = p.value;
      } else if (!wmi.participant().empty()) {
        auto p = ParseJID(wmi.participant());
        if (!p.err) sender = p.value;
      }
      if (sender.IsEmpty() || key.id().empty()) continue;
      secrets.push_back({chat, sender, key.id(), wmi.messagesecret()});
    }
  }
  if (!secrets.empty()) {
    cli.log()->debugf("Storing %d message secret keys in history sync", secrets.size());
    auto store = dev->MsgSecrets();
    // A missing store is turned into an error so that it is logged like a failed write. Either way
    // the tokens below are still stored.
    Error err = store ? store->PutMessageSecrets(storeCtx(ctx, cli), secrets) : Error(client::ErrNoDeviceJID);
    if (err) cli.log()->errorf("Failed to store message secret keys in history sync: %v", err);
    else cli.log()->infof("Stored %d message secret keys from history sync", secrets.size());
  }
  if (!tokens.empty()) {
    auto store = dev->PrivacyTokens();
    Error err = store ? store->PutPrivacyTokens(storeCtx(ctx, cli), tokens) : Error(client::ErrNoDeviceJID);
    if (err) cli.log()->errorf("Failed to store privacy tokens in history sync: %v", err);
    else cli.log()->infof("Stored %d privacy tokens from history sync", tokens.size());
  }
}

// A pair with an unparsable side is logged and left out, and the rest are stored in one batch.
void storeHistoricalPNLIDMappings(const Context& ctx, client::Client& cli,
                                  const std::vector<const hs::PhoneNumberToLIDMapping*>& maps) {
  std::vector<store::LIDMapping> pairs;
  for (const auto* m : maps) {
    auto pn = ParseJID(m->pnjid());
    if (pn.err) {
      cli.log()->warnf("Failed to parse phone number from history sync (pn_jid=%s lid_jid=%s): %v", m->pnjid(),
                       m->lidjid(), pn.err);
      continue;
    }
    // Brings legacy phone-number JIDs to the default user server, the form in which chats are
    // looked up when their LID is needed.
    if (pn.value.Server == LegacyUserServer) pn.value.Server = std::string(DefaultUserServer);
    auto lid = ParseJID(m->lidjid());
    if (lid.err) {
      cli.log()->warnf("Failed to parse LID from history sync (pn_jid=%s lid_jid=%s): %v", m->pnjid(), m->lidjid(),
                       lid.err);
      continue;
    }
    // The LID comes first in the pair, although the phone number is parsed first.
    pairs.push_back({lid.value, pn.value});
  }
  auto dev = cli.store();
  auto lids = dev ? dev->LIDs() : nullptr;
  Error err = lids ? lids->PutManyLIDMappings(storeCtx(ctx, cli), pairs) : Error(client::ErrNoDeviceJID);
  if (err) cli.log()->errorf("Failed to store phone number to LID mappings from history sync (pair_count=%d): %v",
                             pairs.size(), err);
  else cli.log()->debugf("Stored PN-LID mappings from history sync (pair_count=%d)", pairs.size());
}

void storeGlobalSettings(const Context& ctx, client::Client& cli, const hs::GlobalSettings& settings) {
  auto dev = cli.store();
  if (!dev) return;
  int64_t ts = settings.chatdblidmigrationtimestamp();
  // The timestamp is written once: a value already set is kept, and zero or negative input is
  // ignored. With 0 stored, an incoming 1700000000 is saved, and a later 1800000000 changes
  // nothing.
  if (dev->LIDMigrationTimestamp() != 0 || ts <= 0) return;
  dev->SetLIDMigrationTimestamp(ts);
  if (auto err = dev->Save(storeCtx(ctx, cli)))
    cli.log()->errorf("Failed to save chat DB LID migration timestamp (lid_migration_timestamp=%d): %v", ts, err);
  else cli.log()->debugf("Saved chat DB LID migration timestamp (lid_migration_timestamp=%d)", ts);
}

void storeCompanionMetaNonce(const Context& ctx, client::Client& cli, const std::string& nonce) {
  auto dev = cli.store();
  // An unchanged nonce returns here, which spares a device save for each blob that repeats it.
  if (!dev || nonce.empty() || nonce == dev->CompanionMetaNonce()) return;
  dev->SetCompanionMetaNonce(nonce);
  if (auto err = dev->Save(storeCtx(ctx, cli))) cli.log()->errorf("Failed to save companion meta nonce: %v", err);
  else cli.log()->debugf("Saved companion meta nonce");
}

// The message ID and media key go into the sealing, so both must belong to the notification that
// failed. Returns an error without sending when sealing fails or the device has no JID.
Error SendHistorySyncServerErrorReceipt(const Context& ctx, client::Client& cli, const std::string& msgID,
                                        const std::string& mediaKey) {
  auto sealed = cli.hooks().media->encryptMediaRetryReceipt(msgID, mediaKey);
  if (sealed.err) return kvt::errorf("failed to encrypt history sync server-error receipt: %w", sealed.err);
  auto dev = cli.store();
  // The device part is dropped, so the receipt is addressed to the account, not to this device.
  JID own = dev ? dev->GetJID().ToNonAD() : JID();
  if (own.IsEmpty()) return client::ErrNoDeviceJID;
  binary::Node encrypt{"encrypt", {},
                       binary::Nodes{binary::Node{"enc_p", {}, binary::Bytes(sealed.value.ciphertext)},
                                     binary::Node{"enc_iv", {}, binary::Bytes(sealed.value.iv)}}};
  binary::Node receipt{"receipt",
                       {{"id", msgID}, {"type", "server-error"}, {"to", own}, {"category", "peer"}},
                       binary::Nodes{std::move(encrypt)}};
  if (auto err = cli.sendNode(ctx, receipt))
    return kvt::errorf("failed to send history sync server-error receipt: %w", err);
  return {};
}

}  // namespace wa::receive
