// The sales agent: turns customers' messages into replies. It reaches the outside only through
// its ports (Messenger, Clock, Model, SecretStore and the event function).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/json.h"
#include "base/messenger.h"
#include "base/settings.h"
#include "model/modelchain.h"
#include "model/models.h"
#include "util/clock.h"

namespace kvt {

class Model;
class SecretStore;
class Row;

// A copy of one `conversations` row; the zero record stands for a chat that is not stored.
struct Conversation {
  std::string Jid, Phone, Name;
  int64_t IsSavedContact = 0;
  int64_t AIEnabled = 0;
  int64_t PausedUntil = 0;  // 0 none, -1 without end, else Unix ms
  std::string PausedReason;
  std::string Status;
  int64_t LastInAt = 0, LastOutAt = 0, LastHumanAt = 0;
  int64_t ReminderStage = 0;
  int64_t FollowupOff = 0;
};

Conversation convFromRow(const Row& r);
// The stored chat, or the zero record.
Conversation getConv(const std::string& jid);
// Creates or refreshes the chat row (name only when a non-empty one differs, the saved flag
// always) and returns it as stored.
Conversation upsertConversation(const std::string& jid, const std::string& phone, const std::string& name, bool saved);

// A loose integer from a decoded JSON value: numbers truncated toward zero, texts by their
// leading digits after one optional "#"; anything else (and what does not fit) gives 0.
int64_t anyToInt(const json& v);
// The JSON object spanning the first "{" to the last "}" of a model answer.
std::optional<json> parseJSONObj(std::string_view text);

// What one customer may cost the shop, whatever the customer sends and the model answers.
// A customer's text is stored up to this many characters; a longer one is cut and says so.
inline constexpr size_t kStoredTextMax = 65'536;
// What a model request of a turn may carry besides the fixed system prompt and the tool
// declarations: texts, the model's own answers and tool results, counted in bytes of UTF-8 (so
// never more characters than that). A normal turn needs a few thousand; this holds three texts
// of the stored maximum and bounds a call at some 50,000 tokens, where one 4 MiB text had made a
// million. Pictures and voice notes go inline up to kInlineBlobMax each (model/models.h).
inline constexpr size_t kRequestBudget = 200'000;
// Of it, the turn's own texts: the rest is for the history and the turn's later rounds.
inline constexpr size_t kTurnTextBudget = 100'000;
// Pictures the agent sends in one turn.
inline constexpr int kTurnImageMax = 10;

// A customer's text as it is stored: a text above kStoredTextMax characters is cut and ends with
// a note that says so.
std::string storedCustomerText(const std::string& text);

// One pending incoming item of a turn.
struct TurnItem {
  std::string Kind, Text;
  std::string Buf;  // image or voice bytes; empty when none
  int64_t MsgID = 0;
  bool Lost = false;  // a picture, voice message or document came but cannot be opened
};

// What one reply turn did.
struct TurnResult {
  std::vector<json> Replies = {};    // {"type":"text","text"} or {"type":"image","file","text"}
  std::vector<json> ToolsUsed = {};  // {"name","args","result"}
  kvt::Usage Usage;
  int64_t Ms = 0;
  bool HandedOver = false, ImagesSent = false;
  // The tools that change something and took effect in this turn: each does once per turn.
  std::set<std::string> Done = {};
  int ImageCount = 0;  // pictures sent in this turn
};

// The owner's notices of one customer turn. A customer can make the model repeat an action,
// so a turn sends at most one notice of each kind ("siparis", "devir", "randevu"): they are
// held until the turn ends, and the texts of one kind go out as one message.
class TurnNotices {
 public:
  void add(const std::string& kind, const std::string& text);
  // Sends what was held, one message per kind in the order the kinds came, and forgets it.
  void flush(const std::function<void(const std::string&)>& send);

