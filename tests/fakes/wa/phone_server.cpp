/*
 * One thread accepts client connections and gives each its own worker thread, which completes the
 * handshake, decodes the client payload and then either offers QR references to a registering
 * companion or confirms a login, before it answers queries in a loop. A scan runs on the caller's
 * thread and reaches the registering connection through a shared pointer that the worker publishes
 * before it sends the offer. The identity key stored by the scan is what the companion's signed
 * answer is checked against later. Progress is appended to a record under one mutex, which tests
 * read or wait on.
 */
#include "wa/phone_server.h"

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "binary/node.h"
#include "proto/codec.h"
#include "util/base64.h"
#include "util/context.h"
#include "util/format.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"
#include "wa/facts.h"
#include "wa/server_login.h"
#include "wa/trust.h"
#include "wa/ws_server.h"

namespace wa::fakes {

using binary::Node;
using binary::Nodes;
using namespace std::chrono_literals;

namespace {

// A missing attribute reads as an empty string, so callers can compare at once but cannot tell
// absent from empty.
std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : std::string();
}

Node result(const Node& iq, binary::Value content = {}) {
  return Node{"iq", {{"id", attr(iq, "id")}, {"type", "result"}, {"from", JID("", DefaultUserServer)}},
              std::move(content)};
}

Node notImplemented(const Node& iq) {
  return Node{"iq", {{"id", attr(iq, "id")}, {"type", "error"}, {"from", JID("", DefaultUserServer)}},
              Nodes{Node{"error", {{"code", "501"}, {"text", "feature-not-implemented"}}, {}}}};
}

}  // namespace

struct PhoneServer::Impl {
  // One client connection: its login (sends serialised, since a scan sends from another thread).
  struct Conn {
    std::shared_ptr<FakeWsServer::Conn> ws;
    // Set by serve before the connection is published in linking, so a scan from another thread
    // can send without a null check.
    std::unique_ptr<ServerLogin> login;
    std::mutex sendMu;
    bool registering = false;
    kvt::Error send(const Node& n) {
      std::lock_guard lk(sendMu);
      return login->send(n);
    }
  };

  Options opts;
  TrustChain trust{fake::kTestIssuerSerial};
  std::unique_ptr<FakeWsServer> server;
  std::shared_ptr<const protocol::Facts> facts;
  SimPhone phone;
  kvt::Context ctx;
  kvt::CancelFunc cancel;
  // Ends the workers' read loops; the acceptor blocks in pop instead and is woken through cancel.
  std::atomic<bool> stopping{false};
  std::thread acceptor;
  // Grown only by the acceptor thread, so the destructor may walk it without a lock once that
  // thread is joined.
  std::vector<std::thread> workers;

  // Guards the fields from record to pairs. It is released before a send or the onHappening
  // callback.
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<std::string> record;
  std::shared_ptr<Conn> linking;  // the connection of the companion being linked
  std::string scannedIdentity;    // its identity key, from the scanned code
  // Zero until the first upload, then 50 however many keys the upload held.
  int preKeys = 0;
  int pairs = 0;

  // The phone reads the account from the member opts, which is declared earlier and so already
  // filled. The server must exist before its URL goes into the facts, and both must be ready
  // before the acceptor starts.
  explicit Impl(Options o) : opts(std::move(o)), phone(opts.account) {
    server = std::make_unique<FakeWsServer>(FakeWsServer::Options{opts.tls});
    facts = trust.facts(*fake::testFacts(server->url()));
    std::tie(ctx, cancel) = kvt::Context().withCancel();
    acceptor = std::thread([this] { acceptLoop(); });
  }

  // The acceptor is joined first so that no worker is added while the vector is walked. The server
  // goes last because the threads still use it and its connections until they are joined.
  ~Impl() {
    stopping = true;
    cancel();
    if (acceptor.joinable()) acceptor.join();
    for (auto& w : workers) w.join();
    {
      std::lock_guard lk(mu);
      linking.reset();
    }
    server.reset();
  }

