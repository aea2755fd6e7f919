/*
 * Builds the client core, attaches the pairing, receiving, media and app-state layers to it, and
 * forwards public calls to them. Production use enters at create, which loads the protocol facts
 * and makes the connector and HTTP client; callers with their own dependencies enter at the
 * constructor. Both ways run install, which wires the layers in an order set by what each needs
 * from the earlier ones. The forwarding methods keep no state and work on the shared core_. Close
 * ends the core first and then gives pairing tasks a bounded time to finish.
 */
#include "api/client.h"

#include "appstate/sync.h"
#include "client/conn_events.h"
#include "client/login.h"
#include "client/mex.h"
#include "groups/metadata.h"
#include "media/conn.h"
#include "media/http_curl.h"
#include "media/retry.h"
#include "notify/calls_orders.h"
#include "notify/dispatcher.h"
#include "pair/pairing.h"
#include "pair/passkey.h"
#include "receive/intake.h"
#include "receive/receipts.h"
#include "receive/source.h"
#include "send/messenger_mode.h"
#include "send/retry_hooks.h"
#include "users/presence.h"

namespace wa::api {

// The core must exist before install runs, because every layer is created from it or registered on
// it. The device, logger and dependencies are moved into the core, so later code here reaches the
// clock and log through core_.
Client::Client(std::shared_ptr<store::Device> device, kvt::LoggerPtr logger, ClientDeps deps,
               client::ClientOptions opts) {
  client::ClientDeps core;
  core.device = std::move(device);
  core.log = std::move(logger);
  core.clock = std::move(deps.clock);
  core.connector = std::move(deps.connector);
  core.http = std::move(deps.http);
  core.keepAlive = deps.keepAlive;
  // Without given facts the built-in ones are used, so callers that inject dependencies may leave
  // this one out.
  core.facts = deps.facts ? std::move(deps.facts) : protocol::builtIn();
  core_ = client::Client::create(std::move(core), std::move(opts));
  install();
}

// The members are still alive while this body runs, so Close can use both core_ and pairing_
// before they are released.
Client::~Client() { Close(); }

void Client::Close() {
  // A thread that is itself running one of the tasks waited for below would wait for its own end
  // until the time ran out, hence the check.
  const bool own = core_->onOwnThread();
  core_->Close();
  // The pairing's tasks end with the core's context; the caller's own thread does not wait.
  if (own) return;
  // The wait is bounded: tasks still running after kTaskEndWait come back by name and are logged,
  // not waited for further. The core is closed but not released, so its clock and log still serve
  // here.
  auto left = pairing_->tasks().shutdown(core_->clock(), client::kTaskEndWait);
  for (const auto& name : left) core_->log()->warnf("Pairing task %s still running after the client was closed", name);
}

// A protocol file that fails to load ends the call before anything else is built. On success the
// returned client has its handlers installed but has not been connected.
kvt::Result<std::unique_ptr<Client>> Client::create(std::shared_ptr<store::Device> device,
                                                   kvt::LoggerPtr logger, Options options) {
  auto facts = protocol::load(options.protocolFile);
  if (facts.err) return kvt::errorf("loading the protocol file: %w", facts.err);
  // The loaded facts are shared and const, so a different chat URL goes into a copy; other holders
  // of the original see no change.
  if (!options.chatURL.empty()) {
    auto moved = std::make_shared<protocol::Facts>(*facts.value);
    moved->chatURL = options.chatURL;
    facts.value = std::move(moved);
  }
  ClientDeps deps;
  deps.facts = facts.value;
  // The dial asks the client for its proxy; the client exists only after the connector.
  auto core = std::make_shared<std::weak_ptr<client::Client>>();
  // This has to come before the Client is made below: device, logger and options.client are only
  // read here, but are moved from there.
  deps.connector = productionConnector(device, logger, facts.value, options, [core] {
    // The pointer is weak because the core holds the connector and the connector holds this
    // function; a strong one would close a circle and the core would never be freed.
    auto cli = core->lock();
    // Reached before the core is filled in and after it is gone. The empty string means that no
    // proxy is named.
    if (!cli) return std::string();
    // Decided anew on each call: a store with an ID uses the WebSocket proxy, while a store
    // without one, or no store, uses the pre-login proxy. A device that gains its ID by pairing
    // thus changes over on the next call.
    auto proxy = cli->store() && cli->store()->ID() ? cli->websocketProxy() : cli->preLoginProxy();
    return proxy ? proxy->url : std::string();
  });
  // Media and plain HTTP requests over libcurl, trusting the same CA file as the WebSocket.
  deps.http = media::newCurlHttpClient({options.caFile});
  auto out = std::make_unique<Client>(std::move(device), std::move(logger), std::move(deps),
                                      std::move(options.client));
  *core = out->core_;
  return out;
}

// Gathers what login needs from the options into one config. The options are not changed, since
// create still hands their client part to the constructor afterwards.
std::shared_ptr<client::Connector> productionConnector(const std::shared_ptr<store::Device>& device,
                                                       const kvt::LoggerPtr& logger,
                                                       const std::shared_ptr<const protocol::Facts>& facts,
                                                       const Options& options,
                                                       std::function<std::string()> proxy) {
  client::LoginConfig cfg;
  cfg.device = device;
  cfg.facts = facts;
  cfg.log = logger;
  cfg.userAgent = options.client.UserAgent;
  cfg.messenger = options.client.MessengerConfig;
  cfg.headers = options.client.WebSocketHeaders;
  cfg.caFile = options.caFile;
  // Passed as a function, not as an address, so that the proxy can be set or changed after the
  // connector has been made.
  cfg.proxy = std::move(proxy);
  return client::newLoginConnector(std::move(cfg));
}

// Order matters here. Pairing is created before the handlers and the dispatcher that receive it,
// and the media client before the app-state layer that downloads through it. Moving a creation
// below its first use would pass on a null pointer.
void Client::install() {
  // Every layer's node handlers go in before the first connect: the table is read without a
  // lock once connected.
  client::registerConnectionHandlers(*core_);
  pair::PairingOptions pairingOpts;
  // The QR channel confirms a passkey linking itself when the handoff proof was sent.
  std::weak_ptr<client::Client> weakCore = core_;
  // Holds the core weakly, so that the pairing does not keep it alive. If the core has gone by the
  // time of the call, the caller gets ErrClientIsNil.
  pairingOpts.SendPasskeyConfirmation = [weakCore](const kvt::Context& ctx) -> kvt::Error {
    auto cli = weakCore.lock();
    if (!cli) return client::ErrClientIsNil;
    return pair::SendPasskeyConfirmation(ctx, *cli);
  };
  pairing_ = pair::Pairing::create(core_, std::move(pairingOpts));
  pair::registerPairingHandlers(*core_, pairing_);
  // The notification dispatcher takes over from the pairing's interim router.
  notify::installNotificationDispatcher(*core_, notify::DispatcherDeps{pairing_, {}, {}});
  receive::registerReceiptHandlers(*core_);
  receive::registerMessageHandlers(*core_);
  // The source parser is handed in as a function, so the user handlers get message sources from
  // the receive layer through this callback.
  users::registerUserHandlers(*core_, [](client::Client& cli, const binary::Node& node) {
    return receive::parseMessageSource(cli, node, true);
  });
  // These three hook objects are built without the core. The media and app-state hooks further
  // down wrap objects that are created from it.
  core_->hooks().mex = std::make_shared<client::MexRequests>();
  core_->hooks().retry = std::make_shared<send::SendRetryHooks>();
  core_->hooks().groups = std::make_shared<groups::CacheHooks>();
  // The hooks hold these weakly: the core must not keep alive what keeps the core.
  media_ = std::make_shared<media::MediaClient>(core_);
  core_->hooks().media = std::make_shared<media::ClientMediaHooks>(media_);
  appstate::SyncDeps appStateDeps;
  // App-state blobs are fetched through the same media client as other transfers, so they share
  // its connection cache.
  appStateDeps.blobs = appstate::mediaBlobDownloader(media_);
  appState_ = appstate::AppStateSync::create(core_, std::move(appStateDeps));
  // As the hooks hold the layers weakly, media_ and appState_ in this object are what keep them
  // alive; dropping either member early would leave its hook with nothing to call.
  core_->hooks().appState = std::make_shared<appstate::SyncHooks>(appState_);
}

// Handlers and hooks are in place since construction, so connecting needs no further setup here.
kvt::Error Client::Connect() { return core_->Connect(); }
kvt::Error Client::ConnectContext(const kvt::Context& ctx) { return core_->ConnectContext(ctx); }
void Client::Disconnect() { core_->disconnect(); }
bool Client::IsConnected() const { return core_->isConnected(); }
bool Client::IsLoggedIn() const { return core_->isLoggedIn(); }

bool Client::WaitForConnection(kvt::Millis timeout) { return core_->WaitForConnection(timeout); }

// The returned number is the one to give to RemoveEventHandler.
uint32_t Client::AddEventHandler(client::EventHandler h) { return core_->AddEventHandler(std::move(h)); }
uint32_t Client::AddEventHandlerWithSuccessStatus(client::EventHandlerWithSuccessStatus h) {
  return core_->AddEventHandlerWithSuccessStatus(std::move(h));
}
bool Client::RemoveEventHandler(uint32_t id) { return core_->RemoveEventHandler(id); }
void Client::RemoveEventHandlers() { core_->RemoveEventHandlers(); }

// An address given as text can be refused with an error; SetProxy takes a ready proxy, or none,
// and reports nothing.
kvt::Error Client::SetProxyAddress(const std::string& addr, client::SetProxyOptions opts) {
  return core_->SetProxyAddress(addr, opts);
}
void Client::SetProxy(std::optional<client::DialProxy> proxy, client::SetProxyOptions opts) {
  core_->SetProxy(std::move(proxy), opts);
}
void Client::SetMediaHTTPClient(std::shared_ptr<client::HttpClient> c) {
  core_->SetMediaHTTPClient(std::move(c));
}

kvt::Error Client::SendPasskeyResponse(const kvt::Context& ctx, const WebAuthnResponse& resp) {
  return pair::SendPasskeyResponse(ctx, *core_, resp);
}
// The second step of passkey linking, after SendPasskeyResponse. The QR channel can send the same
// confirmation itself through the function set in install.
kvt::Error Client::SendPasskeyConfirmation(const kvt::Context& ctx) {
  return pair::SendPasskeyConfirmation(ctx, *core_);
}

}  // namespace wa::api