 private:
  std::mutex mu_;
  std::vector<std::pair<std::string, std::string>> held_;
};

// The per-turn context: where replies, pictures, handovers and orders go.
struct TurnCtx {
  std::string Jid;
  bool Sandbox = false;
  std::string Purpose;  // "" means "cevap"
  std::function<Error(const std::string& text)> Send;
  std::function<Error(const std::string& file, const std::string& caption)> SendImage;
  std::function<Error(const std::string& reason)> Handover;
  std::function<Result<int64_t>(const json& args)> SaveOrder;
  // Where the turn's owner notices wait for its end; none: each is sent at once.
  std::shared_ptr<TurnNotices> Notices;
};

// The live Send hook's answer when the owner took the chat over during the turn.
inline const Sentinel stoppedErr{"konuşma bu arada durduruldu"};

// The new user message of a turn and the handover it asks for.
struct PreparedTurn {
  Msg User;
  std::string HandoverReason;
};

// The "markers" reply style: cuts the [[...]] commands out of a reply and turns them into the
// tool calls they stand for (ids m1, m2, ... in marker order).
struct Markers {
  std::string Text;
  std::vector<ToolCall> Calls;
};
Markers parseMarkers(const std::string& reply);
// WhatsApp-style plain text: bracketed notes dropped, markdown bold and bullets converted,
// white space tidied.
std::string cleanReply(const std::string& text);

// The base tool declarations for the settings' mode.
std::vector<ToolDef> toolDefs(const Settings& s);
// The owner's notice of a new order.
std::string formatOrder(int64_t id, const json& args, const Conversation& c);

class Agent {
 public:
  struct Deps {
    std::shared_ptr<Model> model;
    std::shared_ptr<SecretStore> secrets;
    Messenger* messenger = nullptr;
    Clock* clock = nullptr;  // the real clock when unset
    EmitFn emit;
    std::function<double()> rand;  // uniform in [0, 1)
    std::function<int64_t()> now;  // Unix ms
  };
  explicit Agent(Deps d);
  // Cancels the timers and waits for running reply tasks.
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // The bridge's two doors: a customer's message, and one the owner typed on the phone. Each
  // is committed before it returns; an error means nothing of it was stored (the bridge then
  // withholds the receipt, so WhatsApp delivers it again). A copy already stored is no error.
  Error OnIncoming(const InMsg& m);
  Error OnHuman(const HumanMsg& m);
  // At start: every chat with unanswered customer messages is scheduled as if the last had just
  // come; those already older than the backlog limit are marked answered (shown, not answered).
  void resumePending();
  // The media of a chat's message has been fetched (or given up): its turn may run now.
  void mediaReady(const std::string& jid);
  // Starts the loop that runs the reminder passes every 60 seconds until the agent ends.
  void startReminders();
  // One tick of that loop: the follow-up pass, then the appointment reminder pass.
  void reminderTick(std::stop_token st = {});
  // The follow-up pass at now (Unix ms); the stop token ends its pauses early.
  void followupPass(int64_t now, std::stop_token st = {});

  // Stores one chat row and emits "message"; the new row id, or 0 when nothing was stored
  // (a WhatsApp message already stored, or a failed insert).
  int64_t addMessage(const std::string& jid, const std::string& waId, const std::string& direction,
                     const std::string& author, const std::string& kind, const std::string& text,
                     const std::string& media, bool processed, int64_t ts);
  // A WhatsApp notice to the shop owner; never fails towards the caller.
  void notifyOwner(const std::string& text);

  // (Re)arms the chat's batching timer.
  void schedule(const std::string& jid, Millis delay);
  // One reply turn for the chat.
  Error processConversation(const std::string& jid);

  // The newest settled rows of the chat as alternating user/assistant messages.
  std::vector<Msg> historyFor(const std::string& jid, int limit);
  Result<PreparedTurn> prepareTurn(const std::vector<TurnItem>& items, const std::string& purpose, const Profile& p);
  // What a customer's photo shows, told to the model as a system note; or, when the model cannot
  // look at pictures, the reason for a handover (agent/identify.cpp).
  struct PhotoVerdict {
    std::string Note, HandoverReason;
  };
  Result<PhotoVerdict> identifyImage(const std::string& photo, const std::string& purpose, const Profile& p);
  // Gives the chat to a human: status "devredildi", a note, the owner's notice (held with the
  // turn's notices when given).
  void handover(const std::string& jid, const std::string& reason, TurnNotices* notices = nullptr);
  // One reply turn: model calls (at most four), replies through the context's hooks.
  Result<TurnResult> runTurn(const std::vector<Msg>& history, const Profile& p, const Msg& user, const TurnCtx& ctx,
                             const Settings& s);
  // One model call with the profile's key.
  // Runs one tool call of a turn; every failure becomes an "ok" false result. A change already
  // made in the turn (an order, a booking, a cancel, a move, a handover) is refused, and the
  // turn's pictures stop at kTurnImageMax.
  json execTool(const std::string& callId, const std::string& name, const json& args, TurnResult& res,
                const TurnCtx& ctx);
  // The live chat's order saving: the row, the status, the note, the event and the owner's notice
  // (held with the turn's notices when given).
  Result<int64_t> saveOrderLive(const std::string& jid, const json& args, TurnNotices* notices = nullptr);
  Result<ChatResp> callModel(const SystemText& system, const std::vector<Msg>& msgs, const std::vector<ToolDef>& tools,
                             const Profile& p, const std::string& purpose);

  // Observers for tests and the conversation list.
  bool hasTimer(const std::string& jid);
  bool isRunning(const std::string& jid);

  const Deps& deps() const { return d_; }
  // The model call chain of this agent (rests, backup state, usage).
  const std::shared_ptr<ModelChain>& chain() const { return chain_; }

 private:
  struct Core;
  static void armLocked(const std::shared_ptr<Core>& core, const std::string& jid, Millis delay);
  static void fire(const std::shared_ptr<Core>& core, const std::string& jid, uint64_t gen);
  static void workerLoop(const std::shared_ptr<Core>& core);
  void replyTask(const std::string& jid);
  // execTool without the turn's bounds.
  json runTool(const std::string& callId, const std::string& name, const json& args, TurnResult& res,
               const TurnCtx& ctx);
  void emit(std::string_view name, const json& payload);
  int64_t now() const { return d_.now(); }

  Deps d_;
  std::shared_ptr<ModelChain> chain_;
  std::shared_ptr<Core> core_;
  std::jthread reminders_;
};

}  // namespace kvt
