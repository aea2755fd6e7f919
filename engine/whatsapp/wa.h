// The WhatsApp bridge: the engine's side of the WhatsApp client. It owns the device store and
// the client log, pairs the shop's account, keeps the connection and its status, turns the
// client's message events into the agent's records and implements the agent's Messenger port.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/json.h"
#include "base/messenger.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"
#include "util/sync.h"
#include "whatsapp/wa_port.h"

namespace wa {
class Event;
namespace client {
struct ClientOptions;
}
namespace pair {
struct QRChannelItem;
}
namespace api {
class Client;
}
namespace store {
class Device;
namespace sql {
class Container;
}
}  // namespace store
}  // namespace wa

namespace kvt {

class Db;
class TaskGroup;

using EmitFn = std::function<void(std::string_view name, const json& payload)>;

struct WAMe {
  std::string jid, name;
};

// Why the connection ended with no retry of its own: a refused login, a temporary ban or a
// failed CAT refresh. The owner sees it beside the connect button.
struct WAFailure {
  std::string reason;    // the failure's text form
  int code = 0;          // the login failure's code (402 for a ban); 0 for a failed CAT refresh
  int64_t banUntil = 0;  // when a ban ends, Unix ms; 0 when unknown
};

// What customers' media may take of the shop's disk. A file beyond any of these bounds is not
// kept, and its row says so ("saklanmadi").
struct WAMediaBounds {
  uint64_t freeFloor = 512ull << 20;  // the data folder's disk keeps at least this much free
  uint64_t soundCap = 16ull << 20;    // the longest voice note kept
  int dayFiles = 50;                  // one chat's kept media in 24 hours
  uint64_t dayBytes = 100ull << 20;
  int pictureSide = 768;  // a kept picture's longest side
};

struct WASnapshot {
  std::string status;
  std::optional<WAMe> me;
  std::string qr;
  std::string pairCode;
  std::optional<WAFailure> failure;  // only with "kapali"
  std::string pairError;             // why the last phone-code request failed
};

class WA final : public Messenger {
 public:
  explicit WA(EmitFn emit);
  ~WA() override;
  WA(const WA&) = delete;
  WA& operator=(const WA&) = delete;

  EmitFn Emit;
  // The message's row is committed when these return without error; an error withholds the
  // message's receipt, so WhatsApp delivers it again.
  std::function<Error(const InMsg&)> OnMessage;
  std::function<Error(const HumanMsg&)> OnHuman;
  // The fetched media of a stored message of this chat is in (or was given up).
  std::function<void(const std::string& jid)> OnMediaReady;

  // How a client is made for a device with the bridge's logger and the bridge's options; the
  // default is the production client (the protocol file of the data folder, the real
  // connection and media transfer).
  using ClientFactory = std::function<Result<std::shared_ptr<wa::api::Client>>(
      std::shared_ptr<wa::store::Device>, LoggerPtr, const wa::client::ClientOptions&)>;
  // How the port onto a new client is made; the default is the real one.
  using PortFactory = std::function<std::shared_ptr<WAClientPort>(std::shared_ptr<wa::api::Client>)>;
  // Set before Start (tests: the fake server's connector and a fake clock).
  void setClientFactory(ClientFactory f);
  void setPortFactory(PortFactory f);
  // The clock of the connect back-off and of message times; the real one by default.
  void setClock(Clock* clock);

  Error Init(const std::filesystem::path& dataDir);
  bool HasSession();
  Error Start(const std::string& phone);
  void Stop();
  Error Logout();
  WASnapshot Snapshot();

  void MarkRead(const std::string& jid, const std::vector<std::string>& ids) override;
  std::string MeJid() override;
  Result<std::string> SendImage(const std::string& jid, const std::string& image, const std::string& caption) override;
  Result<std::string> SendText(const std::string& jid, const std::string& text) override;
  std::string Status() override;
  void Typing(const std::string& jid, bool on) override;

  // Hands a message to the callbacks on the caller's thread, as the client's events do; tests
  // use it to feed the agent without a WhatsApp connection.
  Error deliverIncoming(InMsg m);
  Error deliverHuman(HumanMsg m);

  // The client the bridge holds now (null when none), and the device store (tests).
  std::shared_ptr<wa::api::Client> currentClient();
  std::shared_ptr<wa::store::sql::Container> container() const { return container_; }
  // Waits (up to the real-time limit) until no message is being handled and no media fetch is
  // due.
  bool waitMessagesHandled(Millis limit);
  // Starts fetching the media still pending in the database (done at each connection).
  void resumeMedia();
  // Chats whose media are fetched side by side; one chat's media one after another.
  static constexpr int kMediaChats = 4;
  // The disk bounds of customers' media (tests lower them; no setting of the owner's).
  void setMediaBounds(const WAMediaBounds& b);

 private:
  // Where the read receipt of one incoming message goes: chat and sender as received.
  struct ReadRef {
    wa::JID chat, sender;
    auto operator<=>(const ReadRef&) const = default;
    bool operator==(const ReadRef&) const = default;
  };