namespace wa::api {

// Failure is reported in the err member of the result, so callers must check it even when they
// ignore the rest.
send::SendResult Client::SendMessage(const kvt::Context& ctx, const JID& to,
                                     const WAWebProtobufsE2E::Message& msg,
                                     const std::vector<send::SendRequestExtra>& extra) {
  return send::SendMessage(ctx, *core_, to, msg, extra);
}

// Takes the message by its protobuf base class, so that the different application message types
// fit one signature.
send::SendResult Client::SendFBMessage(const kvt::Context& ctx, const JID& to, const google::protobuf::MessageLite& msg,
                                       const WAMsgApplication::MessageApplication_Metadata* metadata,
                                       const std::vector<send::SendRequestExtra>& extra) {
  return send::SendFBMessage(ctx, core_.get(), to, msg, metadata, extra);
}

}  // namespace wa::api

namespace wa::api {

kvt::Error Client::RejectCall(const kvt::Context& ctx, const JID& caller, const std::string& callID) {
  return notify::RejectCall(ctx, *core_, caller, callID);
}

kvt::Result<OrderDetails> Client::GetOrderDetails(const kvt::Context& ctx, const std::string& orderID,
                                                  const std::string& token) {
  return notify::GetOrderDetails(ctx, *core_, orderID, token);
}

send::SendResult Client::SendPeerMessage(const kvt::Context& ctx, const WAWebProtobufsE2E::Message& msg) {
  return send::SendPeerMessage(ctx, *core_, msg);
}

}  // namespace wa::api

