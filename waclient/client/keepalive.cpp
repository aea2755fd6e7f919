// One keep-alive task per connection: pings on the clock, reports missed answers as events and
// resets a connection that has not answered for too long, so the reconnect builds a new one.
#include "client/keepalive.h"

#include <random>

#include "client/core.h"
#include "types/events.h"

namespace wa::client {

using kvt::Context;
using kvt::Error;
using kvt::Millis;

namespace {

Millis nextGap() {
  thread_local std::mt19937_64 rng{std::random_device{}()};
  std::uniform_int_distribution<int64_t> d(KeepAliveIntervalMin.count(), KeepAliveIntervalMax.count() - 1);
  return Millis(d(rng));
}

}  // namespace

void Client::keepAliveLoop(const std::shared_ptr<Connection>& conn) {
  kvt::Clock& clock = *deps_.clock;
  int64_t lastSuccess = clock.nowMs();
  int failures = 0;
  for (;;) {
    if (!clock.sleep(nextGap(), conn->ctx.token()) || conn->ctx.done()) return;
    auto [answered, keepGoing] = sendKeepAlive(conn);
    if (!keepGoing) return;
    if (answered) {
      if (failures > 0) {
        spawnEvent(events::KeepAliveRestored{});
        failures = 0;
      }
      lastSuccess = clock.nowMs();
      continue;
    }
    ++failures;
    spawnEvent(events::KeepAliveTimeout{failures, TimeFromUnixMilli(lastSuccess)});
    if (opts_.EnableAutoReconnect && clock.nowMs() - lastSuccess > KeepAliveMaxFailTime.count()) {
      log_->debugf("Forcing reconnect due to keepalive failure");
      resetConnection(conn);
    }
  }
}

std::pair<bool, bool> Client::sendKeepAlive(const std::shared_ptr<Connection>& conn) {
  InfoQuery q;
  q.Namespace = "w:p";
  q.Type = "get";
  q.To = JID("", DefaultUserServer);
  // On its own connection only: a newer one has a loop of its own.
  auto sent = sendIQAsyncOn(conn, conn->ctx, q);
  if (conn->ctx.done()) return {false, false};
  if (sent.err) {
    log_->warnf("Failed to send keepalive: %v", sent.err);
    return {false, true};
  }
  auto [limit, cancel] = conn->ctx.withTimeout(*deps_.clock, KeepAliveResponseDeadline);
  NodePtr answer;
  Error err = sent.value.answer->wait(limit, &answer);
  cancel();
  // The connection's end also hands every waiter the stream-end node.
  if (conn->ctx.done()) return {false, false};
  if (err) {
    log_->warnf("Keepalive timed out");
    return {false, true};
  }
  return {true, true};
}

}  // namespace wa::client
