/*
 * Drives a client from the server's end of a connection and checks what becomes of incoming
 * frames: they are decompressed and decoded, then matched to a waiting request or queued for the
 * handler of their tag. Handlers run one after another, so most tests block one on an event and
 * watch the queue, the overflow, the watchdog or a disconnect around it. The handlers record into
 * a locked list that the test thread waits on and then compares. The last tests cover
 * acknowledgements, overlapping connects and the order in which event handlers are called.
 */
#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "client_fixture.h"
#include "types/events.h"
#include "util/sync.h"

namespace wa::client::test {
namespace {

// Records the "id" of every node a handler sees, optionally blocking on a gate first.
struct Seen {
  // Guards ids, which handlers append to on the client's threads while the test thread reads.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> ids;
  void add(const Node& n) {
    std::lock_guard lk(mu);
    ids.push_back(idOf(n));
    cv.notify_all();
  }
  // Up to the real-time cap.
  bool waitFor(size_t n, std::chrono::seconds cap = kCap) {
    // The test is for at least n entries, so a late check still passes. False means the cap ran
    // out first.
    std::unique_lock lk(mu);
    return cv.wait_for(lk, cap, [&] { return ids.size() >= n; });
  }
  // Returns a copy made under the lock, so the caller can compare it while handlers go on
  // appending.
  std::vector<std::string> get() {
    std::lock_guard lk(mu);
    return ids;
  }
};

Node msg(int i) { return Node{"message", {{"id", std::to_string(i)}}, {}}; }

TEST_F(ClientTest, IntakeRoutesAndDropsFrames) {
  Seen iq, message;
  cli->setNodeHandler("iq", [&](const kvt::Context&, NodePtr n) { iq.add(*n); });
  cli->setNodeHandler("message", [&](const kvt::Context&, NodePtr n) { message.add(*n); });
  auto server = up();
  EXPECT_EQ(cli->nodeHandlerCount(), 13u);

  // The flag byte is a separate literal because a hex escape takes in all hex digits after it, and
  // "abc" would become part of the number. The explicit lengths keep the zero byte in the third
  // frame from ending the string.
  server->sendRaw(std::string("\x07", 1) + "abc");  // unknown flag bits: bad zlib
  server->sendRaw(std::string("\x02", 1) + "not zlib");
  server->sendRaw(std::string("\x00\xff\xff", 3));  // not a node
  // No request waits for this id, so the node falls through to the "iq" handler. The unmatched ack
  // below is dropped without the "Didn't handle" line that "strange" gets.
  server->send(Node{"iq", {{"id", "nobody-waits"}, {"type", "set"}}, {}});
  server->send(Node{"ack", {{"id", "nobody-waits-either"}}, {}});
  server->send(Node{"strange", {}, {}});
  server->send(Node{"xmlstreamend", {}, {}});
  server->send(msg(1));
  idle();

  EXPECT_EQ(iq.get(), std::vector<std::string>{"nobody-waits"});
  EXPECT_EQ(message.get(), std::vector<std::string>{"1"}) << "the frame after bad ones is handled";
  // Two, because the 0x07 frame is sent to decompression just as the 0x02 frame is; the frame
  // starting with zero goes straight to the decoder.
  EXPECT_EQ(warnings("Failed to decompress frame: "), 2u);
  EXPECT_EQ(warnings("Failed to decode node in frame: "), 1u);
  // The dump includes the flag byte: 02, then 6e6f74 for "not", 20 for the space and 7a6c6962 for
  // "zlib".
  EXPECT_TRUE(log->contains("Errored frame hex: 026e6f74207a6c6962"));  // "\x02" "a"... as hex
  EXPECT_TRUE(log->contains("Didn't handle WhatsApp node strange"));
  EXPECT_FALSE(log->contains("Didn't handle WhatsApp node ack"));
  EXPECT_EQ(warnings("Received stream end frame"), 1u);
}

TEST_F(ClientTest, HandlerQueueKeepsOrderAndSurvivesOverflow) {
  Seen seen;
  kvt::SettableEvent gate;
  cli->setNodeHandler("message", [&](const kvt::Context& ctx, NodePtr n) {
    // Node "0" alone waits on the gate; the others are held up behind it because handlers run in
    // turn. The wait also ends with the context, and the node is recorded either way.
    if (idOf(*n) == "0") (void)gate.wait(ctx);
    seen.add(*n);
  });
  auto server = up();
  // Taken after up(), so the tasks of the live connection are already in the baseline.
  const size_t tasksBefore = cli->tasks().running();
  // The first node blocks its handler; 2048 more fill the queue, the rest overflow.
  const int total = 1 + int(kHandlerQueueSize) + 500;
  // The total is 1 + 2048 + 500 = 2549: "0" is running, "1" to "2048" sit in the queue, and "2049"
  // to "2548" overflow. Those 500 nodes must give one warning between them.
  for (int i = 0; i < total; ++i) server->send(msg(i));
  flushIo();
  EXPECT_EQ(warnings("Handler queue is full, message ordering is no longer guaranteed"), 1u);
  // The overflow waits in one task, not in one per node, and the handlers run on one thread.
  EXPECT_LE(cli->tasks().running(), tasksBefore + 2);
  // Behind the full queue the client's own requests are still answered.
  auto pinged = async([&] { return cli->sendIQ({}, ping()); });
  auto q = server->expect(fakes::stanza("iq", "w:p"));
  ASSERT_TRUE(q);
  server->send(iqAnswer(idOf(*q), "result"));
  // The gate is still closed, so an answer that had to pass through the handler queue would never
  // reach the waiting request.
  ASSERT_TRUE(ready(pinged));
  EXPECT_TRUE(pinged.get().ok());
  gate.set();
  ASSERT_TRUE(seen.waitFor(total, 60s)) << seen.get().size();
  idle();
  auto ids = seen.get();
  // The size is checked before the loop so that indexing stays in range, and after idle() so that
  // a node handled twice would show as an extra entry.
  ASSERT_EQ(ids.size(), size_t(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(ids[i], std::to_string(i)) << "in arrival order";
}

// Far behind, the connection stops reading (the server's sends wait in the network) and reads
// on once the handlers have caught up by half; nothing is lost or reordered on the way.
TEST_F(ClientTest, FarBehindTheConnectionPausesReadingUntilHalfIsHandled) {
  auto deps = fakes::scriptedDeps(connector, facts, clock, log, nullptr);
  // The queue takes 2048 nodes behind the running one, leaving 1000 to overflow. An average of
  // just over two bytes per node is enough to pass this limit.
  deps.overflowPauseBytes = 2000;
  cli = Client::create(std::move(deps));
  Seen seen;
  kvt::SettableEvent gate;
  cli->setNodeHandler("message", [&](const kvt::Context& ctx, NodePtr n) {
    if (idOf(*n) == "0") (void)gate.wait(ctx);
    seen.add(*n);
  });
  auto server = up();
  const int total = 1 + int(kHandlerQueueSize) + 1000;
  for (int i = 0; i < total; ++i) server->send(msg(i));
  flushIo();
  // One pause for the whole backlog, not one per frame, and it lasts as long as the gate is
  // closed.
  EXPECT_EQ(server->pauses(), 1);
  EXPECT_FALSE(server->clientReading());
  gate.set();
  ASSERT_TRUE(seen.waitFor(total, 60s)) << seen.get().size();
  idle();
  EXPECT_TRUE(server->clientReading());
  auto ids = seen.get();
  ASSERT_EQ(ids.size(), size_t(total));
  for (int i = 0; i < total; ++i) ASSERT_EQ(ids[i], std::to_string(i)) << "in arrival order";
}

TEST_F(ClientTest, WatchdogWarnsEvery30SecondsAndMovesOnAfterTen) {
  Seen seen;
  kvt::SettableEvent release;
  cli->setNodeHandler("message", [&](const kvt::Context& ctx, NodePtr n) {
    // "slow" sleeps on the fake clock and ends when the test advances it; "stuck" waits on an
    // event, so no amount of clock time ends it.
    if (idOf(*n) == "slow") clock->sleep(45s, ctx.token());
    if (idOf(*n) == "stuck") (void)release.wait(ctx);
    seen.add(*n);
  });
  auto server = up();

  server->send(Node{"message", {{"id", "slow"}}, {}});
  // Both the handler's sleep and the watchdog's timer must be registered before the clock moves,
  // or they would count from a later start. The steps of 30 s and 15 s then end the 45 s sleep
  // after the first tick and before a second one at 60 s.
  ASSERT_TRUE(clock->waitForSleepers(1));
  ASSERT_TRUE(clock->waitForTimerIn(30s));
  clock->advance(30s);
  ASSERT_TRUE(clock->waitForTimerIn(30s)) << "the ticker restarts after its warning";
  clock->advance(15s);
  idle();
  EXPECT_EQ(warnings("Node handling is taking long for <message id=\"slow\"/> (started 30s ago)"), 1u);
  EXPECT_EQ(warnings("Node handling took 45s for <message id=\"slow\"/>"), 1u);

  server->send(Node{"message", {{"id", "stuck"}}, {}});
  server->send(Node{"message", {{"id", "after"}}, {}});
  for (int tick = 0; tick < kHandlerMaxTicks; ++tick) {
    // The timer must be armed again before each advance, otherwise a step would pass with no tick
    // to count. Ten ticks of 30 s make 300 s before the queue moves on.
    ASSERT_TRUE(clock->waitForTimerIn(30s)) << tick;
    EXPECT_TRUE(seen.get().size() == 1) << "the next node waits while the watchdog ticks";
    clock->advance(30s);
  }
  // "after" runs while "stuck" is still running.
  ASSERT_TRUE(seen.waitFor(2));
  // "stuck" was sent before "after" but is missing here, because it has not finished and records
  // itself last.
  EXPECT_EQ(seen.get(), (std::vector<std::string>{"slow", "after"}));
  EXPECT_EQ(warnings("Node handling is taking long for <message id=\"stuck\"/>"), 10u);
  EXPECT_EQ(warnings("Continuing handling of <message id=\"stuck\"/> in background as it's taking too long"), 1u);
  // The handler in the background holds references to this test's locals, so it must be let go
  // before they are destroyed.
  release.set();
  idle();
}

TEST_F(ClientTest, ClosedConnectionStillHandlesQueuedStreamError) {
  Seen seen;
  kvt::SettableEvent gate, entered;
  cli->setNodeHandler("message", [&](const kvt::Context& ctx, NodePtr n) {
    if (idOf(*n) == "0") {
      entered.set();
      (void)gate.wait(ctx);
    }
    seen.add(*n);
  });
  // Recorded under a fixed id, since the stanza itself carries a code and no id.
  cli->setNodeHandler("stream:error", [&](const kvt::Context&, NodePtr) { seen.add(Node{"x", {{"id", "stream:error"}}, {}}); });
  auto server = up();
  server->send(msg(0));
  server->send(msg(1));
  server->send(Node{"stream:error", {{"code", "503"}}, {}});
  // A false result means the event was set. Without this wait the close could come before "0" had
  // started, and there would be no handler to interrupt.
  ASSERT_FALSE(entered.wait(kvt::Context()));
  flushIo();  // all queued; "0" is running
  server->close();
  cli->disconnect();
  ASSERT_TRUE(seen.waitFor(1)) << "the queued stream error is handled";
  EXPECT_EQ(warnings("Closing handler queue loop in the middle of handling <message id=\"0\"/>"), 1u);
  gate.set();
  ASSERT_TRUE(seen.waitFor(2));
  auto ids = seen.get();
  // Counts are compared, not positions, so "0" and "stream:error" may finish in either order.
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "stream:error"), 1);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "1"), 0) << "other queued nodes are dropped";
}

