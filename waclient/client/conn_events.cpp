/*
 * Reacts to the nodes that open, refuse or end a connection, plus the ib notices about offline
 * data. A success node updates the login state, the server clock offset and the stored LID, then
 * starts a task that checks the pre-keys, leaves passive mode and announces Connected. Failures
 * and stream errors are sorted by code: some are left to the automatic reconnect, some refresh the
 * CAT first, and others end the session with an event. registerConnectionHandlers has to run
 * before any of this takes effect.
 */
#include "client/conn_events.h"

#include <cmath>

#include "binary/attrs.h"
#include "client/core.h"
#include "client/prekeys.h"
#include "client/session.h"
#include "client/tc_prune.h"
#include "store/client_payload.h"

namespace wa::client {

using binary::Node;
using kvt::Context;
using kvt::Error;

namespace {

// Events that do not hold up the handler queue.
void dispatchInTask(Client& cli, Event evt) {
  // The task holds a plain pointer, so the client must outlive it; the event itself moves into the
  // closure.
  Client* self = &cli;
  cli.spawn("event dispatch", [self, evt = std::move(evt)](const Context&) { self->dispatchEvent(evt); });
}

void deleteDevice(const Context& ctx, Client& cli, Error* out) {
  const auto& device = cli.store();
  // Without a store nothing is deleted and the caller's error keeps its initial empty state.
  if (!device) return;
  *out = device->Delete(store::Ctx(ctx.token(), cli.log()));
}

void postLogin(const Context& ctx, Client& cli) {
  const auto& log = cli.log();
  // The lambda limits the early returns to the pre-key check: when a count cannot be read, the
  // passive request and the Connected event below still follow.
  [&] {
    auto preKeys = cli.store()->PreKeys();
    if (!preKeys) {
      log->errorf("Failed to get number of prekeys in database: %v", Error("no pre-key store"));
      return;
    }
    auto dbCount = preKeys->UploadedPreKeyCount(store::Ctx(ctx.token(), log));
    if (dbCount.err) {
      log->errorf("Failed to get number of prekeys in database: %v", dbCount.err);
      return;
    }
    auto serverCount = getServerPreKeyCount(ctx, cli);
    if (serverCount.err) {
      log->warnf("Failed to get number of prekeys on server: %v", serverCount.err);
      return;
    }
    log->debugf("Database has %d prekeys, server says we have %d", dbCount.value, serverCount.value);
    // One low count is enough to upload, whichever side it is on. The last argument is true only
    // when both sides have none at all; the count read afterwards serves the log alone.
    if (dbCount.value < kMinPreKeyCount || serverCount.value < kMinPreKeyCount) {
      uploadPreKeys(ctx, cli, dbCount.value == 0 && serverCount.value == 0);
      auto after = getServerPreKeyCount(ctx, cli);
      log->debugf("Prekey count after upload: %d", after.value);
    }
  }();
  if (auto err = SetPassive(ctx, cli, false)) log->warnf("Failed to send post-connect passive IQ: %v", err);
  cli.dispatchEvent(events::Connected{});
  cli.closeSocketWaitChan();
  if (cli.options().UnifiedSessionInterval.count() > 0) sendUnifiedSession(cli, true);
}

// Rounds half up for times from 1970 on: 1499 gives 1000 and 1500 gives 2000.
int64_t roundToSecondMs(int64_t ms) { return (ms + 500) / 1000 * 1000; }

}  // namespace

kvt::Error SetPassive(const Context& ctx, Client& cli, bool passive) {
  InfoQuery q;
  q.Namespace = "passive";
  q.Type = "set";
  q.To = JID("", DefaultUserServer);
  q.Content = binary::Nodes{Node{passive ? "passive" : "active", {}, {}}};
  return cli.sendIQ(ctx, std::move(q)).err;
}

void handleConnectSuccess(const Context& ctx, Client& cli, const NodePtr& node) {
  const auto& log = cli.log();
  // Checked before any state changes, so an ignored success leaves the login flag, counters and
  // clock offset alone.
  if (!cli.isPaired()) {
    log->warnf("Received connect success without pairing, ignoring");
    return;
  }
  log->infof("Successfully authenticated");
  const int64_t now = cli.clock().nowMs();
  cli.LastSuccessfulConnect = now;
  cli.AutoReconnectErrors = 0;
  cli.setLoggedIn(true);

  auto ag = node->AttrGetter();
  JID lid = ag.OptionalJIDOrEmpty("lid");
  // A missing time would move the server clock back to 1970; the old offset stays then.
  if (auto t = ag.OptionalUnixTime("t")) {
    int64_t serverMs = std::chrono::duration_cast<std::chrono::milliseconds>(t->time_since_epoch()).count();
    // Local time is rounded to the second first, so its milliseconds do not end up in the offset:
    // server 14000 and local 10600 give 14000 - 11000 = 3000.
    cli.serverTimeOffsetMs = serverMs - roundToSecondMs(now);
  }

  const auto& device = cli.store();
  // A differing LID is cleared first, so that the next step sees an empty one and takes the
  // server's. When the node carries no LID, the stored one stays.
  if (JID stored = device->GetLID(); !stored.IsEmpty() && !lid.IsEmpty() && stored != lid) {
    log->warnf("Stored LID doesn't match one in connect success: %s != %s", stored.String(), lid.String());
    device->SetLID(JID());
  }
  if (device->GetLID().IsEmpty() && !lid.IsEmpty()) {
    device->SetLID(lid);
    if (auto err = device->Save(store::Ctx(ctx.token(), log)))
      log->warnf("Failed to save device after updating LID: %v", err);
    else
      log->infof("Updated LID to %s", lid.String());
    // Runs even if the save failed, since the device object already holds the new LID.
    StoreLIDPNMapping(cli, ctx, device->GetLID(), device->GetJID());
  }

  deleteExpiredPrivacyTokens(cli);

  Client* self = &cli;
  // postLogin sends requests and needs their answers, so it runs as a task instead of holding up
  // this handler. It uses the handler's context, not the one the task is given.
  cli.spawn("post-connect", [self, ctx](const Context&) { postLogin(ctx, *self); });
}

void handleConnectFailure(const Context& ctx, Client& cli, const NodePtr& node) {
  const auto& log = cli.log();
  auto ag = node->AttrGetter();
  events::ConnectFailureReason reason{int(ag.OptionalInt("reason"))};
  std::string message = ag.OptionalString("message");
  const int code = reason.Code;
  const bool cat = code == 413 || code == 414;

  // Declared outside the branch so that the hold lasts until the function returns and spans the
  // RefreshCAT call below. Codes 500 and 503 get neither a hold nor expectDisconnect, because they
  // are left to the automatic reconnect.
  std::optional<Client::GateHold> hold;
  if (cat) hold.emplace(cli);
  else if (code != 500 && code != 503) cli.expectDisconnect();

  if (code == 403) {
    auto mag = node->AttrGetter();
    log->debugf("Message for 403 connect failure: %s / %s", mag.OptionalString("logout_message_header"),
                mag.OptionalString("logout_message_subtext"));
  }

  // This test comes first, so a code that counts as logged out never reaches the branches for
  // single codes.
  if (reason.IsLoggedOut()) {
    log->infof("Got %s connect failure, sending LoggedOut event and deleting session", reason.String());
    // The event goes out in a task while the deletion runs here, so its receivers cannot count on
    // the store being still there or already gone. The flag is true for a refused connect and
    // false for the stream error in handleStreamError.
    dispatchInTask(cli, events::LoggedOut{true, reason});
    Error err;
    deleteDevice(ctx, cli, &err);
    if (err) log->warnf("Failed to delete store after %d failure: %v", code, err);
  } else if (code == 402) {
    log->warnf("Temporary ban connect failure: %s", node->String());
    auto bag = node->AttrGetter();
    events::TemporaryBan ban;
    ban.Code = events::TempBanReason{int(bag.OptionalInt("code"))};
    ban.Expire = events::Duration(bag.OptionalInt("expire"));
    dispatchInTask(cli, ban);
  } else if (code == 405) {
    log->errorf("Client outdated (405) connect failure (client version: %s)", store::ClientVersion.String());
    dispatchInTask(cli, events::ClientOutdated{});
  } else if (cat && cli.options().RefreshCAT) {
    log->infof("Got %d/%s connect failure, refreshing CAT before reconnecting...", code, message);
    if (auto err = cli.options().RefreshCAT(ctx)) {
      log->errorf("Failed to refresh CAT: %v", err);
      // Only a failed refresh gives up on reconnecting; after a good one the function just returns
      // and the hold ends.
      cli.expectDisconnect();
      dispatchInTask(cli, events::CATRefreshError{err});
    }
  } else if (cat || code == 500 || code == 503) {
    // Codes 413 and 414 also arrive here when no RefreshCAT is set. No event is sent in this
    // branch.
    log->warnf("Got %d/%s connect failure, assuming automatic reconnect will handle it", code, message);
  } else {
    log->warnf("Unknown connect failure: %s", node->String());
    dispatchInTask(cli, events::ConnectFailure{reason, message, node});
  }
}

void handleStreamError(const Context& ctx, Client& cli, const NodePtr& node) {
  const auto& log = cli.log();
  // Done for every stream error before its code is read, so no branch below has to reset the login
  // flag or the response waiters.
  cli.setLoggedIn(false);
  cli.clearResponseWaiters(node);

  std::string code = node->AttrGetter().OptionalString("code");
  auto [conflict, hasConflict] = node->GetOptionalChildByTag("conflict");
  // The type sits on the conflict child when there is one, otherwise on the error node itself.
  std::string type = (hasConflict ? conflict : *node).AttrGetter().OptionalString("type");

  if (code == "515") {
    if (cli.options().DisableLoginAutoReconnect) {
      log->infof("Got 515 code, but login autoreconnect is disabled, not reconnecting");
      cli.dispatchEvent(events::ManualLoginReconnect{});
      return;
    }
    log->infof("Got 515 code, reconnecting...");
    Client* self = &cli;
    // The order matters: the old connection is closed before the new one is opened. Both happen in
    // a task, so the handler does not wait for them.
    cli.spawn("reconnect after 515", [self, ctx](const Context&) {
      self->disconnect();
      if (auto err = self->connect(ctx)) self->log()->errorf("Failed to reconnect after 515 code: %v", err);
    });
  } else if (code == "401" && type == "device_removed") {
    // Needs the code and the type together; a 401 with another type goes on to the later tests and
    // can end as an unknown error.
    cli.expectDisconnect();
    log->infof("Got device removed stream error, sending LoggedOut event and deleting session");
    dispatchInTask(cli, events::LoggedOut{false, events::ConnectFailureLoggedOut});
    Error err;
    deleteDevice(ctx, cli, &err);
    if (err) log->warnf("Failed to delete store after device_removed error: %v", err);
  } else if (type == "replaced") {
    // Matched by type alone and before the 503 test, so a replaced conflict with code 503 is
    // treated as replaced and not left to the automatic reconnect.
    cli.expectDisconnect();
    log->infof("Got replaced stream error, sending StreamReplaced event");
    dispatchInTask(cli, events::StreamReplaced{});
  } else if (code == "503") {
    log->warnf("Got 503 stream error, assuming automatic reconnect will handle it");
  } else if ((code == "414" || code == "413") && cli.options().RefreshCAT) {
    log->infof("Got %s stream error, refreshing CAT before reconnecting...", code);
    // The hold ends with this branch, after the refresh. Without RefreshCAT, codes 413 and 414 go
    // to the last branch and are sent as StreamError, unlike in handleConnectFailure.
    Client::GateHold hold(cli);
    if (auto err = cli.options().RefreshCAT(ctx)) {
      log->errorf("Failed to refresh CAT: %v", err);
      cli.expectDisconnect();
      dispatchInTask(cli, events::CATRefreshError{err});
    }
  } else {
    log->errorf("Unknown stream error: %s", node->String());
    dispatchInTask(cli, events::StreamError{code, node});
  }
}

void handleIB(const Context&, Client& cli, const NodePtr& node) {
  // One node can carry several notices, and each child is handled in turn; children with other
  // tags are passed over.
  for (const auto& child : node->GetChildren()) {
    auto ag = child.AttrGetter();
    if (child.Tag == "offline_preview") {
      events::OfflineSyncPreview p;
      p.Total = int(ag.OptionalInt("count"));
      p.AppDataChanges = int(ag.OptionalInt("appdata"));
      p.Messages = int(ag.OptionalInt("message"));
      p.Notifications = int(ag.OptionalInt("notification"));
      p.Receipts = int(ag.OptionalInt("receipt"));
      // Sent directly and not through a task, so the preview and the completed event keep the
      // order in which their children are read.
      cli.dispatchEvent(p);
    } else if (child.Tag == "offline") {
      cli.dispatchEvent(events::OfflineSyncCompleted{int(ag.OptionalInt("count"))});
    } else if (child.Tag == "downgrade_webclient") {
      dispatchInTask(cli, events::QRScannedWithoutMultidevice{});
    }
  }
}

void registerConnectionHandlers(Client& cli) {
  // The handlers keep this pointer, so the client must stay at the same address for as long as
  // they are registered.
  Client* self = &cli;
  cli.setNodeHandler("success", [self](const Context& ctx, NodePtr n) { handleConnectSuccess(ctx, *self, n); });
  cli.setNodeHandler("failure", [self](const Context& ctx, NodePtr n) { handleConnectFailure(ctx, *self, n); });
  cli.setNodeHandler("stream:error", [self](const Context& ctx, NodePtr n) { handleStreamError(ctx, *self, n); });
  cli.setNodeHandler("ib", [self](const Context& ctx, NodePtr n) { handleIB(ctx, *self, n); });
}

}  // namespace wa::client