namespace wa::api {

// The Build methods take no context because they send nothing; the caller passes a built message
// to SendMessage.
std::shared_ptr<WACommon::MessageKey> Client::BuildMessageKey(const JID& chat, const JID& sender,
                                                              const std::string& id) {
  return send::BuildMessageKey(*core_, chat, sender, id);
}
send::BuiltMessage Client::BuildRevoke(const JID& chat, const JID& sender, const std::string& id) {
  return send::BuildRevoke(*core_, chat, sender, id);
}
send::BuiltMessage Client::BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                                         const std::string& reaction) {
  return send::BuildReaction(*core_, chat, sender, id, reaction);
}
send::BuiltMessage Client::BuildUnavailableMessageRequest(const JID& chat, const JID& sender, const std::string& id) {
  return send::BuildUnavailableMessageRequest(*core_, chat, sender, id);
}
// Needs nothing from the core: the request is made from the last known message and the count
// alone.
send::BuiltMessage Client::BuildHistorySyncRequest(const MessageInfo& lastKnown, int count) {
  return send::BuildHistorySyncRequest(lastKnown, count);
}
send::BuiltMessage Client::BuildEdit(const JID& chat, const std::string& id,
                                     const WAWebProtobufsE2E::Message& newContent) {
  return send::BuildEdit(*core_, chat, id, newContent);
}
// Sends at once, unlike BuildRevoke, and takes no sender.
send::SendResult Client::RevokeMessage(const kvt::Context& ctx, const JID& chat, const std::string& id) {
  return send::RevokeMessage(ctx, *core_, chat, id);
}
// The timer is in milliseconds, so one day is 86400000.
kvt::Error Client::SetDisappearingTimer(const kvt::Context& ctx, const JID& chat, kvt::Millis timer,
                                        Time settingTime) {
  return send::SetDisappearingTimer(ctx, *core_, chat, timer, settingTime);
}

}  // namespace wa::api