TEST_F(ClientTest, NotificationStubAcknowledges) {
  auto server = up();
  server->send(Node{"notification", {{"id", "n1"}, {"type", "devices"}, {"from", JID("", DefaultUserServer)}}, {}});
  auto ack = server->expect(fakes::stanza("ack"));
  ASSERT_TRUE(ack);
  EXPECT_EQ(idOf(*ack), "n1");
  // The ack's class is the tag of the stanza it answers, while id and type are copied from that
  // stanza.
  EXPECT_EQ(ack->Attrs.find("class")->toString(), "notification");
  EXPECT_EQ(ack->Attrs.find("type")->toString(), "devices");
}

TEST_F(ClientTest, ConnectGateHoldsNoLockAcrossTheNetwork) {
  // A connector that blocks until released, standing in for a slow dial.
  struct SlowConnector : Connector {
    std::shared_ptr<fakes::MemConnector> inner;
    kvt::SettableEvent entered, release;
    kvt::Result<std::shared_ptr<FrameLink>> connect(const kvt::Context& ctx, std::shared_ptr<socket::IoThread> io,
                                                    LinkEvents ev) override {
      // Set before blocking, so the test knows the dial is under way. If the context ends first,
      // the wait's error becomes the result of the connect.
      entered.set();
      if (auto err = release.wait(ctx)) return err;
      return inner->connect(ctx, std::move(io), std::move(ev));
    }
  };
  auto slow = std::make_shared<SlowConnector>();
  slow->inner = connector;
  ClientDeps deps;
  deps.log = log;
  deps.clock = clock;
  deps.connector = slow;
  deps.facts = facts;
  cli = Client::create(std::move(deps));

  auto first = async([&] { return cli->connect({}); });
  ASSERT_FALSE(slow->entered.wait(kvt::Context()));
  // While the dial runs, readers and senders answer at once.
  EXPECT_FALSE(cli->isConnected());
  // Runs on the thread that later releases the dial, so a lock held across the dial would hang the
  // test here.
  EXPECT_TRUE(is(cli->sendNode({}, Node{"presence", {}, {}}), ErrWebsocketNotConnected));
  auto second = async([&] { return cli->connect({}); });
  EXPECT_FALSE(ready(second, 20ms)) << "a second connect waits for the running attempt";
  slow->release.set();
  ASSERT_TRUE(ready(first));
  EXPECT_FALSE(first.get());
  ASSERT_TRUE(ready(second));
  // The second attempt looks at the state after the first has finished, so it finds a live
  // connection and does not dial again.
  EXPECT_TRUE(is(second.get(), ErrAlreadyConnected));
  EXPECT_TRUE(cli->isConnected());
}

