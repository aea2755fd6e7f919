/*
 * Buffers event texts between the threads that push them and the one delivery that carries them to
 * the page, under mu_. A push that returns true starts a delivery, which then alternates
 * take_batch and batch_done until one of them finds nothing waiting and clears delivering_.
 * bytes_, hashes_ and state_names_ describe what is in waiting_, so whatever enters or leaves it
 * must update them too.
 */
#include "page_events.h"

#include <algorithm>
#include <utility>

namespace shell {

namespace {

// Each of these says the whole current state: only the newest one matters.
bool is_state_event(const std::string& name) {
  return name == "wa" || name == "qr" || name == "system" || name == "settings";
}

// Rare and needed by the page whatever came after them.
bool is_kept_event(const std::string& name) { return name == "ready" || name == "fatal"; }

}  // namespace

// Call it with mu_ held and before the entry is moved from or erased: size and hash are computed
// from its text.
void PageEventQueue::forget(const Waiting& w) {
  bytes_ -= w.text.size();
  if (auto h = hashes_.find(std::hash<std::string>{}(w.text)); h != hashes_.end() && --h->second == 0) {
    hashes_.erase(h);
  }
  if (auto n = state_names_.find(w.name); n != state_names_.end() && --n->second == 0) state_names_.erase(n);
}

bool PageEventQueue::push(const std::string& name, std::string text) {
  std::lock_guard lock(mu_);
  const size_t hash = std::hash<std::string>{}(text);
  const bool state = is_state_event(name);
  const bool maybe_same = hashes_.count(hash) > 0;
  const bool older_state = state && state_names_.count(name) > 0;
  if (maybe_same || older_state) {
    for (auto it = waiting_.begin(); it != waiting_.end(); ++it) {
      // A matching hash is no proof, so the texts decide. False is right here: a waiting event
      // means a delivery is under way.
      if (maybe_same && it->text == text) return false;  // the page gets the same event once
      if (older_state && it->name == name) {
        forget(*it);
        waiting_.erase(it);
        break;
      }
    }
  }
  bytes_ += text.size();
  ++hashes_[hash];
  if (state) ++state_names_[name];
  waiting_.push_back({name, std::move(text)});
  drop_front_over_limits();
  if (delivering_) return false;
  delivering_ = true;
  return true;
}

void PageEventQueue::drop_front_over_limits() {
  auto over = [&] { return waiting_.size() > limits_.max_events || bytes_ > limits_.max_bytes; };
  auto it = waiting_.begin();
  while (over() && it != waiting_.end()) {
    // With max_events 2 and ready, a, b waiting, ready is passed over and a is dropped.
    if (is_kept_event(it->name) && std::next(it) != waiting_.end()) {
      ++it;
      continue;
    }
    forget(*it);
    it = waiting_.erase(it);
    ++dropped_;
  }
}

std::vector<std::string> PageEventQueue::take_batch() {
  std::lock_guard lock(mu_);
  std::vector<std::string> batch;
  size_t bytes = 0;
  while (!waiting_.empty() && batch.size() < limits_.batch_events) {
    const size_t size = waiting_.front().text.size();
    // A batch holds at least one event, however large.
    if (!batch.empty() && bytes + size > limits_.batch_bytes) break;
    bytes += size;
    forget(waiting_.front());
    batch.push_back(std::move(waiting_.front().text));
    waiting_.pop_front();
  }
  if (batch.empty()) delivering_ = false;
  return batch;
}

// The check and the clearing share one lock, so an event pushed meanwhile is either seen here or
// starts a delivery of its own.
bool PageEventQueue::batch_done() {
  std::lock_guard lock(mu_);
  if (!waiting_.empty()) return true;
  delivering_ = false;
  return false;
}

size_t PageEventQueue::take_dropped() {
  std::lock_guard lock(mu_);
  return std::exchange(dropped_, 0);
}

size_t PageEventQueue::waiting_events() {
  std::lock_guard lock(mu_);
  return waiting_.size();
}

size_t PageEventQueue::waiting_bytes() {
  std::lock_guard lock(mu_);
  return bytes_;
}

}  // namespace shell
