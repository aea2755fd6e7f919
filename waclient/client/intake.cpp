// The frame intake on the io thread (unpack, decode, answer waiters, queue) and the handler
// queue of a connection: one node at a time, in arrival order, on one handler thread, with a
// watchdog that moves on after ten 30-second ticks. A full queue holds later nodes in one
// overflow, moved in by one task, so a flood costs memory for encoded nodes, not threads.
#include <condition_variable>
#include <mutex>
#include <optional>
#include <utility>

#include "binary/codec.h"
#include "client/core.h"

namespace wa::client {

using kvt::Context;
using kvt::Error;

void Client::handleFrame(const std::shared_ptr<Connection>& conn, std::string frame) {
  const bool debug = log_->enabled(kvt::LogLevel::Debug);
  std::string raw = debug ? frame : std::string();
  auto unpacked = binary::Unpack(std::move(frame));
  if (unpacked.err) {
    log_->warnf("Failed to decompress frame: %v", unpacked.err);
    log_->debugf("Errored frame hex: %x", kvt::Bytes{raw});
    return;
  }
  std::string copy = debug ? unpacked.value : std::string();
  auto decoded = binary::Unmarshal(dict_, std::move(unpacked.value));
  if (decoded.err) {
    log_->warnf("Failed to decode node in frame: %v", decoded.err);
    log_->debugf("Errored frame hex: %x", kvt::Bytes{copy});
    return;
  }
  auto node = std::make_shared<const binary::Node>(std::move(decoded.value));
  if (recvLog_->enabled(kvt::LogLevel::Debug)) recvLog_->debugf("%s", node->LogString());
  if (node->Tag == "xmlstreamend") {
    if (!expectedDisconnect_.isSet()) log_->warnf("Received stream end frame");
    return;
  }
  if (receiveResponse(node)) return;
  if (nodeHandlers_.count(node->Tag)) {
    queueNode(conn, std::move(node));
  } else if (node->Tag != "ack") {
    log_->debugf("Didn't handle WhatsApp node %s", node->Tag);
  }
}

void Client::queueNode(const std::shared_ptr<Connection>& conn, NodePtr node) {
  // Counted before it is visible in the queue, so that waitIdle never sees a node that was
  // taken from the queue but not yet started as idle.
  ++conn->pending;
  std::unique_lock lk(conn->overflowMu);
  if (!conn->overflowing) {
    switch (conn->queue.tryPush(node)) {
      case kvt::Channel<NodePtr>::Push::Ok:
        return;
      case kvt::Channel<NodePtr>::Push::Closed:
        lk.unlock();
        nodeDone(conn);
        return;
      case kvt::Channel<NodePtr>::Push::Full:
        break;
    }
    if (conn->ctx.done()) {
      lk.unlock();
      nodeDone(conn);
      return;
    }
  }
  auto encoded = binary::Marshal(dict_, *node);
  if (encoded.err) {
    lk.unlock();
    log_->warnf("Failed to keep node %s while the handler queue is full: %v", node->Tag, encoded.err);
    nodeDone(conn);
    return;
  }
  conn->overflowBytes += encoded.value.size();
  conn->overflow.push_back(std::move(encoded.value));
  // Too far behind: the peer waits in the network instead of in memory. Answers to requests
  // wait with it, but only until the handlers have caught up by half.
  if (!conn->readingPaused && conn->overflowBytes > deps_.overflowPauseBytes && conn->link) {
    conn->readingPaused = true;
    log_->warnf("Handler queue is %d nodes behind, reading paused", conn->overflow.size() + conn->queue.size());
    conn->link->setReading(false);
  }
  if (conn->overflowing) return;
  conn->overflowing = true;
  const bool warn = !std::exchange(conn->overflowWarned, true);
  lk.unlock();
  if (warn) log_->warnf("Handler queue is full, message ordering is no longer guaranteed");
  // One mover for the whole overflow; the io thread never waits for the queue.
  if (!spawn("queue overflow", [this, conn](const Context&) { drainOverflow(conn); })) {
    lk.lock();
    size_t dropped = conn->overflow.size();
    conn->overflow.clear();
    conn->overflowBytes = 0;
    conn->overflowing = false;
    lk.unlock();
    log_->errorf("Dropped %d nodes: no task to queue them", dropped);
    for (size_t i = 0; i < dropped; ++i) nodeDone(conn);
  }
}

void Client::drainOverflow(const std::shared_ptr<Connection>& conn) {
  for (;;) {
    std::string encoded;
    {
      std::lock_guard lk(conn->overflowMu);
      if (conn->overflow.empty()) {
        conn->overflowing = false;
        return;
      }
      encoded = std::move(conn->overflow.front());
      conn->overflow.pop_front();
      conn->overflowBytes -= encoded.size();
      if (conn->readingPaused && conn->overflowBytes <= deps_.overflowPauseBytes / 2) {
        conn->readingPaused = false;
        if (conn->link) conn->link->setReading(true);
      }
    }
    auto unpacked = binary::Unpack(std::move(encoded));
    auto decoded = unpacked.err ? kvt::Result<binary::Node>(unpacked.err) : binary::Unmarshal(dict_, std::move(unpacked.value));
    if (decoded.err) {
      log_->warnf("Failed to decode queued node: %v", decoded.err);
      nodeDone(conn);
      continue;
    }
    auto node = std::make_shared<const binary::Node>(std::move(decoded.value));
    if (conn->queue.push(conn->ctx, std::move(node))) {
      // The connection ended: nothing left here is handled.
      size_t dropped = 1;
      {
        std::lock_guard lk(conn->overflowMu);
        dropped += conn->overflow.size();
        conn->overflow.clear();
        conn->overflowBytes = 0;
        conn->overflowing = false;
      }
      for (size_t i = 0; i < dropped; ++i) nodeDone(conn);
      return;
    }
  }
}

void Client::nodeDone(const std::shared_ptr<Connection>& conn) {
  --conn->pending;
  notifyIdle();
}

void Client::runNode(const Context& ctx, const std::shared_ptr<Connection>& conn, NodePtr node) {
  (void)conn;
  auto it = nodeHandlers_.find(node->Tag);
  if (it == nodeHandlers_.end()) return;
  try {
    it->second(ctx, node);
  } catch (const std::exception& e) {
    log_->errorf("Node handler for %s crashed: %s", node->Tag, e.what());
  } catch (...) {
    log_->errorf("Node handler for %s crashed", node->Tag);
  }
}

namespace {

// The thread that runs a connection's node handlers one after another. The queue loop hands
// it one node at a time; a worker left behind by a handler that takes too long ends after it.
struct HandlerWorker {
  struct Job {
    NodePtr node;
    std::shared_ptr<kvt::SettableEvent> finished;
  };
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Job> job;
  bool quit = false;

