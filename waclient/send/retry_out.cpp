/*
 * Answers an undecryptable message with a numbered retry receipt and, when configured, asks the
 * own phone for a copy. sendRetryReceipt takes the count from nextRetryCount, starts the phone
 * request on count 1 and adds the key bundle from keysChild on later counts. A delayed phone
 * request is kept in pendingPhoneRerequests as a cancel function, which the two cancelling
 * functions call; messageRetries and that map each have their own lock. Failures are logged and
 * end here, since no entry point returns an error.
 */
#include "send/retry_out.h"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <tuple>

#include "binary/attrs.h"
#include "client/prekeys.h"
#include "crypto/keys.h"
#include "proto/codec.h"
#include "send/builders.h"
#include "send/common.h"
#include "send/road.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::send {
namespace {

using binary::Node;
using binary::Nodes;

// At most this many retry receipts go out for one message id.
constexpr int64_t kMaxRetryReceipts = 4;

// Writes the most significant byte first whatever the host's byte order: 0x01020304 becomes the
// bytes 01 02 03 04.
std::string bigEndian32(uint32_t v) {
  return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                     static_cast<char>(v)};
}

bool phoneRequestsEnabled(const client::Client& cli) {
  return cli.options().AutomaticMessageRerequestFromPhone && !cli.options().MessengerConfig;
}

// Raises the message's receipt count and returns it. The first receipt for a message that was
// itself a resend goes on from the resend's count, so a restart does not reset the limit.
int64_t nextRetryCount(client::Client& cli, const std::string& id, int64_t encCount) {
  std::lock_guard lk(cli.messageRetriesLock);
  makeRoomFor(cli.messageRetries, id);
  int64_t& n = cli.messageRetries[id];
  ++n;
  // A new id starts at 0, so n is 1 only on the first receipt. With encCount 2 the result is 3,
  // which still goes out; with encCount 4 or more it is 5, above the limit, so the caller sends
  // nothing. The min keeps a huge count in the stanza from overflowing.
  if (n == 1 && encCount > 0) n = std::min(encCount, kMaxRetryReceipts) + 1;
  return n;
}

// The own keys a peer needs to build a fresh session: a new one-time pre-key, the signed
// pre-key and the account's signed identity. Empty when the identity cannot be encoded (the
// receipt is then not sent at all); without "keys" when no pre-key could be made.
struct KeysChild {
  std::optional<Node> node;
  bool sendReceipt = true;
};
KeysChild keysChild(const kvt::Context& ctx, client::Client& cli) {
  const auto& device = cli.store();
  auto preKey = device->PreKeys()->GenOnePreKey(storeCtx(ctx, cli));
  if (preKey.err || !preKey.value) {
    kvt::Error err = preKey.err ? preKey.err : kvt::Error("no pre-key was generated");
    cli.log()->errorf("Failed to get prekey for retry receipt: %v", err);
    return {};
  }
  store::AccountPtr account = device->Account();
  auto encoded = account ? waproto::Encode(*account)
                         : kvt::Result<std::string>(kvt::Error("no account identity stored"));
  if (encoded.err) {
    cli.log()->errorf("Failed to marshal account info: %v", encoded.err);
    return {std::nullopt, false};
  }
  Nodes keys{
      Node{"type", {}, binary::Bytes(std::string(1, '\x05'))},
      Node{"identity", {}, binary::Bytes(std::string(crypto::AsBytes(device->IdentityKey.Pub)))},
      client::preKeyToNode(*preKey.value),
      client::preKeyToNode(device->SignedPreKey),
      Node{"device-identity", {}, binary::Bytes(std::move(encoded.value))},
  };
  return {Node{"keys", {}, std::move(keys)}, true};
}

// Waits, then asks the phone unless cancelled meanwhile. The map entry doubles as the mark that a
// request is waiting, so a second call for the same id returns at once. Lookup and insertion share
// one lock hold, and the lock is released before the sleep so that a cancel can get at the entry.
void delayedRequestMessageFromPhone(client::Client& cli, const kvt::Context& background, const MessageInfo& info) {
  if (!phoneRequestsEnabled(cli)) return;
  kvt::Context ctx;
  kvt::CancelFunc cancel;
  {
    std::unique_lock lk(cli.pendingPhoneRerequestsLock);
    if (cli.pendingPhoneRerequests.count(info.ID)) return;
    std::tie(ctx, cancel) = background.withCancel();
    cli.pendingPhoneRerequests[info.ID] = cancel;
  }
  // A cancel may arrive just as the sleep runs out, so the context is checked again before the
  // request goes out.
  if (cli.clock().sleep(phoneRerequestDelay, ctx.token()) && !ctx.done())
    immediateRequestMessageFromPhone(ctx, cli, info);
  else
    cli.log()->debugf("Cancelled delayed request for message %s from phone", info.ID);
  {
    std::unique_lock lk(cli.pendingPhoneRerequestsLock);
    cli.pendingPhoneRerequests.erase(info.ID);
  }
  cancel();
}

}  // namespace