  void setStatus(const std::string& code, json extra = json::object());
  // The "wa" event of the current state; mu_ is held.
  json statusPayloadLocked() const;
  // Tells the interface the current state again (a new push name, a pairing-code failure).
  void announce();
  void dropForFailure(const std::shared_ptr<wa::api::Client>& c, WAFailure f);
  void onEvent(const std::shared_ptr<wa::api::Client>& from, const wa::Event& evt);
  // False when the message could not be stored: its receipt is withheld.
  bool handleMessage(wa::api::Client& from, const wa::events::Message& evt);
  // A customer's message that could not be decrypted: a row that says so, never answered.
  bool handleUndecryptable(wa::api::Client& from, const wa::events::UndecryptableMessage& evt);
  // What an incoming message is judged by: the link's state, taken under the lock, with the
  // connection time of the client that received it.
  struct Arrival {
    std::shared_ptr<WAClientPort> cli;
    int64_t connectedAt = 0;
    std::optional<WAMe> me;
    std::string meLID;
  };
  Arrival arrival(wa::api::Client& from);
  // Removes the unreadable row of the id, if any, before its readable copy is stored.
  Error dropUnreadable(const std::string& waId);
  // Runs the store of one message until it succeeds, a few times over some seconds.
  bool storeWithRetry(const std::string& id, const std::function<Error()>& store);
  wa::JID canonical(const wa::JID& chat, const wa::JID& alt, const std::shared_ptr<WAClientPort>& cli);
  void mediaLoop(const Context& task);
  // Fetches one chat's pending media in order, then ends.
  void mediaChatLoop(const Context& task, const std::string& jid);
  // Sets mediaBusy_ from what is pending or running; mediaMu_ is held.
  void mediaBusyLocked();
  // Fetches one pending media; false when the connection is gone and it waits for the next.
  bool fetchMedia(const Context& task, int64_t msgId, const std::string& jid, const std::string& kind,
                  const std::string& content);
  // Why one more media of the chat of this many bytes is not kept; empty when it is.
  std::string mediaRefusal(const std::string& jid, const WAMediaBounds& b, uint64_t bytes);
  bool wasSentByUs(const std::string& id);
  void markSent(const std::string& id);
  Result<std::shared_ptr<WAClientPort>> ensure();
  Result<wa::JID> target(const std::shared_ptr<WAClientPort>& port, const std::string& text);
  // What every send starts with: the connected port, the target and a new id already in sent_ids.
  struct Outgoing {
    std::shared_ptr<WAClientPort> port;
    wa::JID to;
    std::string id;
  };
  Result<Outgoing> beginSend(const std::string& jid);
  void requestPair();
  void loggedOut();
  void stopImpl(bool fromClient);
  std::shared_ptr<wa::api::Client> takeClientLocked();
  void dropClient(const std::shared_ptr<wa::api::Client>& c, bool disconnect);
  void connectLoop(const Context& task, std::shared_ptr<wa::api::Client> c, Context connectCtx);
  void qrLoop(const Context& task, std::shared_ptr<wa::api::Client> c,
              std::shared_ptr<Channel<wa::pair::QRChannelItem>> channel);
  void disconnectLater(std::shared_ptr<wa::api::Client> c);
  // A message could not be stored: a new connection makes the server deliver it again, at
  // most once a minute.
  void askForRedelivery(wa::api::Client& c);
  int64_t now();

  std::mutex mu_;
  std::string status_ = "kapali";
  std::string qr_, pairCode_, pairPhone_;
  std::optional<WAMe> me_;
  std::string meLID_;
  std::optional<WAFailure> failure_;
  std::string pairError_;
  int64_t connectedAt_ = 0;
  int retry_ = 0;
  bool stopping_ = false;
  std::shared_ptr<WAClientPort> cli_;
  std::shared_ptr<wa::api::Client> wm_;
  CancelFunc wmCancel_;  // ends the current client's connect and QR waits
  std::deque<std::string> sentList_;
  std::unordered_set<std::string> sent_;
  std::unordered_map<std::string, ReadRef> reads_;

  // Set by Init before any other use.
  std::shared_ptr<wa::store::sql::Container> container_;
  std::filesystem::path dir_;
  LoggerPtr log_;
  LoggerPtr protoLog_;  // protobuf's own lines; the library holds it weakly

  // The clients' events reach the bridge through this gate; its end closes it and waits for the
  // events under way, so that a client that outlives the bridge never calls into it.
  struct EventGate {
    std::shared_mutex mu;
    bool open = true;
  };
  std::shared_ptr<EventGate> gate_ = std::make_shared<EventGate>();
  std::mutex startMu_;  // one Start at a time: never two clients
  ClientFactory makeClient_;
  PortFactory makePort_;
  Clock* clock_;
  std::unique_ptr<TaskGroup> tasks_;
  std::atomic<int> messagesInHand_{0};
  Context intake_;  // ends when the bridge does: a store's pauses between tries end with it
  CancelFunc endIntake_;
  std::mutex mediaMu_;
  std::condition_variable_any mediaCv_;
  bool mediaKick_ = false;      // pending media to look at
  bool mediaRunning_ = false;   // the fetching task exists
  bool mediaBusy_ = false;      // it is fetching or about to
  bool mediaScanning_ = false;  // it is handing chats to fetchers
  std::set<std::string> mediaChats_;  // chats a fetcher holds now
  WAMediaBounds mediaBounds_;
  int64_t lastRedelivery_ = 0;  // under mu_
};

json meToJson(const std::optional<WAMe>& me);
// The keys "reason", "reasonCode" and, for a ban with a known end, "banUntil".
json failureToJson(const WAFailure& f);

// "data:image/png;base64,…" of a 320×320 QR code (level M, quiet border); "" when none can be made.
std::string qrDataURL(const std::string& text);

// A coordinate as the location text shows it: the shortest form that reads back the same,
// in exponent form below 0.0001 and from 1000000 on.
std::string coordText(double v);

}  // namespace kvt