  int64_t nowSec() const {
    kvt::Clock* c = opts.clock ? opts.clock.get() : &kvt::RealClock::instance();
    return c->nowMs() / 1000;
  }

  void happen(std::string what) {
    {
      std::lock_guard lk(mu);
      record.push_back(what);
    }
    // Notified and called back outside the lock, so the callback may itself call happenings or
    // scan without deadlock.
    cv.notify_all();
    if (opts.onHappening) opts.onHappening(what);
  }

  void acceptLoop() {
    for (;;) {
      auto got = server->accepted.pop(ctx);
      if (got.err) return;
      auto c = std::make_shared<Conn>();
      c->ws = got.value;
      // The lambda holds its own shared pointer, which keeps the connection alive as long as its
      // worker.
      workers.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(const std::shared_ptr<Conn>& c) {
    c->login = std::make_unique<ServerLogin>(c->ws->inbox, c->ws, facts);
    if (auto err = c->login->answerHello(trust.chain(c->login->staticPublic(), nowSec()))) {
      happen("problem: no client hello: " + err.message());
      return;
    }
    auto fin = c->login->readFinish();
    if (!fin.ok()) {
      happen("problem: no client finish: " + fin.err.message());
      return;
    }
    WAWebProtobufsWa6::ClientPayload payload;
    if (auto err = waproto::Decode(fin.value.payload, &payload)) {
      happen("problem: unreadable client payload: " + err.message());
      return;
    }
    // Pairing data in the payload marks a new companion; without it the client is logging in and
    // must name the account's user number.
    if (payload.has_devicepairingdata()) {
      c->registering = true;
      {
        std::lock_guard lk(mu);
        // Published before the offer goes out, so a scan made after "offered" finds it. A later
        // registration replaces an earlier one.
        linking = c;
      }
      happen("registering");
      if (c->send(SimPhone::pairDevice("pd-1", opts.refs))) return;
      happen("offered");
    } else {
      if (std::to_string(payload.username()) != opts.account.pnUser) {
        happen("problem: login of an unknown account " + std::to_string(payload.username()));
        c->ws->close(std::nullopt);
        return;
      }
      happen("logged-in");
      if (c->send(Node{"success",
                       {{"t", std::to_string(nowSec())}, {"lid", phone.companionLID()}},
                       {}}))
        return;
    }
    while (!stopping) {
      auto n = c->login->next(200ms);
      if (!n) {
        // No node means either a 200 ms timeout, which only gives the loop a chance to see
        // stopping, or a closed inbox, which ends it.
        if (c->ws->inbox.closed()) break;
        continue;
      }
      answer(*c, *n);
    }
    std::lock_guard lk(mu);
    // Another companion may have registered meanwhile, and its connection must stay.
    if (linking == c) linking.reset();
  }

  void answer(Conn& c, const Node& n) {
    if (n.Tag != "iq") return;
    std::string type = attr(n, "type"), xmlns = attr(n, "xmlns"), id = attr(n, "id");
    if (type == "result" || type == "error") {
      // Only answers to a pairing sent by scan matter here; one with the id "pd-1" is dropped.
      if (id.rfind("ps-", 0) != 0) return;
      std::string identity;
      {
        std::lock_guard lk(mu);
        identity = scannedIdentity;
      }
      if (type == "error") {
        happen("problem: the companion refused the pairing: " + n.String());
        return;
      }
      if (auto err = phone.checkPairDeviceSign(n, identity)) {
        happen("problem: bad pairing signature: " + err.message());
        return;
      }
      happen("paired");
      // As after every pairing, the server asks for a new stream.
      (void)c.send(Node{"stream:error", {{"code", "515"}}, {}});
      return;
    }
    const auto& kids = n.GetChildren();
    std::string first = kids.empty() ? std::string() : kids[0].Tag;
    if (xmlns == "encrypt" && type == "get" && first == "count") {
      int count;
      {
        std::lock_guard lk(mu);
        count = preKeys;
      }
      (void)c.send(result(n, Nodes{Node{"count", {{"value", std::to_string(count)}}, {}}}));
    } else if (xmlns == "encrypt" && type == "set") {
      {
        std::lock_guard lk(mu);
        preKeys = 50;
      }
      (void)c.send(result(n));
    } else if (xmlns == "passive" && type == "set") {
      // Other passive switches get the same result but do not count as connected.
      if (first == "active") happen("connected");
      (void)c.send(result(n));
    } else if (xmlns == "w:p") {
      (void)c.send(result(n));
    } else {
      (void)c.send(notImplemented(n));
    }
  }

  kvt::Error scan(std::string_view text) {
    auto qr = SimPhone::parseQR(text, protocol::kQRLinkPrefix);
    if (!qr) return kvt::Error("not a linking QR code");
    // Checked before any state changes, so a foreign code leaves the last scanned identity as it
    // was.
    if (std::find(opts.refs.begin(), opts.refs.end(), qr->ref) == opts.refs.end())
      return kvt::errorf("the QR code's reference %q was never offered", qr->ref);
    std::shared_ptr<Conn> c;
    std::string id;
    {
      // The identity is stored before the pairing is sent, so the companion's answer cannot arrive
      // ahead of it. Ids count up as "ps-1", "ps-2".
      std::lock_guard lk(mu);
      c = linking;
      scannedIdentity = qr->identityPub;
      id = "ps-" + std::to_string(++pairs);
    }
    if (!c) return kvt::Error("no companion is linking");
    happen("scanned");
    return c->send(phone.pairSuccess(id, qr->advSecret, qr->identityPub));
  }
};

PhoneServer::PhoneServer(Options opts) : impl_(std::make_unique<Impl>(std::move(opts))) {}
PhoneServer::~PhoneServer() = default;

std::string PhoneServer::url() const { return impl_->server->url(); }
std::shared_ptr<const protocol::Facts> PhoneServer::facts() const { return impl_->facts; }
const SimPhone& PhoneServer::phone() const { return impl_->phone; }
kvt::Error PhoneServer::scan(std::string_view qrText) { return impl_->scan(qrText); }

std::vector<std::string> PhoneServer::happenings() const {
  std::lock_guard lk(impl_->mu);
  return impl_->record;
}

bool PhoneServer::waitFor(std::string_view what, std::chrono::milliseconds limit) const {
  std::unique_lock lk(impl_->mu);
  // Searches the whole record for an exact match, so a happening from before the call returns true
  // at once and waiting for "problem" does not match "problem: ...". A timeout returns false.
  return impl_->cv.wait_for(lk, limit, [&] {
    return std::find(impl_->record.begin(), impl_->record.end(), what) != impl_->record.end();
  });
}

std::string protocolFileText(const protocol::Facts& facts) {
  const auto& base = *protocol::builtIn();
  nlohmann::json single = nlohmann::json::object();
  // Keys are decimal indexes as text, and index 0 is skipped.
  for (size_t i = 1; i < protocol::kSingleByteSize; ++i)
    if (base.single[i].empty() && !facts.single[i].empty()) single[std::to_string(i)] = facts.single[i];
  nlohmann::json dbl = nlohmann::json::array();
  for (size_t d = 0; d < protocol::kDoubleByteDicts; ++d) {
    nlohmann::json dict = nlohmann::json::object();
    for (size_t i = 0; i < protocol::kDoubleByteSize; ++i)
      if (base.dbl[d][i].empty() && !facts.dbl[d][i].empty()) dict[std::to_string(i)] = facts.dbl[d][i];
    // Pushed even when empty, because the position in the array is the dictionary's number.
    dbl.push_back(std::move(dict));
  }
  nlohmann::json doc{{"single", single}, {"double", dbl}};
  if (!facts.rootKey.empty()) doc["root_key"] = kvt::base64::encode(facts.rootKey, kvt::base64::Form::Std);
  if (facts.issuerSerial) doc["issuer_serial"] = *facts.issuerSerial;
  return doc.dump(1);
}

}  // namespace wa::fakes
