// The client object: options, dependencies, the connection state behind the connect gate, the
// request waiters, the node-handler table and the event handlers. The request layer
// (requests.cpp), the frame intake and handler queue (intake.cpp) and event dispatch
// (dispatch.cpp) are its members; the layers above reach it through this one object.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "binary/dictionary.h"
#include "binary/node.h"
#include "client/errors.h"
#include "client/group_cache.h"
#include "client/hooks.h"
#include "client/http.h"
#include "protocol/facts.h"
#include "socket/io_thread.h"
#include "store/device.h"
#include "store/signal_suite.h"
#include "types/event.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/log.h"
#include "util/sync.h"
#include "util/tasks.h"

namespace wa::pair {
struct PasskeyHandoffKey;    // pair/passkey.h
struct PasskeyLinkingCache;  // pair/passkey.h
}  // namespace wa::pair
namespace wa::send {
struct SendState;
}  // namespace wa::send
namespace wa::media {
struct MediaConn;  // media/conn.h
}  // namespace wa::media
namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace wa::client {

// A connection after its handshake: plaintext frames (flag byte and node) both ways.
class FrameLink {
 public:
  virtual ~FrameLink() = default;
  // Sends one frame; frames leave in the order of these calls.
  virtual kvt::Error sendFrame(const kvt::Context& ctx, std::string_view frame) = 0;
  // Ends the connection from this side; onClosed(false) follows.
  virtual void close() = 0;
  // False once the transport underneath has gone, even if no close was reported.
  virtual bool isConnected() const { return true; }
  // Stops (false) or resumes taking frames from the peer, whose sends then wait in the network;
  // a link that cannot pause goes on reading.
  virtual void setReading(bool on) { (void)on; }
};

// What a link reports. Both run on the client's io thread and must not block.
struct LinkEvents {
  std::function<void(std::string frame)> onFrame;
  std::function<void(bool remote)> onClosed;
};

// Makes connections: the real one dials, frames, logs in and encrypts; tests use a link in
// memory.
class Connector {
 public:
  virtual ~Connector() = default;
  virtual kvt::Result<std::shared_ptr<FrameLink>> connect(const kvt::Context& ctx,
                                                          std::shared_ptr<socket::IoThread> io,
                                                          LinkEvents events) = 0;
};

// Set only on a Messenger-mode client.
struct MessengerConfig {
  std::string UserAgent;
  std::string BaseURL;
  std::string WebsocketURL;
};

// Options an embedding program sets before the first connect.
struct ClientOptions {
  bool EnableAutoReconnect = true;
  bool InitialAutoReconnect = false;
  bool SynchronousAck = false;
  bool EnableDecryptedEventBuffer = false;
  bool DisableLoginAutoReconnect = false;
  bool EmitAppStateEventsOnFullSync = false;
  bool AppStateDebugLogs = false;
  bool AutomaticMessageRerequestFromPhone = false;
  bool ManualHistorySyncDownload = false;
  bool DisableManualHistorySyncReceipt = false;
  bool UseRetryMessageStore = false;
  bool AutoTrustIdentity = true;
  bool ErrorOnSubscribePresenceWithoutToken = false;
  bool SendReportingTokens = false;
  kvt::Millis UnifiedSessionInterval{0};
  std::string UserAgent;
  std::vector<std::pair<std::string, std::vector<std::string>>> WebSocketHeaders;
  // Asked after every failed reconnect; false stops reconnecting.
  std::function<bool(const kvt::Error&)> AutoReconnectHook;
  // Refreshes the Messenger access token when the server rejects it; none: not refreshed.
  std::function<kvt::Error(const kvt::Context&)> RefreshCAT;
  std::optional<client::MessengerConfig> MessengerConfig;
  // Supplies a sent message for a retry receipt (requester, chat, id) when the recent-send ring
  // no longer has it and the retry store is off; unset or null: nothing to resend.
  std::function<std::shared_ptr<const WAWebProtobufsE2E::Message>(const JID& requester, const JID& chat,
                                                                   const std::string& id)>
      GetMessageForRetry;
  // Asked before each resend for a retry receipt, with the message as it will be encrypted (null
  // in Messenger mode); false cancels the resend. Unset: always resend.
  std::function<bool(const events::Receipt& receipt, const std::string& id, int retryCount,
                     const WAWebProtobufsE2E::Message* msg)>
      PreRetryCallback;
};

struct ClientDeps {
  std::shared_ptr<store::Device> device;
  kvt::LoggerPtr log;                    // null: nothing is logged
  std::shared_ptr<kvt::Clock> clock;     // null: real time
  std::shared_ptr<Connector> connector;  // null: connect fails
  std::shared_ptr<HttpClient> http;      // media and plain requests; may be null
  std::shared_ptr<const protocol::Facts> facts;
  // Keep-alive pings on every connection; node-level tests of other layers turn them off so
  // that the fake clock moves only their own timers.
  bool keepAlive = true;
  // Encoded nodes waiting behind a full handler queue past which the connection stops reading
  // until half of them are handled (tests set a small one).
  size_t overflowPauseBytes = size_t(16) << 20;
};

// Which clients a proxy setter leaves alone.
struct SetProxyOptions {
  bool NoWebsocket = false;
  bool OnlyLogin = false;
  bool NoMedia = false;
};

// A proxy for the WebSocket dial: a "socks5", "http" or "https" URL, credentials in it.
struct DialProxy {
  std::string url;
};

struct InfoQuery {
  std::string Namespace;
  std::string Type;
  JID To;
  JID Target;
  std::string ID;
  std::string SMaxID;
  binary::Value Content;
  kvt::Millis Timeout{0};  // 0: 75 s
  bool NoRetry = false;
};

using NodeHandler = std::function<void(const kvt::Context& ctx, NodePtr node)>;
using EventHandler = std::function<void(const Event& evt)>;
using EventHandlerWithSuccessStatus = std::function<bool(const Event& evt)>;

inline constexpr size_t kHandlerQueueSize = 2048;
inline constexpr kvt::Millis kDefaultIQTimeout{75'000};
inline constexpr kvt::Millis kHandlerTick{30'000};
inline constexpr int kHandlerMaxTicks = 10;
inline constexpr kvt::Millis kRetryReconnectWait{5'000};
inline constexpr kvt::Millis kQueueEndWait{5'000};
// The most background tasks (threads) a client runs at once; past it a task is refused and the
// caller goes on without it, as when the system has no thread to give.
inline constexpr size_t kMaxClientTasks = 256;
// How long the client's end waits for its tasks to finish once they are cancelled.
inline constexpr kvt::Millis kTaskEndWait{10'000};

// Go's duration text: "45s", "1.5s", "5m0s", "500ms".
std::string durationText(int64_t ms);

// The shared node every waiter receives when the connection ends locally.
NodePtr streamEndNode();

class Client : public std::enable_shared_from_this<Client> {
 public:
  // The owner's handle: when the last copy goes, the client ends as Close() ends it. The
  // client's tasks hold it by references of their own (shared_from_this()), so the object
  // itself goes when the last of them has finished.
  static std::shared_ptr<Client> create(ClientDeps deps, ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const ClientOptions& options() const { return opts_; }
  const std::shared_ptr<store::Device>& store() const { return deps_.device; }
  // The service facts the client was made with (the built-in ones when none were given).
  const protocol::Facts& facts() const { return deps_.facts ? *deps_.facts : *protocol::builtIn(); }
  kvt::Clock& clock() const { return *deps_.clock; }
  const kvt::LoggerPtr& log() const { return log_; }
  const std::string& uniqueID() const { return uniqueID_; }
  socket::IoThread& io() { return *io_; }

  // --- connection gate and lifecycle (lifecycle.cpp) ---
  // connect, except that with InitialAutoReconnect a retryable first failure is reported as
  // success while reconnecting goes on in the background.
  kvt::Error ConnectContext(const kvt::Context& ctx);
  kvt::Error Connect() { return ConnectContext(kvt::Context()); }
  // Connects through the connector; a second call while connecting waits for that attempt.
  // ErrAlreadyConnected when a live connection is up; ErrDeletedDevice for a deleted device.
  kvt::Error connect(const kvt::Context& ctx);
  // Ends the connection on request: no Disconnected event, no reconnect; waits up to 5 s
  // (clock) for its handler queue to end.
  void Disconnect();
  void disconnect() { Disconnect(); }
  // Closes the socket so that the ordinary reconnect runs (Disconnected is emitted).
  void ResetConnection();
  // Ends the client: no event handler is called from here on (one already running is waited
  // for, unless it is the caller), the connection is closed, every task is cancelled and
  // waited for up to kTaskEndWait on the clock, and those still running are named in the log.
  // Later calls do nothing; from one of the client's own threads the waiting runs aside.
  void Close();
  bool closed() const { return closed_.load(); }
  // On one of the client's tasks or its io thread.
  bool onOwnThread() const;
  // Removes this companion device at the server, disconnects and deletes the device data.
  kvt::Error Logout(const kvt::Context& ctx);
  // Connected and logged in within the timeout (clock); false at once after a Disconnect.
  bool WaitForConnection(kvt::Millis timeout);
  // The next close is expected: no Disconnected event, reconnect loops stop.
  void expectDisconnect();
  bool disconnectExpected() const { return expectedDisconnect_.isSet(); }
  // Wakes every WaitForConnection to re-check; called after each successful login.
  void closeSocketWaitChan();
  bool isConnected() const;
  bool IsConnected() const { return isConnected(); }
  bool IsLoggedIn() const { return isLoggedIn(); }
  bool isLoggedIn() const { return loggedIn_.load(); }
  void setLoggedIn(bool on);
  // Waits for a connected, logged-in client; false when ctx ends first, and at once while the
  // disconnect is expected.
  bool waitForConnection(const kvt::Context& ctx);
  // Queue empty and no node handler running (tests assert that nothing was answered).
  kvt::Error waitIdle(const kvt::Context& ctx);

  // --- sending and requests ---
  kvt::Result<std::string> sendNodeAndGetData(const kvt::Context& ctx, const binary::Node& node);
  kvt::Error sendNode(const kvt::Context& ctx, const binary::Node& node);
  std::string generateRequestID();
  kvt::Result<NodePtr> sendIQ(const kvt::Context& ctx, InfoQuery query);
  struct AsyncIQ {
    std::shared_ptr<kvt::OneShot<NodePtr>> answer;
    std::string data;
  };
  kvt::Result<AsyncIQ> sendIQAsyncAndGetData(const kvt::Context& ctx, InfoQuery& query);
  kvt::Result<NodePtr> retryFrame(const kvt::Context& ctx, const std::string& kind,
                                  const std::string& id, const NodePtr& node, kvt::Millis timeout,
                                  const std::string& data);
  std::shared_ptr<kvt::OneShot<NodePtr>> waitResponse(const std::string& id);
  void cancelResponse(const std::string& id, const std::shared_ptr<kvt::OneShot<NodePtr>>& ch);
  bool receiveResponse(const NodePtr& node);
  void clearResponseWaiters(const NodePtr& node);
  size_t responseWaiterCount() const;

  // --- node handlers and events ---
  // Before the first connect only: the table is read without a lock afterwards. and only read afterwards.
  void setNodeHandler(const std::string& tag, NodeHandler h);
  size_t nodeHandlerCount() const { return nodeHandlers_.size(); }
  uint32_t AddEventHandler(EventHandler h);
  uint32_t AddEventHandlerWithSuccessStatus(EventHandlerWithSuccessStatus h);
  bool RemoveEventHandler(uint32_t id);
  void RemoveEventHandlers();
  // True when a handler reported failure.
  bool dispatchEvent(const Event& evt);

  // --- proxies and HTTP ---
  // An empty address removes the proxy; schemes "http", "https" and "socks5".
  kvt::Error SetProxyAddress(const std::string& addr, SetProxyOptions opts = {});
  void SetProxy(std::optional<DialProxy> proxy, SetProxyOptions opts = {});
  void SetMediaHTTPClient(std::shared_ptr<HttpClient> c);
  const std::shared_ptr<HttpClient>& mediaHTTP() const { return deps_.http; }
  // The dial proxy of a paired device's connection and of the one before pairing.
  std::optional<DialProxy> websocketProxy() const;
  std::optional<DialProxy> preLoginProxy() const;

  // The hooks of the upper layers; set before the first connect.
  Hooks& hooks() { return hooks_; }

  // Reconnect attempts since the last login (the back-off), and when that login was (Unix ms).
  std::atomic<int> AutoReconnectErrors{0};
  std::atomic<int64_t> LastSuccessfulConnect{0};
  // The next close of the socket is reported and reconnected although it was closed here.
  std::atomic<bool> forceAutoReconnect{false};

  // Time of the last unified-session stanza (Unix ms) and server minus local time.
  std::atomic<int64_t> lastUnifiedSessionSendMs{0};
  std::atomic<int64_t> serverTimeOffsetMs{0};

  // Runs fn as one of the client's own tasks (acknowledgements, retry handling), which holds
  // the client until it ends; false when the client is closing and nothing was started.
  bool spawn(std::string name, std::function<void(const kvt::Context&)> fn);
  // The last privacy settings the server gave; replaced whole, never changed in place.
  std::atomic<std::shared_ptr<const PrivacySettings>> privacySettingsCache;
  // --- state of the user queries (users/) that the send and notification layers share ---
  // Device lists by user, in server order, with their participant hash. Every access holds
  // userDevicesCacheLock, which GetUserDevices keeps across its server queries.
  struct DeviceCacheEntry {
    std::vector<JID> devices;
    std::string dhash;
  };
  kvt::WeightedSemaphore userDevicesCacheLock{1};
  std::map<JID, DeviceCacheEntry> userDevicesCache;
  // When this client last issued its trusted-contact token to each contact (Unix ms), by the
  // contact's storage JID; both fields under tcTokenSenderTSLock.
  std::mutex tcTokenSenderTSLock;
  std::map<JID, int64_t> tcTokenSenderTS;
  int64_t lastTCTokenSenderTSCleanupMs = 0;
  // Delivery receipts: 0 inactive, 1 active (after "available" presence), 2 forced active.
  std::atomic<uint32_t> sendActiveReceipts{0};
  // Pairing's view of the session: the flag a login completes under, the event that marks the
  // coming disconnect as expected, whether a dropped stream reconnects regardless, and the
  // clock by shared ownership for tasks that may outlive a call.
  std::atomic<bool>& pairedFlag() { return paired_; }
  kvt::SettableEvent& expectedDisconnectEvent() { return expectedDisconnect_; }
  std::shared_ptr<kvt::Clock> sharedClock() const { return deps_.clock; }
  // --- login bookkeeping ---
  bool isPaired() const { return paired_.load(); }
  bool isExpectedDisconnect() const { return expectedDisconnect_.isSet(); }
  // Holds the connect gate for reading: connect and disconnect wait until it is dropped.
  class GateHold {
   public:
    explicit GateHold(Client& c);
    ~GateHold();
    GateHold(const GateHold&) = delete;
    GateHold& operator=(const GateHold&) = delete;

   private:
    Client& c_;
  };
  // Background tasks of the client (cancelled and waited for when it ends); start them with
  // spawn().
  kvt::TaskGroup& tasks() { return *tasks_; }

  // --- passkey linking (pair/passkey.*): records published whole, never changed in place ---
  std::atomic<std::shared_ptr<const pair::PasskeyHandoffKey>> passkeyHandoffKey;
  std::atomic<std::shared_ptr<const pair::PasskeyLinkingCache>> passkeyLinkingCache;
  std::atomic<bool> passkeySkipHandoffUX{false};
  // --- pre-keys and token pruning ---
  kvt::WeightedSemaphore uploadPreKeysLock{1};
  int64_t lastPreKeyUploadMs = 0;  // under uploadPreKeysLock
  kvt::SettableEvent PreKeysUploaded;
  std::atomic<bool> tcTokenDBPruneRunning{false};
  std::atomic<int64_t> lastTCTokenDBPruneMs{0};
  // The groups this client knows for sending (groupCache and groupCacheLock).
  GroupCache groupCache;
  // When this device last asked its phone for each app-state sync key (Unix ms), by the key
  // id's lower-case hex; written by the app-state road, read by the key-share handling.
  std::shared_mutex appStateKeyRequestsLock;
  std::map<std::string, int64_t> appStateKeyRequests;
  // Serialises message sends from the recording of a message until the server's answer.
  kvt::WeightedSemaphore messageSendLock{1};
  // The media connection (media/conn.h): one cache per client, whichever media handle a
  // transfer goes through. mediaConnLock is held across a refresh's query; mediaConnCacheMu
  // guards the pointer only.
  kvt::WeightedSemaphore mediaConnLock{1};
  std::mutex mediaConnCacheMu;
  std::shared_ptr<const media::MediaConn> mediaConnCache;
  // The send layer's own state, made by that layer on first use.
  std::once_flag sendStateOnce;
  std::shared_ptr<send::SendState> sendState;
  // Outgoing retry receipts: how many were sent for each message id (kept for the client's
  // life), and the delayed requests to the own phone still waiting, by message id.
  std::mutex messageRetriesLock;
  std::map<std::string, int64_t> messageRetries;
  std::shared_mutex pendingPhoneRerequestsLock;
  std::map<std::string, kvt::CancelFunc> pendingPhoneRerequests;

  // History sync: the notifications waiting for the history task (filled by the protocol
  // messages, emptied only by that task) and whether such a task exists.
  kvt::Channel<std::shared_ptr<const WAWebProtobufsE2E::HistorySyncNotification>> historySyncNotifications{32};
  std::atomic<bool> historySyncHandlerStarted{false};

  // n > 0: at most n incoming retry receipts are handled at once; n <= 0: no limit.
  void SetMaxParallelRetryReceiptHandling(int n) {
    std::lock_guard lk(retrySemaMu_);
    retrySema_ = n > 0 ? std::make_shared<kvt::WeightedSemaphore>(n) : nullptr;
  }
  std::shared_ptr<kvt::WeightedSemaphore> retrySema() const {
    std::lock_guard lk(retrySemaMu_);
    return retrySema_;
  }

  // The Signal protocol on this client's device: one library context per client, shared by
  // receiving and sending, made on first use; null without a device or when it cannot be made.
  std::shared_ptr<store::SignalSuite> signalSuite();
  // Last start of the decrypted-event buffer clean-up (Unix ms), 0 before the first.
  std::atomic<int64_t> lastDecryptedBufferClearMs{0};

 private:
  struct Connection;
  // The frame intake: runs on the io thread for each plaintext frame.
  void handleFrame(const std::shared_ptr<Connection>& conn, std::string frame);
  void notifyIdle();
  // Close's parts: no more handler calls; then the connection and the tasks.
  void closeEvents();
  void closeTasks();
  enum class State { Idle, Connecting, Connected, Disconnecting };

  Client(ClientDeps deps, ClientOptions opts);
  std::shared_ptr<Connection> currentConnection() const;
  // Connected and its transport still there; connMu_ held.
  bool liveLocked() const;
  void onDisconnect(const std::shared_ptr<Connection>& conn, bool remote);
  void endConnection(const std::shared_ptr<Connection>& conn, bool clearWaiters = true);
  // Closes conn (state Disconnecting, set by the caller) and waits for its queue; then Idle.
  void teardown(const std::shared_ptr<Connection>& conn);
  void autoReconnect(const kvt::Context& ctx);
  // ResetConnection, but only while `only` (when given) is still the current connection.
  void resetConnection(const std::shared_ptr<Connection>& only);
  // Sends on that connection alone, whichever is current; none: ErrWebsocketNotConnected.
  kvt::Result<std::string> sendNodeOn(const std::shared_ptr<Connection>& conn, const kvt::Context& ctx,
                                      const binary::Node& node);
  // sendIQAsyncAndGetData on conn (none: the current connection).
  kvt::Result<AsyncIQ> sendIQAsyncOn(const std::shared_ptr<Connection>& conn, const kvt::Context& ctx,
                                     InfoQuery& query);
  void keepAliveLoop(const std::shared_ptr<Connection>& conn);
  // (answered, keep going)
  std::pair<bool, bool> sendKeepAlive(const std::shared_ptr<Connection>& conn);
  void spawnEvent(Event evt);
  void handlerQueueLoop(const kvt::Context& ctx, std::shared_ptr<Connection> conn);
  void runNode(const kvt::Context& ctx, const std::shared_ptr<Connection>& conn, NodePtr node);
  void queueNode(const std::shared_ptr<Connection>& conn, NodePtr node);
  void drainOverflow(const std::shared_ptr<Connection>& conn);
  void nodeDone(const std::shared_ptr<Connection>& conn);

  ClientDeps deps_;
  ClientOptions opts_;
  kvt::LoggerPtr log_;
  kvt::LoggerPtr recvLog_;
  kvt::LoggerPtr sendLog_;
  binary::Dictionary dict_;
  std::string uniqueID_;
  std::atomic<uint64_t> idCounter_{0};
  std::atomic<bool> loggedIn_{false};
  std::atomic<bool> paired_{false};
  kvt::SettableEvent expectedDisconnect_;

  // The gate: held only to change the state or copy the connection, never across the network.
  mutable std::mutex connMu_;
  std::condition_variable_any connCv_;
  State state_ = State::Idle;
  std::shared_ptr<Connection> conn_;
  int gateHolds_ = 0;

  mutable std::mutex waitersMu_;
  std::unordered_map<std::string, std::shared_ptr<kvt::OneShot<NodePtr>>> responseWaiters_;

  std::map<std::string, NodeHandler> nodeHandlers_;

  struct WrappedHandler {
    EventHandlerWithSuccessStatus fn;
    uint32_t id;
  };
  std::shared_mutex eventMu_;
  std::vector<WrappedHandler> eventHandlers_;
  std::atomic<bool> eventsClosed_{false};
  std::atomic<bool> closed_{false};

  mutable std::mutex proxyMu_;
  std::optional<DialProxy> websocketProxy_;
  std::optional<DialProxy> preLoginProxy_;

  Hooks hooks_;
  mutable std::mutex retrySemaMu_;
  std::shared_ptr<kvt::WeightedSemaphore> retrySema_;
  std::mutex idleMu_;
  std::condition_variable_any idleCv_;
  std::shared_ptr<socket::IoThread> io_;
  std::unique_ptr<kvt::TaskGroup> tasks_;  // handler queues, node handlers, overflow pushes
  std::mutex signalMu_;
  std::shared_ptr<store::SignalSuite> signal_;
};

// One connection's state: its link, its context and its handler queue.
struct Client::Connection {
  std::shared_ptr<FrameLink> link;
  kvt::Context connectCtx;  // the context the connect was given
  kvt::Context ctx;  // ends with the connection
  kvt::CancelFunc cancel;
  kvt::Channel<NodePtr> queue{kHandlerQueueSize};
  // Nodes that came while the queue was full, in arrival order and in their encoded form (a
  // fraction of a decoded node's memory). One task moves them into the queue as it gets room;
  // while any wait here, later nodes queue up behind them, so the order holds.
  std::mutex overflowMu;
  std::deque<std::string> overflow;
  size_t overflowBytes = 0;
  bool overflowing = false;  // the mover runs: new nodes go to the back of the overflow
  bool overflowWarned = false;
  bool readingPaused = false;  // the link was told to stop reading
  kvt::SettableEvent queueDone;
  std::atomic<bool> ended{false};
  std::atomic<int> running{0};  // node handlers in flight
  std::atomic<int> pending{0};  // nodes taken in and not yet handled (or dropped)
};

// The store's context for a call made for the client: the caller's cancellation, the client's log.
inline store::Ctx storeCtx(const kvt::Context& ctx, Client& cli) {
  return store::Ctx(ctx.token(), cli.log());
}

}  // namespace wa::client
