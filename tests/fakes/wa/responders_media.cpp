/*
 * A background thread takes media_conn queries from the connection one at a time, waits while
 * answers are held, then sends the current answer. The test steers it through setAnswer, hold and
 * release, which share mu_ with the thread, and follows it through two counters: one rises when a
 * query is taken in, the other when it is answered.
 */
#include "wa/responders_media.h"

#include <chrono>

#include "types/jid.h"

namespace wa::fakes {

using binary::Node;

Node mediaConnNode(const MediaConnAnswer& a) {
  // A raw node replaces all the other fields here, but loop() looks at errorCode first, so an
  // error answer wins over it.
  if (a.raw) return *a.raw;
  binary::Nodes hosts;
  for (const auto& h : a.hosts) hosts.push_back(Node{"host", {{"hostname", h}}, {}});
  return Node{"media_conn",
              {{"auth", a.auth},
               {"ttl", std::to_string(a.ttl)},
               {"auth_ttl", std::to_string(a.authTTL)},
               {"max_buckets", std::to_string(a.maxBuckets)}},
              std::move(hosts)};
}

// The thread starts running during construction. That works because thread_ is declared last,
// after the mutex, the flags and the counters that loop() uses.
MediaConnResponder::MediaConnResponder(std::shared_ptr<ServerConn> server, MediaConnAnswer answer)
    : server_(std::move(server)), answer_(std::move(answer)), thread_([this] { loop(); }) {}

MediaConnResponder::~MediaConnResponder() {
  // The flag is set first, so a thread woken by release() finds it and ends after its current
  // round. A query held at this point is still answered before the join returns.
  stop_ = true;
  release();
  thread_.join();
}

void MediaConnResponder::setAnswer(MediaConnAnswer answer) {
  std::lock_guard lk(mu_);
  answer_ = std::move(answer);
}

void MediaConnResponder::hold() {
  std::lock_guard lk(mu_);
  held_ = true;
}

void MediaConnResponder::release() {
  {
    std::lock_guard lk(mu_);
    held_ = false;
  }
  cv_.notify_all();
}

void MediaConnResponder::loop() {
  auto isQuery = [](const Node& n) {
    if (n.Tag != "iq") return false;
    const auto* ns = n.Attrs.find("xmlns");
    return ns && ns->toString() == "w:m" && !n.GetChildren().empty() &&
           n.GetChildren().front().Tag == "media_conn";
  };
  while (!stop_) {
    // A short real-time slice, so that the destructor is never kept waiting long.
    auto q = server_->expect(isQuery, std::chrono::milliseconds(50));
    if (!q) continue;
    ++seen_;
    MediaConnAnswer a;
    {
      std::unique_lock lk(mu_);
      cv_.wait(lk, [this] { return !held_ || stop_; });
      // Copied after the wait, so an answer set during a hold applies to the query being held.
      a = answer_;
    }
    const auto* id = q->Attrs.find("id");
    Node reply{"iq",
               {{"id", id ? id->toString() : ""},
                {"type", a.errorCode ? "error" : "result"},
                {"from", JID("", DefaultUserServer)}},
               {}};
    if (a.errorCode)
      reply.Content = binary::Nodes{
          Node{"error", {{"code", std::to_string(a.errorCode)}, {"text", "internal-server-error"}}, {}}};
    else
      reply.Content = binary::Nodes{mediaConnNode(a)};
    // Counted before sending, so a test that has received the answer already sees it in queries().
    ++queries_;
    (void)server_->send(reply);
  }
}

}  // namespace wa::fakes
