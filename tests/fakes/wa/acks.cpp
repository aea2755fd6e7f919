/*
 * Answers message stanzas on attached connections by the policy set for their id, or else the
 * default, and queues each one for the test. The policy lookup, the count and the queueing share
 * one lock; the waiting next() is then woken and the ack sent without it.
 */
#include "acks.h"

namespace wa::fakes {

using binary::Node;

void AckServer::attach(ServerConn& conn) {
  // The responder captures this, so the AckServer has to outlive the connection's use of it.
  conn.addResponder([this](ServerConn& c, const Node& n) { return respond(c, n); });
}

void AckServer::set(const std::string& id, Policy p) {
  std::lock_guard lk(mu_);
  byID_[id] = std::move(p);
}

void AckServer::setDefault(Policy p) {
  std::lock_guard lk(mu_);
  default_ = std::move(p);
}

int AckServer::arrivals(const std::string& id) {
  std::lock_guard lk(mu_);
  return arrivals_[id];
}

std::optional<Node> AckServer::next(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return !queue_.empty(); })) return std::nullopt;
  Node n = std::move(queue_.front());
  queue_.erase(queue_.begin());
  return n;
}

bool AckServer::respond(ServerConn& conn, const Node& stanza) {
  if (stanza.Tag != "message") return false;
  const auto* idv = stanza.Attrs.find("id");
  std::string id = idv ? idv->toString() : "";
  Policy p;
  {
    std::lock_guard lk(mu_);
    auto it = byID_.find(id);
    // Copied, so a later set() does not change an answer under way.
    p = it == byID_.end() ? default_ : it->second;
    arrivals_[id]++;
    queue_.push_back(stanza);
  }
  cv_.notify_all();
  Node ack{"ack", {{"class", "message"}, {"id", id}}, {}};
  if (const auto* to = stanza.Attrs.find("to")) ack.Attrs.set("from", *to);
  switch (p.kind) {
    case Kind::Silence:
      return true;
    case Kind::Drop:
      conn.close();
      return true;
    case Kind::Error:
      ack.Attrs.set("error", std::to_string(p.code));
      // An error ack also carries the time and any server id or hash.
      [[fallthrough]];
    case Kind::Ok:
      ack.Attrs.set("t", std::to_string(p.t));
      if (p.serverID) ack.Attrs.set("server_id", std::to_string(p.serverID));
      if (!p.phash.empty()) ack.Attrs.set("phash", p.phash);
      break;
  }
  conn.send(ack);
  return true;
}

}  // namespace wa::fakes