TEST_F(ClientTest, EventDispatch) {
  std::vector<std::string> calls;
  auto a = cli->AddEventHandler([&](const Event&) { calls.push_back("a"); });
  // The returned status decides whether dispatch goes on: false for Disconnected stops it before
  // "c" and "d".
  auto b = cli->AddEventHandlerWithSuccessStatus([&](const Event& e) {
    calls.push_back("b");
    return !e.is<events::Disconnected>();
  });
  auto c = cli->AddEventHandler([&](const Event& e) {
    calls.push_back("c");
    // Throws after recording itself, so "c" appears in the expected calls and "d" does not.
    if (e.is<events::KeepAliveRestored>()) throw std::runtime_error("boom");
  });
  auto d = cli->AddEventHandler([&](const Event&) { calls.push_back("d"); });
  EXPECT_LT(a, b);
  EXPECT_LT(b, c);

  struct Case {
    const char* name;
    Event evt;
    bool failed;
    std::vector<std::string> calls;
  };
  const Case cases[] = {
      {"all succeed", events::Connected{}, false, {"a", "b", "c", "d"}},
      {"a failure stops the rest", events::Disconnected{}, true, {"a", "b"}},
      {"a crash stops the rest and counts as success", events::KeepAliveRestored{}, false, {"a", "b", "c"}},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.name);
    calls.clear();
    // dispatchEvent returns true when a handler reported failure. A thrown exception also ends the
    // round but yields false, and leaves the error line counted below.
    EXPECT_EQ(cli->dispatchEvent(cs.evt), cs.failed);
    EXPECT_EQ(calls, cs.calls);
  }
  kvt::LogLevel e = kvt::LogLevel::Error;
  EXPECT_EQ(log->count("Event handler panicked while handling a *wa::events::KeepAliveRestored: boom", &e), 1u);

  // An id that was never given out and one already removed both return false and leave the other
  // handlers in place.
  EXPECT_FALSE(cli->RemoveEventHandler(d + 1000));
  EXPECT_TRUE(cli->RemoveEventHandler(a));
  EXPECT_FALSE(cli->RemoveEventHandler(a));
  calls.clear();
  cli->dispatchEvent(events::Connected{});
  // Removing the first handler keeps the rest in the order they were added.
  EXPECT_EQ(calls, (std::vector<std::string>{"b", "c", "d"}));

  // Ids come from one counter shared by every client.
  auto other = makeClient();
  uint32_t next = other->AddEventHandler([](const Event&) {});
  EXPECT_GT(next, d);
  cli->RemoveEventHandlers();
  calls.clear();
  // With no handlers left nothing can fail, so the result is false.
  EXPECT_FALSE(cli->dispatchEvent(events::Connected{}));
  EXPECT_TRUE(calls.empty());
}

}  // namespace
}  // namespace wa::client::test
