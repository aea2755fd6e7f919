/*
 * Receives each notification stanza, hands it to a handler chosen by its type and then calls the
 * acknowledgement prepared before the handler ran. Some handlers run inline, so the
 * acknowledgement follows their work, while others run in a task of the client and may still be
 * busy when it is called. The bool that travels back through route() is the cancelled flag of that
 * acknowledgement. The handlers below read the stanza's attributes and children, update the
 * device's stores where needed and report to the application through dispatchEvent. Failures are
 * logged and end at most the stanza at hand.
 */
#include "notify/dispatcher.h"

#include "binary/attrs.h"

#include <chrono>

#include "client/errors.h"
#include "client/prekeys.h"
#include "media/retry.h"
#include "groups/newsletters.h"
#include "notify/calls_orders.h"
#include "notify/devices.h"
#include "pair/pairing.h"
#include "pair/passkey.h"
#include "receive/receipts.h"
#include "types/events.h"
#include "users/privacy.h"
#include "users/tc_tokens.h"

namespace wa::notify {

using kvt::Context;
using kvt::Error;

namespace {

// Whole milliseconds since the clock's epoch, the unit in which the sender timestamp of a token is
// passed on below. A finer remainder is cut off, so 1.2349 s gives 1234.
int64_t toMs(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}


using Handler = std::function<void(const Context&, Client&, const binary::Node&)>;

// Runs the handler in a task of the client, given the dispatcher's context and node.
void inTask(Client& cli, const char* name, const Context& ctx, const HookNode& node, Handler fn) {
  // The context and the node handle are copied into the task because it may run after the
  // dispatcher has returned. The client is held by a plain pointer, so it must outlive the tasks
  // it spawns.
  Client* c = &cli;
  if (!cli.spawn(name, [c, ctx, node, fn = std::move(fn)](const Context&) { fn(ctx, *c, *node); }))
    cli.log()->debugf("Not handling %s notification, the client is closing", name);
}

// Every stored identity and session of one Signal address user; failures only logged.
void deleteSignalUser(const Context& ctx, Client& cli, const JID& who) {
  // The two deletions are independent: a missing store or a failed identity deletion is logged,
  // and the sessions are still deleted. A client without a device ends in the same log lines,
  // because a missing store is turned into an error.
  const auto& dev = cli.store();
  const std::string user = who.SignalAddressUser();
  auto identities = dev ? dev->Identities() : nullptr;
  Error err = identities ? identities->DeleteAllIdentities(storeCtx(ctx, cli), user) : Error("no identity store");
  if (err)
    cli.log()->warnf("Failed to delete all identities of %s from store after identity change: %v",
                     who.String(), err);
  auto sessions = dev ? dev->Sessions() : nullptr;
  err = sessions ? sessions->DeleteAllSessions(storeCtx(ctx, cli), user) : Error("no session store");
  if (err)
    cli.log()->warnf("Failed to delete all sessions of %s from store after identity change: %v",
                     who.String(), err);
}

// The user's other address (LID for a phone number, phone number for a LID) when known.
JID otherAddress(const Context& ctx, Client& cli, const JID& who) {
  // An empty result covers every case without a usable second address: no LID store, a server that
  // is neither of the two kinds, a failed lookup and an unknown mapping. The caller then clears
  // only the address it already has.
  const auto& dev = cli.store();
  auto lids = dev ? dev->LIDs() : nullptr;
  if (!lids) return {};
  kvt::Result<JID> other;
  if (who.Server == DefaultUserServer) other = lids->GetLIDForPN(storeCtx(ctx, cli), who.ToNonAD());
  else if (who.Server == HiddenUserServer) other = lids->GetPNForLID(storeCtx(ctx, cli), who.ToNonAD());
  else return {};
  if (other.err) {
    cli.log()->warnf("Failed to look up the other address of %s after identity change: %v", who.String(),
                     other.err);
    return {};
  }
  return other.value.IsEmpty() ? JID() : other.value.ToNonAD();
}

}  // namespace

// Empty functions are replaced here, so the rest of the class can call them unchecked. The pairing
// object has no default and may stay null, which is why route() tests it before each use.
NotificationDispatcher::NotificationDispatcher(DispatcherDeps deps) : deps_(std::move(deps)) {
  if (!deps_.parseGroupNotification) deps_.parseGroupNotification = groups::parseGroupNotification;
  if (!deps_.uploadPreKeys) deps_.uploadPreKeys = client::uploadPreKeys;
}

void NotificationDispatcher::handleNotification(const Context& ctx, Client& cli, const HookNode& node) {
  // The acknowledgement is prepared before anything else, so that each way out of this method can
  // call it. A stanza without a readable type is acknowledged without a cancelled flag and reaches
  // no handler.
  auto ack = receive::maybeDeferredAck(cli, ctx, node);
  auto ag = node->AttrGetter();
  const std::string type = ag.String("type");
  if (!ag.OK()) {
    ack(nullptr);
    return;
  }
  // The flag is passed by address and lives only in this call, so the acknowledgement has to read
  // it before returning.
  const bool cancelled = route(ctx, cli, node, type);
  ack(&cancelled);
}

bool NotificationDispatcher::route(const Context& ctx, Client& cli, const HookNode& node,
                                   const std::string& type) {
  // Only two branches can return true: a group event whose dispatch reported true, and a server
  // sync that lost its connection under SynchronousAck. The other types fall through to the final
  // false, whatever their handler met.
  const binary::Node& n = *node;
  if (type == "mex") {
    groups::handleMexNotification(ctx, cli, n);
  } else if (type == "w:gp2") {
    return handleGroupNotification(ctx, cli, n);
  } else if (type == "status") {
    handleStatusNotification(ctx, cli, n);
  } else if (type == "devices") {
    handleDeviceNotification(ctx, cli, n);
  } else if (type == "encrypt") {
    // The function is copied out of deps_, so the task needs nothing from the dispatcher itself.
    auto upload = deps_.uploadPreKeys;
    inTask(cli, "encrypt", ctx, node, [upload](const Context& c, Client& cl, const binary::Node& nd) {
      handleEncryptNotification(c, cl, nd, upload);
    });
  } else if (type == "picture") {
    handlePictureNotification(ctx, cli, n);
  } else if (type == "mediaretry") {
    media::handleMediaRetryNotification(ctx, cli, n);
  } else if (type == "newsletter") {
    groups::handleNewsletterNotification(ctx, cli, n);
  } else if (type == "server_sync") {
    // With a synchronous acknowledgement the sync has to run inline, as its outcome decides the
    // flag. The handler returns false when the connection is gone, hence the negation: false
    // becomes cancelled. Otherwise the sync runs in a task and its result is dropped.
    if (cli.options().SynchronousAck) return !handleAppStateNotification(ctx, cli, n);
    inTask(cli, "server_sync", ctx, node, [](const Context& c, Client& cl, const binary::Node& nd) {
      (void)handleAppStateNotification(c, cl, nd);
    });
  } else if (type == "account_sync") {
    inTask(cli, "account_sync", ctx, node, handleAccountSyncNotification);
  } else if (type == "fbid:devices") {
    handleFBDeviceNotification(ctx, cli, n);
  } else if (type == "privacy_token") {
    users::handlePrivacyTokenNotification(ctx, cli, n);
  } else if (type == "crsc_continuation") {
    inTask(cli, "crsc_continuation", ctx, node, pair::tryHandlePasskeyContinuationNotification);
  } else if (type == "companion_reg_refresh") {
    // Either child is enough to rotate the secret; a stanza with neither is only logged.
    if (n.GetOptionalChildByTag("companion_reg_refresh").second ||
        n.GetOptionalChildByTag("pair-device-rotate-qr").second) {
      if (deps_.pairing) deps_.pairing->rotateADVSecret();
    } else {
      cli.log()->debugf("Unrecognized companion reg refresh notification: %s", n.LogString());
    }
  } else if (type == "link_code_companion_reg") {
    // The pairing runs the step in a task of its own.
    if (deps_.pairing) deps_.pairing->tryHandleCodePairNotification(ctx, node);
    else cli.log()->debugf("Ignoring phone-code pairing notification, no pairing on this client");
  } else if (type == "passkey_prologue_request") {
    pair::handlePasskeyNotification(ctx, cli, n);
  } else {
    cli.log()->debugf("Unhandled notification with type %s", type);
  }
  return false;
}

bool NotificationDispatcher::handleGroupNotification(const Context& ctx, Client& cli, const binary::Node& node) {
  // A stanza that can't be parsed is logged and reported as not cancelled, so it is acknowledged
  // like a handled one.
  auto parsed = deps_.parseGroupNotification(cli, node);
  if (parsed.err) {
    cli.log()->errorf("Failed to parse group notification: %v", parsed.err);
    return false;
  }
  const auto& dev = cli.store();
  // Mappings and redacted phones are written before the event goes out, so an event handler that
  // looks them up can already find them. A failed write is only logged and does not hold the event
  // back.
  if (!parsed.value.lidPairs.empty()) {
    auto lids = dev ? dev->LIDs() : nullptr;
    Error err = lids ? lids->PutManyLIDMappings(storeCtx(ctx, cli), parsed.value.lidPairs) : Error("no LID store");
    if (err) cli.log()->errorf("Failed to store LID mappings from group notification: %v", err);
  }
  if (!parsed.value.redactedPhones.empty()) {
    auto contacts = dev ? dev->Contacts() : nullptr;
    Error err = contacts ? contacts->PutManyRedactedPhones(storeCtx(ctx, cli), parsed.value.redactedPhones)
                         : Error("no contact store");
    if (err) cli.log()->warnf("Failed to store redacted phones from group notification: %v", err);
  }
  return cli.dispatchEvent(parsed.value.event);
}

void NotificationDispatcher::handleCallEvent(const Context& ctx, Client& cli, const HookNode& node) {
  // The namespace qualifier is needed: without it the name would find this method first and the
  // call would recurse without end.
  notify::handleCallEvent(ctx, cli, node);
}

void installNotificationDispatcher(Client& cli, DispatcherDeps deps) {
  cli.hooks().notifications = std::make_shared<NotificationDispatcher>(std::move(deps));
}

// --- encrypt ---

void handleEncryptNotification(const Context& ctx, Client& cli, const binary::Node& node,
                               const std::function<void(const Context&, Client&, bool)>& uploadPreKeys) {
  auto ag = node.AttrGetter();
  const JID from = ag.JID("from");
  // The sender decides what the stanza means. The bare server address reports how many one-time
  // pre-keys are left, while another address with an identity child announces that this user's
  // identity changed.
  if (from == JID("", DefaultUserServer)) {
    auto cag = node.GetChildByTag("count").AttrGetter();
    const int64_t otks = cag.Int("value");
    // The getter is checked before the number is compared, so a missing or malformed count is not
    // mistaken for a low one and starts no upload.
    if (!cag.OK()) {
      cli.log()->warnf("Didn't get number of OTKs left in encryption notification %s", node.LogString());
      return;
    }
    cli.log()->infof("Got prekey count from server: %s", node.LogString());
    // The comparison is strict: a count equal to kMinPreKeyCount starts no upload. The false marks
    // this as a refill and not the initial upload.
    if (otks < client::kMinPreKeyCount) uploadPreKeys(ctx, cli, false);
    return;
  }
  if (!node.GetOptionalChildByTag("identity").second) {
    cli.log()->debugf("Got unknown encryption notification from server: %s", node.LogString());
    return;
  }
  cli.log()->debugf("Got identity change for %s: %s, deleting all identities/sessions for that number",
                    from.String(), node.LogString());
  deleteSignalUser(ctx, cli, from);
  // Sessions move from the phone number to the LID, so the stale one may live under either.
  if (JID other = otherAddress(ctx, cli, from); !other.IsEmpty()) deleteSignalUser(ctx, cli, other);

  const Time t = binary::toTime(ag.OptionalUnixTime("t"));

  const JID addr = users::resolveTCTokenStorageLID(ctx, cli, from);
  // Stays 0 when there is no token store, when the load fails or when no row exists; the steps
  // below run with that value as well.
  int64_t senderTs = 0;
  const auto& dev = cli.store();
  if (auto tokens = dev ? dev->PrivacyTokens() : nullptr) {
    auto row = tokens->GetPrivacyToken(storeCtx(ctx, cli), addr);
    if (row.err)
      cli.log()->debugf("Failed to load tctoken for identity change re-issue %s: %v", addr.String(), row.err);
    else if (row.value)
      senderTs = toMs(row.value->SenderTimestamp);
  }
  // The timestamp is read back after the check, since the value kept for this address is the one
  // to re-issue with; a zero starts nothing. The IdentityChange event below is dispatched whether
  // or not a token is re-issued, and after the deletions above.
  if (users::validateAndSetTCTokenSenderTS(cli, addr, senderTs)) {
    const int64_t ts = users::getTCTokenSenderTS(cli, addr);
    if (ts != 0) {
      cli.log()->debugf("Identity changed for %s, re-issuing tctoken", from.String());
      Client* c = &cli;
      // The client's own task context: the re-issue outlives the notification.
      (void)cli.spawn("tctoken reissue",
                      [c, addr, ts](const Context& bg) { users::issuePrivacyTokenAndSave(bg, *c, addr, ts); });
    }
  }
  (void)cli.dispatchEvent(Event(events::IdentityChange{from, t, false}));
}

// --- server_sync ---

bool handleAppStateNotification(const Context& ctx, Client& cli, const binary::Node& node) {
  // Collections are fetched one after another in stanza order, and children with other tags are
  // skipped. The announced version is only logged; the fetch is given the name alone.
  for (const auto& child : node.GetChildren()) {
    if (child.Tag != "collection") continue;
    auto cag = child.AttrGetter();
    const std::string name = cag.String("name");
    const uint64_t version = cag.Uint64("version");
    cli.log()->debugf("Got server sync notification that app state %s has updated to version %d", name,
                      version);
    Error err = cli.hooks().appState->fetchAppState(ctx, cli, name, false, false);
    if (!err) continue;
    // A lost connection would fail the remaining collections too, so the loop stops here. The
    // false lets route() set the cancelled flag under SynchronousAck.
    if (kvt::as<client::DisconnectedError>(err) || kvt::is(err, client::ErrWebsocketNotConnected)) {
      cli.log()->debugf("Failed to sync app state after notification: %v, not trying to sync other states", err);
      return false;
    }
    // Rate limiting and other errors concern one collection: they are logged and the loop goes on.
    // The final true therefore means that the list was worked through, not that each fetch
    // succeeded.
    if (kvt::is(err, client::ErrAppStateRateLimited))
      cli.log()->debugf("Not syncing app state after notification: %v", err);
    else
      cli.log()->errorf("Failed to sync app state after notification: %v", err);
  }
  return true;
}

// --- picture, status ---

void handlePictureNotification(const Context&, Client& cli, const binary::Node& node) {
  const Time t = binary::toTime(node.AttrGetter().OptionalUnixTime("t"));
  // Each delete, set or add child gives an event of its own, all with the stanza's timestamp. A
  // removal carries no picture ID.
  for (const auto& child : node.GetChildren()) {
    events::Picture evt;
    evt.Timestamp = t;
    auto cag = child.AttrGetter();
    if (child.Tag == "delete") {
      evt.JID = cag.JID("jid");
      evt.Author = cag.OptionalJIDOrEmpty("author");
      evt.Remove = true;
    } else if (child.Tag == "set" || child.Tag == "add") {
      evt.JID = cag.JID("jid");
      evt.Author = cag.OptionalJIDOrEmpty("author");
      evt.PictureID = cag.String("id");
    } else {
      continue;
    }
    // The getter collects errors over the reads above, so one check covers them all. A bad child
    // is skipped and the others are still reported.
    if (!cag.OK()) {
      cli.log()->debugf("Ignoring picture change notification with unexpected attributes: %v", cag.Error());
      continue;
    }
    (void)cli.dispatchEvent(Event(std::move(evt)));
  }
}

void handleStatusNotification(const Context&, Client& cli, const binary::Node& node) {
  auto [set, found] = node.GetOptionalChildByTag("set");
  if (!found) {
    cli.log()->debugf("Status notifcation did not contain child with tag 'set'");
    return;
  }
  // The new text is accepted only as byte content; another kind of content is logged by its type
  // and gives no event.
  const auto* bytes = set.Content.bytes();
  if (!bytes) {
    cli.log()->warnf("Set status notification has unexpected content (%T)", kvt::TypeName{set.Content.typeName()});
    return;
  }
  auto ag = node.AttrGetter();
  events::UserAbout evt;
  evt.JID = ag.JID("from");
  evt.Status = bytes->str();
  evt.Timestamp = binary::toTime(ag.OptionalUnixTime("t"));
  (void)cli.dispatchEvent(Event(std::move(evt)));
}

// --- account_sync ---

void handleAccountSyncNotification(const Context& ctx, Client& cli, const binary::Node& node) {
  auto ag = node.AttrGetter();
  const JID from = ag.OptionalJIDOrEmpty("from");
  const Time t = binary::toTime(ag.OptionalUnixTime("t"));
  // One stanza may carry several items, handled in order; an unknown one is logged and does not
  // stop the rest.
  for (const auto& child : node.GetChildren()) {
    if (child.Tag == "devices") {
      handleOwnDevicesNotification(ctx, cli, child, from);
    } else if (child.Tag == "picture") {
      events::Picture evt;
      const auto& dev = cli.store();
      auto id = dev ? dev->ID() : std::nullopt;
      // The event names the own account, without agent and device. It has no author or picture ID,
      // and its JID stays empty when the store has no ID yet.
      if (id) evt.JID = id->ToNonAD();
      evt.Timestamp = t;
      (void)cli.dispatchEvent(Event(std::move(evt)));
    } else if (child.Tag == "privacy") {
      users::handlePrivacySettingsNotification(cli, ctx, child);
    } else if (child.Tag == "blocklist") {
      handleBlocklist(ctx, cli, child);
    } else {
      cli.log()->debugf("Unhandled account sync item %s", child.Tag);
    }
  }
}

void handleBlocklist(const Context&, Client& cli, const binary::Node& blocklist) {
  auto ag = blocklist.AttrGetter();
  events::Blocklist evt;
  evt.Action = ag.OptionalString("action");
  evt.DHash = ag.String("dhash");
  evt.PrevDHash = ag.OptionalString("prev_dhash");
  for (const auto& child : blocklist.GetChildren()) {
    auto cag = child.AttrGetter();
    events::BlocklistChange change;
    change.JID = cag.JID("jid");
    change.Action = cag.String("action");
    // A malformed entry is dropped and the event still goes out with the rest: of three children,
    // one without a jid, two changes are reported. With no children the event is sent with an
    // empty list.
    if (!cag.OK()) {
      cli.log()->warnf("Unexpected data in blocklist event child %s: %v", child.LogString(), cag.Error());
      continue;
    }
    evt.Changes.push_back(std::move(change));
  }
  (void)cli.dispatchEvent(Event(std::move(evt)));
}

}  // namespace wa::notify
