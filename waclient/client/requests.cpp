// Info queries and their answers: ids, waiters registered before sending, the time limit on
// the clock, one resend after a reconnect, and the protocol errors of answers.
#include "binary/attrs.h"
#include "binary/codec.h"
#include "client/core.h"

namespace wa::client {

using kvt::Context;
using kvt::Error;
using kvt::Millis;

namespace {

// Tells a real answer from the node that clearResponseWaiters hands to pending waiters. The
// end-of-stream node is recognized by pointer identity, a stream error by its tag.
bool isDisconnectNode(const NodePtr& node) {
  return node == streamEndNode() || node->Tag == "stream:error";
}

// Gives an empty string both for a missing attribute and for one that is not held as text.
std::string attrText(const binary::Node& node, std::string_view key) {
  const binary::Value* v = node.Attrs.find(key);
  const std::string* s = v ? v->text() : nullptr;
  return s ? *s : std::string();
}

}  // namespace

// Decides whether retryFrame gives up at once. The type is taken from the conflict child if there
// is one, otherwise from the node itself; a conflict of type replaced counts even without a code.
bool isAuthErrorDisconnect(const NodePtr& node) {
  if (!node || node->Tag != "stream:error") return false;
  std::string code = attrText(*node, "code");
  auto [conflict, found] = node->GetOptionalChildByTag("conflict");
  std::string type = attrText(found ? conflict : *node, "type");
  return code == "401" || type == "replaced" || type == "device_removed";
}

// Keeps the full answer in the error. Without an error child, the code and text stay at their
// defaults.
Error parseIQError(const NodePtr& node) {
  IQError e;
  e.RawNode = node;
  auto [child, found] = node->GetOptionalChildByTag("error");
  if (found) {
    e.ErrorNode = std::make_shared<const binary::Node>(child);
    auto ag = child.AttrGetter();
    e.Code = int(ag.OptionalInt("code"));
    e.Text = ag.OptionalString("text");
  }
  return e.err();
}

std::string Client::generateRequestID() { return uniqueID_ + std::to_string(++idCounter_); }

// Must run before the frame is sent, or a quick answer would find no waiter and be turned away by
// receiveResponse. Registering an id again replaces the earlier waiter.
std::shared_ptr<kvt::OneShot<NodePtr>> Client::waitResponse(const std::string& id) {
  auto ch = std::make_shared<kvt::OneShot<NodePtr>>();
  std::lock_guard lk(waitersMu_);
  responseWaiters_[id] = ch;
  return ch;
}

void Client::cancelResponse(const std::string& id, const std::shared_ptr<kvt::OneShot<NodePtr>>& ch) {
  std::lock_guard lk(waitersMu_);
  auto it = responseWaiters_.find(id);
  // The channel is compared as well as the id, because a retry registers a new waiter under the
  // same id and a late cancel must not remove it.
  if (it != responseWaiters_.end() && it->second == ch) responseWaiters_.erase(it);
}

// Returns true when the node was consumed by a waiter. Taking the entry out under the lock means
// one answer reaches one waiter, and a second node with that id returns false.
bool Client::receiveResponse(const NodePtr& node) {
  const binary::Value* idv = node->Attrs.find("id");
  const std::string* id = idv ? idv->text() : nullptr;
  if (!id || (node->Tag != "iq" && node->Tag != "ack")) return false;
  std::shared_ptr<kvt::OneShot<NodePtr>> ch;
  {
    std::lock_guard lk(waitersMu_);
    auto it = responseWaiters_.find(*id);
    if (it == responseWaiters_.end()) return false;
    ch = std::move(it->second);
    responseWaiters_.erase(it);
  }
  // A one-slot value that never blocks: a waiter that gave up simply never reads it.
  ch->set(node);
  return true;
}

// Wakes the pending waiters with the given node. The map is emptied under the lock but the values
// are set outside it, so waiters registered meanwhile land in the fresh map and are not touched.
void Client::clearResponseWaiters(const NodePtr& node) {
  std::unordered_map<std::string, std::shared_ptr<kvt::OneShot<NodePtr>>> old;
  {
    std::lock_guard lk(waitersMu_);
    old.swap(responseWaiters_);
  }
  for (auto& [id, ch] : old) ch->set(node);
}

size_t Client::responseWaiterCount() const {
  std::lock_guard lk(waitersMu_);
  return responseWaiters_.size();
}

kvt::Result<Client::AsyncIQ> Client::sendIQAsyncAndGetData(const Context& ctx, InfoQuery& query) {
  return sendIQAsyncOn(nullptr, ctx, query);
}

// Sends on the given connection, or on the current one if null. The id is written back into the
// query so that the caller can reuse it, and the encoded bytes are returned for a possible resend.
kvt::Result<Client::AsyncIQ> Client::sendIQAsyncOn(const std::shared_ptr<Connection>& conn, const Context& ctx,
                                                   InfoQuery& query) {
  if (query.ID.empty()) query.ID = generateRequestID();
  binary::Attrs attrs{{"id", query.ID}, {"xmlns", query.Namespace}, {"type", query.Type}};
  if (!query.SMaxID.empty()) attrs.set("smax_id", query.SMaxID);
  if (!query.To.IsEmpty()) attrs.set("to", query.To);
  if (!query.Target.IsEmpty()) attrs.set("target", query.Target);
  AsyncIQ out;
  out.answer = waitResponse(query.ID);
  auto sent = sendNodeOn(conn ? conn : currentConnection(), ctx, binary::Node{"iq", std::move(attrs), query.Content});
  out.data = std::move(sent.value);
  if (sent.err) {
    // Nothing will answer a frame that failed to go out, so the waiter is withdrawn.
    cancelResponse(query.ID, out.answer);
    return {std::move(out), sent.err};
  }
  return out;
}

namespace {

// The answer, or the context's error, or the time-limit error when the limit passed first.
Error awaitAnswer(kvt::Clock& clock, const Context& ctx, const std::shared_ptr<kvt::OneShot<NodePtr>>& ch,
                  Millis timeout, NodePtr* out) {
  // A zero or negative limit leaves the caller's context as the one thing that can end the wait.
  // sendIQ replaces zero with its default, so there a negative value is needed for this.
  if (timeout.count() <= 0) return ch->wait(ctx, out);
  auto [limited, cancel] = ctx.withTimeout(clock, timeout);
  Error err = ch->wait(limited, out);
  cancel();
  if (!err) return {};
  // The caller's context is checked first, so its own cancellation is not reported as a timeout.
  if (ctx.done()) return ctx.err();
  return ErrInfoQueryTimedOut;
}

}  // namespace

// Sends the query, waits, and sorts the outcome. An error answer comes back as both the node and
// the parsed error.
kvt::Result<NodePtr> Client::sendIQ(const Context& ctx, InfoQuery query) {
  if (query.Timeout.count() == 0) query.Timeout = kDefaultIQTimeout;
  auto sent = sendIQAsyncAndGetData(ctx, query);
  if (sent.err) return sent.err;
  NodePtr res;
  if (auto err = awaitAnswer(*deps_.clock, ctx, sent.value.answer, query.Timeout, &res)) return err;
  if (isDisconnectNode(res)) {
    if (query.NoRetry) return DisconnectedError{"info query", res}.err();
    // The resend gets the full limit again: with a limit of 10 s the call can last 10 s, plus the
    // wait for a reconnect, plus another 10 s.
    auto retried = retryFrame(ctx, "info query", query.ID, res, query.Timeout, sent.value.data);
    if (retried.err) return retried.err;
    res = retried.value;
  }
  if (res->Tag == "iq") {
    std::string type = attrText(*res, "type");
    if (type == "result") return res;
    if (type == "error") return {res, parseIQError(res)};
  }
  // Reached for an ack, which receiveResponse also accepts, or for an iq of another type; the
  // error then carries just the node.
  IQError unexpected;
  unexpected.RawNode = res;
  return {res, unexpected.err()};
}

// Sends the same encoded bytes with the same id once more after a reconnect. The caller's node is
// the disconnect that ended the first wait; a second disconnect ends the attempt for good.
kvt::Result<NodePtr> Client::retryFrame(const Context& ctx, const std::string& kind,
                                        const std::string& id, const NodePtr& node, Millis timeout,
                                        const std::string& data) {
  if (isAuthErrorDisconnect(node)) {
    log_->debugf("%s (%s) was interrupted by websocket disconnection (%s), not retrying as it looks like an auth error",
                 id, kind, node->LogString());
    return DisconnectedError{kind, node}.err();
  }
  log_->debugf("%s (%s) was interrupted by websocket disconnection (%s), waiting for reconnect to retry...",
               id, kind, node->LogString());
  {
    auto [limited, cancel] = ctx.withTimeout(*deps_.clock, kRetryReconnectWait);
    bool up = waitForConnection(limited);
    cancel();
    if (!up) {
      log_->debugf("Websocket didn't reconnect within 5 seconds of failed %s (%s)", kind, id);
      return DisconnectedError{kind, node}.err();
    }
  }
  // Fetched after the wait, so the frame goes to the new connection; it may have dropped again by
  // now, hence the check.
  auto conn = currentConnection();
  if (!conn || !conn->link) return ErrWebsocketNotConnected;
  // The first waiter was removed when the disconnect was delivered, so the id needs a new one
  // before the resend.
  auto ch = waitResponse(id);
  if (auto err = conn->link->sendFrame(ctx, data)) {
    cancelResponse(id, ch);
    return err;
  }
  NodePtr res;
  if (auto err = awaitAnswer(*deps_.clock, ctx, ch, timeout, &res)) return err;
  if (!isDisconnectNode(res)) return res;
  log_->debugf("Retrying %s %s was interrupted by websocket disconnection (%s), not retrying anymore",
               kind, id, res->LogString());
  return DisconnectedError{kind + " (retry)", res}.err();
}

kvt::Result<std::string> Client::sendNodeAndGetData(const Context& ctx, const binary::Node& node) {
  return sendNodeOn(currentConnection(), ctx, node);
}

// Encodes before sending, so an encoding failure puts nothing on the link. If sending fails, the
// bytes are returned beside the error.
kvt::Result<std::string> Client::sendNodeOn(const std::shared_ptr<Connection>& conn, const Context& ctx,
                                            const binary::Node& node) {
  if (!conn || !conn->link) return kvt::Error(ErrWebsocketNotConnected);
  auto bytes = binary::Marshal(dict_, node);
  if (bytes.err) return bytes.err;
  if (sendLog_->enabled(kvt::LogLevel::Debug)) sendLog_->debugf("%s", node.LogString());
  Error err = conn->link->sendFrame(ctx, bytes.value);
  return {std::move(bytes.value), err};
}

Error Client::sendNode(const Context& ctx, const binary::Node& node) {
  return sendNodeAndGetData(ctx, node).err;
}

}  // namespace wa::client