  void give(Job j) {
    std::lock_guard lk(mu);
    job = std::move(j);
    cv.notify_one();
  }
  void stop() {
    std::lock_guard lk(mu);
    quit = true;
    cv.notify_one();
  }
  // Runs jobs until stopped; a job given before the stop still runs.
  template <class Run>
  void loop(Run&& run) {
    std::unique_lock lk(mu);
    for (;;) {
      cv.wait(lk, [&] { return job.has_value() || quit; });
      if (!job) return;
      Job j = std::move(*job);
      job.reset();
      lk.unlock();
      run(j.node);
      j.finished->set();
      lk.lock();
    }
  }
};

}  // namespace

void Client::handlerQueueLoop(const Context& ctx, std::shared_ptr<Connection> conn) {
  log_->debugf("Starting handler queue loop");
  kvt::Clock& clock = *deps_.clock;
  std::shared_ptr<HandlerWorker> worker;
  // Runs on the worker, which may outlive this loop: it holds what it uses.
  auto runOne = [this, ctx, conn, shared = deps_.clock](const NodePtr& node) {
    const int64_t start = shared->nowMs();
    runNode(ctx, conn, node);
    int64_t took = shared->nowMs() - start;
    if (took > 5000) log_->warnf("Node handling took %s for %s", durationText(took), node->LogString());
    --conn->running;
    nodeDone(conn);
  };
  for (;;) {
    auto next = conn->queue.pop(conn->ctx);
    if (next.err) {
      log_->debugf("Closing handler queue loop");
      break;
    }
    if (conn->ctx.done()) {
      log_->debugf("Closing handler queue loop before node handling");
      nodeDone(conn);
      break;
    }
    NodePtr node = std::move(next.value);
    const int64_t start = clock.nowMs();
    auto finished = std::make_shared<kvt::SettableEvent>();
    ++conn->running;
    if (!worker) {
      auto w = std::make_shared<HandlerWorker>();
      if (spawn("node handler", [w, runOne](const Context&) { w->loop(runOne); })) worker = w;
    }
    if (!worker) {
      // No thread to be had: the node runs here, without the watchdog.
      runOne(node);
      continue;
    }
    worker->give({node, finished});
    bool stop = false;
    for (int ticks = 0;;) {
      auto [tick, cancel] = conn->ctx.withTimeout(clock, kHandlerTick);
      Error waited = finished->wait(tick);
      cancel();
      if (!waited) break;
      if (conn->ctx.done()) {
        log_->warnf("Closing handler queue loop in the middle of handling %s", node->LogString());
        stop = true;
        break;
      }
      log_->warnf("Node handling is taking long for %s (started %s ago)", node->LogString(),
                  durationText(clock.nowMs() - start));
      if (++ticks == kHandlerMaxTicks) {
        log_->warnf("Continuing handling of %s in background as it's taking too long", node->LogString());
        break;
      }
    }
    if (!finished->isSet()) {
      // The slow handler keeps its thread, which ends after it; the next node gets a new one.
      worker->stop();
      worker.reset();
    }
    notifyIdle();
    if (stop) break;
  }
  if (worker) worker->stop();
  // Nothing more is queued; a stream error already queued is still handled.
  conn->queue.close();
  while (auto left = conn->queue.tryPop()) {
    if ((*left)->Tag != "stream:error") continue;
    log_->debugf("Handling stream:error node in handler queue loop after context cancellation");
    runNode(ctx, conn, *left);
  }
  notifyIdle();
  conn->queueDone.set();
}

}  // namespace wa::client