void sendRetryReceipt(const kvt::Context& ctx, client::Client& cli, const client::HookNode& node,
                      const MessageInfo& info, bool forceIncludeIdentity) {
  if (!node || !cli.store()) return;
  const Node& msg = *node;
  std::string id;
  if (const auto* v = msg.Attrs.find("id"); v && v->text()) id = *v->text();
  int64_t encCount = 0;
  const Nodes& children = msg.GetChildren();
  // Only a stanza with a single enc child tells its resend count; otherwise encCount stays 0 and
  // counting starts at 1.
  if (children.size() == 1 && children[0].Tag == "enc") encCount = children[0].AttrGetter().OptionalInt("count");

  // Counted before the send, so a receipt that fails to go out still uses up one of the four.
  const int64_t count = nextRetryCount(cli, id, encCount);
  if (count > kMaxRetryReceipts) {
    cli.log()->warnf("Not sending any more retry receipts for %s", id);
    return;
  }
  if (count == 1) {
    if (cli.options().SynchronousAck) {
      immediateRequestMessageFromPhone(ctx, cli, info);
    } else if (phoneRequestsEnabled(cli)) {
      // The task can outlive this call, so it takes its own copy of info.
      client::Client* c = &cli;
      (void)cli.spawn("phone rerequest", [c, info](const kvt::Context& background) {
        delayedRequestMessageFromPhone(*c, background, info);
      });
    }
  }

  binary::Attrs attrs{{"id", info.ID}, {"type", "retry"}};
  for (const char* key : {"recipient", "participant"})
    if (const auto* v = msg.Attrs.find(key)) attrs.set(key, *v);
  // The receipt goes back where the message came from, so the stanza's from becomes to, while
  // recipient and participant keep their names.
  if (const auto* from = msg.Attrs.find("from")) attrs.set("to", *from);
  if (info.Type == "peer_msg" && info.IsFromMe) attrs.set("category", "peer");

  binary::Attrs retryAttrs{{"count", count}, {"id", id}, {"v", 1}};
  if (const auto* t = msg.Attrs.find("t")) retryAttrs.set("t", *t);
  Nodes content{
      Node{"retry", std::move(retryAttrs), {}},
      Node{"registration", {}, binary::Bytes(bigEndian32(cli.store()->RegistrationID))},
  };
  if (count > 1 || forceIncludeIdentity) {
    KeysChild keys = keysChild(ctx, cli);
    if (!keys.sendReceipt) return;
    if (keys.node) content.push_back(std::move(*keys.node));
  }
  if (kvt::Error err = cli.sendNode(ctx, Node{"receipt", std::move(attrs), std::move(content)}))
    cli.log()->errorf("Failed to send retry receipt for %s: %v", id, err);
}

void immediateRequestMessageFromPhone(const kvt::Context& ctx, client::Client& cli, const MessageInfo& info) {
  auto request = BuildUnavailableMessageRequest(cli, info.Chat, info.Sender, info.ID);
  SendResult sent = SendPeerMessage(ctx, cli, *request);
  if (sent.err)
    cli.log()->warnf("Failed to send request for unavailable message %s to phone: %v", info.ID, sent.err);
  else
    cli.log()->debugf("Requested message %s from phone", info.ID);
}

void cancelDelayedRequestFromPhone(client::Client& cli, const std::string& msgID) {
  if (!phoneRequestsEnabled(cli)) return;
  // A shared lock is enough because the map is only read; the cancelled waiter wakes and erases
  // its own entry under the exclusive lock.
  std::shared_lock lk(cli.pendingPhoneRerequestsLock);
  if (auto it = cli.pendingPhoneRerequests.find(msgID); it != cli.pendingPhoneRerequests.end()) it->second();
}

void clearDelayedMessageRequests(client::Client& cli) {
  std::unique_lock lk(cli.pendingPhoneRerequestsLock);
  // Entries stay in the map here too, as each waiter removes its own.
  for (const auto& [id, cancel] : cli.pendingPhoneRerequests) cancel();
}

}  // namespace wa::send
