/*
 * Plays the service, the account's own phone and its contacts for a client that connects over a
 * WebSocket. One thread accepts connections and runs each handshake; a pump thread per connection
 * then feeds the decrypted nodes to a chain of responders, whose answers are sealed again on the
 * io thread. Tests drive the other side from their own threads: they scan a QR text or enter a
 * code, deliver messages, read what the client sent and host media. mu_ guards the state these
 * threads share and cv_ wakes those waiting for it to change, while sealMu_ guards the peers'
 * encryption sessions. The two locks are never held together here.
 */
#include "wa/world.h"

#include <algorithm>

#include <openssl/evp.h>
#include <openssl/rand.h>

#include "binary/codec.h"
#include "binary/dictionary.h"
#include "client/login.h"
#include "proto/codec.h"
#include "protocol/facts.h"
#include "socket/io_thread.h"
#include "util/clock.h"
#include "util/context.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waWa6/WAWebProtobufsWa6.pb.h"
#include "wa/appstate_model.h"
#include "wa/responders_appstate.h"
#include "wa/facts.h"
#include "wa/responders_media.h"
#include "wa/responders_users.h"
#include "wa/server_login.h"
#include "wa/test_ca.h"
#include "wa/trust.h"
#include "wa/ws_server.h"

namespace wa::fakes {

using binary::Node;
using namespace std::chrono_literals;

namespace {

// Given to the hello and to the finish separately, so a slow client can use it twice on one
// connection.
constexpr auto kHandshakeCap = 30s;
// The reference the phone's server gives a companion's phone-code request.
constexpr const char* kLinkCodeRef = "2@linkCodeWorld==";
// The app-state key the own phone shares.
const std::string kAppKeyID("\x00\x00\x00\x00\x00\x01", 6);
// The model that seals the snapshots is built from this pair, and syncPushName sends the same pair
// to the client. If they differed, the client could not open the snapshots.
const std::string kAppKeyData(32, '\x42');

// The attribute as text. A missing attribute and an empty one both come back as an empty string,
// so callers can compare without a null check.
std::string attr(const Node& n, std::string_view key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : std::string();
}

std::string sha256(const std::string& data) {
  unsigned char out[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, EVP_sha256(), nullptr);
  return std::string(reinterpret_cast<const char*>(out), 32);
}

// AES-256-CBC in either direction, with the padding OpenSSL applies by default. On failure ok is
// false and the result is empty, so no partly decrypted data gets out.
std::string cbc(bool enc, const std::string& key, const std::string& iv, const std::string& in, bool* ok) {
  EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
  auto u = [](const std::string& s) { return reinterpret_cast<const unsigned char*>(s.data()); };
  // Padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes encrypt to 32, and 32 bytes
  // encrypt to 48.
  std::string out(in.size() + 16, '\0');
  int n1 = 0, n2 = 0;
  bool good = EVP_CipherInit_ex(c, EVP_aes_256_cbc(), nullptr, u(key), u(iv), enc ? 1 : 0) == 1 &&
              EVP_CipherUpdate(c, reinterpret_cast<unsigned char*>(out.data()), &n1, u(in), int(in.size())) == 1 &&
              EVP_CipherFinal_ex(c, reinterpret_cast<unsigned char*>(out.data()) + n1, &n2) == 1;
  EVP_CIPHER_CTX_free(c);
  *ok = good;
  out.resize(good ? size_t(n1 + n2) : 0);
  return out;
}

struct MediaKeys {
  std::string iv, cipher, mac;
};
// Splits 112 derived bytes: 0 to 15 are the IV, 16 to 47 the cipher key and 48 to 79 the MAC key.
// The last 32 are not used here. Sealing and opening agree only if both pass the same info string.
MediaKeys expand(const std::string& mediaKey, const std::string& info) {
  std::string k = AppStateModel::hkdf(mediaKey, info, 112);
  return {k.substr(0, 16), k.substr(16, 32), k.substr(48, 32)};
}

std::string randomBytes(size_t n) {
  std::string s(n, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(s.data()), int(n));
  return s;
}

std::string hex(const std::string& s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

}  // namespace

// One connection: the WebSocket end, its login (Noise), and the node-level end the responders
// work on. Frames the responders send go out on the world's io thread, in order.
struct World::Link {
  // Filled in stages by serve(): ws is there from the start, login from the handshake on, and
  // conn, dict and pump only once the client's payload has been read. A link whose handshake
  // failed stays in links_ without a pump, so the destructor has to ask whether there is a thread
  // to join.
  std::shared_ptr<FakeWsServer::Conn> ws;
  std::unique_ptr<ServerLogin> login;
  std::shared_ptr<ServerConn> conn;
  std::shared_ptr<binary::Dictionary> dict;
  std::thread pump;
};

World::World() : World(Options{}) {}

World::World(Options opts) : World(std::move(opts), Serving{}) {}

// Members are initialised in the order the class declares them, whatever the order here, so media_
// has to be declared before appState_, which is built from a reference to it.
World::World(Options opts, Serving serving)
    : opts_(std::move(opts)),
      serving_(std::move(serving)),
      clock_(opts_.clock ? opts_.clock : &kvt::RealClock::instance()),
      trust_(std::make_unique<TrustChain>(fake::kTestIssuerSerial)),
      ws_(std::make_unique<FakeWsServer>(FakeWsServer::Options{serving_.tls})),
      io_(std::make_shared<socket::IoThread>()),
      media_(std::make_unique<MediaHost>()),
      phone_(opts_.account),
      appState_(std::make_unique<AppStateServer>(*media_)),
      appModel_(std::make_unique<AppStateModel>(kAppKeyID, kAppKeyData)) {
  // The client's facts combine the address this server listens on with this world's own root key,
  // so ws_ and trust_ must both exist by now.
  facts_ = trust_->facts(*fake::testFacts(ws_->url()));

  DirUser own;
  own.pn = opts_.account.pnUser;
  own.lid = opts_.account.lidUser;
  own.pushName = opts_.account.businessName;
  own.devices = {0, opts_.account.companionDevice};
  dir_.add(own);
  rx_.add(JID(own.pn, 0, 0, DefaultUserServer), &keys_);
  rx_.add(JID(own.lid, 0, 0, HiddenUserServer), &keys_);

  // Started last, because a connection may arrive at once and its handling uses the facts, the
  // directory and the key stock set up above.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

// Shuts down from the outside in: wake the waiters, stop accepting, close the connections, join
// their pumps, and only then drop the io thread and the socket server that those threads still
// use. The acceptor is joined before links_ is taken, so no link can be added afterwards.
World::~World() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  ws_->accepted.close();
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::shared_ptr<Link>> links;
  {
    // The links are moved out under the lock and joined without it, because a pump takes mu_
    // itself to look at stop_ and joining it with the lock held could deadlock.
    std::lock_guard lk(mu_);
    links.swap(links_);
    current_.reset();
  }
  for (auto& l : links) {
    l->ws->close(std::nullopt);
    l->ws->inbox.close();
  }
  for (auto& l : links)
    if (l->pump.joinable()) l->pump.join();
  links.clear();
  io_.reset();
  ws_.reset();
}

std::shared_ptr<client::Connector> World::connector(std::shared_ptr<store::Device> device,
                                                    std::shared_ptr<kvt::Clock> clock, kvt::LoggerPtr log) const {
  // The clock is the caller's, not the world's own. The certificates are dated by clock_, one hour
  // either way, so a client whose clock is further off than that sees them as not valid.
  client::LoginConfig cfg;
  cfg.device = std::move(device);
  cfg.facts = facts_;
  cfg.clock = std::move(clock);
  cfg.log = std::move(log);
  return client::newLoginConnector(std::move(cfg));
}

const std::string& World::caFile() const { return TestCA::get().caFile; }

JID World::ownPN() const { return JID(opts_.account.pnUser, DefaultUserServer); }
JID World::ownLID() const { return JID(opts_.account.lidUser, HiddenUserServer); }
JID World::companion() const { return phone_.companionLID(); }

// Runs on the acceptor thread until the accept queue is closed. serve() is called inline, so
// handshakes happen one after another and a second client waits for the first one's to end.
void World::acceptLoop() {
  for (;;) {
    auto got = ws_->accepted.pop(kvt::Context());
    if (got.err) return;
    auto link = std::make_shared<Link>();
    link->ws = got.value;
    {
      // Stopping and reachability are looked at under the same lock that adds the link. An
      // unreachable world still accepts the socket and closes it at once, before any handshake.
      std::lock_guard lk(mu_);
      if (stop_) return;
      if (!reachable_) {
        link->ws->close(std::nullopt);
        continue;
      }
      links_.push_back(link);
    }
    serve(link);
  }
}

// The handshake on the accepting thread, then a pump of the client's frames into the
// node-level end, whose answers go back sealed.
void World::serve(std::shared_ptr<Link> link) {
  link->login = std::make_unique<ServerLogin>(link->ws->inbox, link->ws, facts_);
  // The chain is dated at the moment of the connection, so a test that moves the clock still gets
  // a currently valid certificate on the next login.
  int64_t nowSec = clock_->nowMs() / 1000;
  if (link->login->answerHello(trust_->chain(link->login->staticPublic(), nowSec), ServerLogin::Hello::Normal,
                               kHandshakeCap))
    return;
  auto fin = link->login->readFinish(kHandshakeCap);
  if (!fin.ok()) return;
  WAWebProtobufsWa6::ClientPayload payload;
  if (waproto::Decode(fin.value.payload, &payload)) return;
  // Pairing data in the payload marks a device that wants to be linked; without it the client is
  // logging in as a device already linked.
  const bool registration = payload.has_devicepairingdata();

  link->dict = std::make_shared<binary::Dictionary>(facts_);
  // The connection's callbacks hold the link weakly because the link owns the connection: a strong
  // reference would form a cycle and neither would be freed.
  std::weak_ptr<Link> weak = link;
  client::LinkEvents events;
  // Nodes the responders send, re-read from their frame and sealed on the way out.
  events.onFrame = [weak](std::string frame) {
    auto l = weak.lock();
    if (!l) return;
    auto unpacked = binary::Unpack(std::move(frame));
    if (unpacked.err) return;
    auto node = binary::Unmarshal(*l->dict, std::move(unpacked.value));
    if (!node.err) (void)l->login->send(node.value);
  };
  events.onClosed = [weak](bool byServer) {
    if (auto l = weak.lock(); l && byServer) l->ws->close(std::nullopt);
  };
  link->conn = std::make_shared<ServerConn>(io_, std::move(events), link->dict);
  // Looks at each node first and returns false, which passes it on, so receipts and acks are
  // recorded and still reach the responders after it.
  link->conn->addResponder([this](ServerConn&, const Node& n) {
    noteAnswer(n);
    return false;
  });
  // Added ahead of the key and app-state servers, so a namespace held by holdAnswers() is
  // swallowed here before they can answer it.
  link->conn->addResponder([this](ServerConn& c, const Node& n) { return respond(c, n); });
  keys_.attach(*link->conn);
  acks_.attach(*link->conn);
  appState_->attach(*link->conn);

  // The thread keeps its own reference to the link, so the link lives until the loop ends. It
  // wakes at least every 200 ms without traffic, to notice a closed inbox or a world that is
  // stopping.
  link->pump = std::thread([this, link] {
    for (;;) {
      auto node = link->login->next(200ms);
      if (!node) {
        if (link->ws->inbox.closed()) break;
        std::lock_guard lk(mu_);
        if (stop_) break;
        continue;
      }
      auto bytes = binary::Marshal(*link->dict, *node);
      if (!bytes.err) (void)link->conn->received(bytes.value);
    }
    link->conn->closedByClient();
  });

  std::optional<Node> refusal;
  {
    std::lock_guard lk(mu_);
    refusal = refusal_;
  }
  // The client closes after a refusal. (The service closes at once; a client that drops what
  // it read before a close loses the failure, which no test here should depend on.)
  if (!registration && refusal) {
    // send() returns an error, so the negation means the refusal went out. No login is counted and
    // current_ is left as it was, while the pump keeps running until the client closes.
    if (!link->conn->send(*refusal)) happen("refused");
    return;
  }
  if (registration) {
    happen("registering");
    {
      // A code request or a finish from an earlier registration connection must not count for this
      // one, so both are forgotten before the client is offered anything.
      std::lock_guard lk(mu_);
      codeAsked_ = false;
      finish_.reset();
    }
    if (!link->conn->send(SimPhone::pairDevice("pair-device-1", serving_.refs))) happen("offered");
  } else {
    Node success{"success",
                 {{"t", std::to_string(nowSec)},
                  {"lid", phone_.companionLID()},
                  {"location", "test"},
                  {"props", "1"}},
                 {}};
    (void)link->conn->send(success);
  }
  if (!registration) happen("logged-in");
  std::vector<Node> again;
  {
    // The new connection is published and the unanswered messages are picked under one lock,
    // matching deliver(), which stores its message and reads current_ under the same lock. A
    // message stored earlier is picked here, and one stored later sees the new connection, so none
    // falls between the two. Sending happens after the lock is released.
    std::lock_guard lk(mu_);
    current_ = link->conn;
    if (!registration) {
      ++logins_;
      for (const auto& k : kept_)
        if (!k.answered) again.push_back(k.stanza);
    }
  }
  // What the device missed comes first.
  for (const auto& n : again) (void)link->conn->send(n);
  cv_.notify_all();
}

// Collects the ids a receipt or ack names and marks the kept messages answered, so that they are
// not sent again at the next login. A receipt with id A and list items B and C covers all three.
// Acks and receipts of other types, such as read, mark messages answered too, but do not enter
// receipted_. A retry receipt marks nothing, as the message is still owed.
void World::noteAnswer(const Node& n) {
  std::vector<std::string> ids;
  bool receipt = false;
  if (n.Tag == "receipt") {
    std::string type = attr(n, "type");
    if (type == "retry") {
      answerRetry(n);
      return;
    }
    receipt = type.empty() || type == "inactive" || type == "sender" || type == "peer_msg";
    ids.push_back(attr(n, "id"));
    for (const auto& item : n.GetChildByTag("list").GetChildren())
      if (item.Tag == "item") ids.push_back(attr(item, "id"));
  } else if (n.Tag == "ack" && attr(n, "class") == "message") {
    ids.push_back(attr(n, "id"));
  } else {
    return;
  }
  std::lock_guard lk(mu_);
  for (const auto& id : ids) {
    for (auto& k : kept_)
      if (k.id == id) k.answered = true;
    if (receipt) receipted_.push_back(id);
  }
}

// The sending phone answers a retry receipt as phones do: with the keys the receipt carries it
// starts a new session with the client, without them it seals again on the session it has;
// the message goes out once more with the receipt's count.
void World::answerRetry(const Node& receipt) {
  // Runs on the connection's responder path and holds no lock on entry, which it needs because
  // sender() and current() both take mu_. Unknown ids and receipts without a retry child are
  // ignored.
  const std::string id = attr(receipt, "id");
  const auto& retry = receipt.GetChildByTag("retry");
  std::optional<Kept> kept;
  {
    std::lock_guard lk(mu_);
    for (const auto& k : kept_)
      if (k.id == id && !k.padded.empty()) kept = k;
  }
  if (!kept || retry.Tag != "retry") return;
  SimPeer& peer = sender(kept->device);
  auto [keys, withKeys] = receipt.GetOptionalChildByTag("keys");
  if (withKeys) {
    // The receipt's registration and keys in the shape of an upload of one key.
    binary::Nodes list;
    // The rebuilt upload holds at most one one-time key, which is why the bundle below is taken at
    // index 0. The device number is not part of an upload and is filled in afterwards.
    auto [key, hasKey] = keys.GetOptionalChildByTag("key");
    if (hasKey) list.push_back(key);
    Node asUpload{"iq", {},
                  binary::Nodes{receipt.GetChildByTag("registration"), keys.GetChildByTag("type"),
                                keys.GetChildByTag("identity"), Node{"list", {}, std::move(list)},
                                keys.GetChildByTag("skey")}};
    auto bundle = bundleFromUpload(asUpload, 0);
    if (bundle.err) return;
    bundle.value.deviceID = opts_.account.companionDevice;
    std::lock_guard seal(sealMu_);
    if (peer.startSession(opts_.account.lidUser, opts_.account.companionDevice, bundle.value)) return;
  }
  kvt::Result<SimPeer::Sealed> sealed;
  {
    std::lock_guard seal(sealMu_);
    sealed = peer.encrypt(opts_.account.lidUser, opts_.account.companionDevice, kept->padded);
  }
  if (sealed.err) return;
  Node enc{"enc", {{"type", sealed.value.type}, {"v", "2"}, {"count", attr(retry, "count")}},
           binary::Bytes(sealed.value.data)};
  // The original attributes are reused, so the message keeps its id, sender and time, and only the
  // sealed content is new. The stored stanza is not replaced: redeliver() and the next login still
  // send the first one.
  Node again{"message", kept->stanza.Attrs, binary::Nodes{std::move(enc)}};
  if (auto conn = current(); conn && !conn->closed()) (void)conn->send(again);
}

// Lets this sender go on with the session it had before the companion was linked anew. Its next
// message is sealed for the former device, which the new one cannot open, and that is how a test
// provokes a retry receipt.
void World::unawareOfNewDevice(const JID& device) {
  std::lock_guard lk(mu_);
  stale_.erase(device);
}

// Sends the identical stanza again, ciphertext included, whether or not it was answered before. It
// does not seal anew, so the client sees a true duplicate. If an id was used more than once, the
// latest message wins.
kvt::Error World::redeliver(const std::string& id) {
  auto conn = current();
  if (!conn) return kvt::Error("world: no connection");
  std::optional<Node> stanza;
  {
    std::lock_guard lk(mu_);
    for (const auto& k : kept_)
      if (k.id == id) stanza = k.stanza;
  }
  if (!stanza) return kvt::Error("world: no message " + id);
  return conn->send(*stanza);
}

bool World::receipted(const std::string& id) {
  std::lock_guard lk(mu_);
  return std::find(receipted_.begin(), receipted_.end(), id) != receipted_.end();
}

std::vector<std::string> World::receiptedIds() {
  std::lock_guard lk(mu_);
  return receipted_;
}

std::vector<std::string> World::unanswered() {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& k : kept_)
    if (!k.answered) out.push_back(k.id);
  return out;
}

// Answers the client's get and set requests. Returning true ends the handling of the node;
// returning false leaves it to the responders attached later. Nodes other than iq, and iq results,
// are left alone.
bool World::respond(ServerConn& conn, const Node& n) {
  if (n.Tag != "iq") return false;
  std::string type = attr(n, "type");
  if (type != "get" && type != "set") return false;
  std::string ns = attr(n, "xmlns");
  {
    std::lock_guard lk(mu_);
    // A held request is counted and claimed but not answered, so the client is left waiting. This
    // comes before all other handling, so holding the key namespace also keeps an upload from
    // being recorded.
    if (auto it = held_.find(ns); it != held_.end()) {
      ++it->second;
      cv_.notify_all();
      return true;
    }
  }
  if (ns == "encrypt" && type == "set" && !n.GetChildByTag("list").GetChildren().empty()) {
    {
      // A copy of the upload is kept because sender() builds its sessions from these keys. Key
      // requests without a listed key do not replace it.
      std::lock_guard lk(mu_);
      upload_ = n;
    }
    cv_.notify_all();
    return false;  // the pre-key server answers it
  }
  if (ns == "passive") {
    if (!n.GetChildren().empty() && n.GetChildren().front().Tag == "active") happen("connected");
    return false;  // the pre-key server answers it
  }
  if (ns == "encrypt" || ns == "w:sync:app:state") return false;
  if (ns == "md") {
    // Other requests in this namespace fall through to the empty result at the end.
    auto [reg, isLinkCode] = n.GetOptionalChildByTag("link_code_companion_reg");
    if (isLinkCode) {
      answerLinkCode(conn, n, reg);
      return true;
    }
  }
  if (ns == "usync") {
    (void)conn.send(usyncAnswerFor(n, dir_));
    return true;
  }
  if (ns == "w:m" && !n.GetChildren().empty() && n.GetChildren().front().Tag == "media_conn") {
    MediaConnAnswer a;
    a.hosts = {media_->host()};
    (void)conn.send(iqResult(n, binary::Nodes{mediaConnNode(a)}));
    return true;
  }
  // Everything else the world has no opinion on gets an empty result, so no request of the
  // client waits for its deadline.
  (void)conn.send(iqResult(n));
  return true;
}

// Takes effect at the next login, not on a connection already open, and never for a registration.
// Passing nothing lifts the refusal.
void World::refuseLogins(std::optional<Node> failure) {
  std::lock_guard lk(mu_);
  refusal_ = std::move(failure);
}

// Affects new connections only; one that is already open stays open.
void World::setReachable(bool on) {
  std::lock_guard lk(mu_);
  reachable_ = on;
}

void World::holdAnswers(const std::string& xmlns) {
  std::lock_guard lk(mu_);
  // Holding a namespace that is already held keeps its count, since emplace does not overwrite.
  held_.emplace(xmlns, 0);
}

bool World::waitHeld(const std::string& xmlns, size_t n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, limit, [&] {
    auto it = held_.find(xmlns);
    return it != held_.end() && it->second >= n;
  });
}

std::shared_ptr<ServerConn> World::current() {
  std::lock_guard lk(mu_);
  return current_;
}

int World::logins() {
  std::lock_guard lk(mu_);
  return logins_;
}

// Waits for at least n logins and returns the current connection, which may belong to a later
// login than the nth. It is null on timeout or when the world is stopping. Registrations do not
// count as logins.
std::shared_ptr<ServerConn> World::login(int n, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return logins_ >= n || stop_; })) return nullptr;
  return stop_ ? nullptr : current_;
}

void World::happen(std::string what) {
  {
    std::lock_guard lk(mu_);
    happened_.push_back(what);
  }
  // Called without the lock, so the callback may use the world's own methods. It runs on whichever
  // thread caused the event: the acceptor, a connection's thread or the test's.
  if (serving_.onHappening) serving_.onHappening(what);
}

std::vector<std::string> World::happenings() {
  std::lock_guard lk(mu_);
  return happened_;
}

// Plays the phone's camera. The reference must be one this world offered, so a stale or invented
// code fails here before anything is sent; the secret and identity key from the text then go into
// the pairing.
kvt::Error World::scan(const std::string& qrText, std::chrono::milliseconds limit) {
  auto qr = SimPhone::parseQR(qrText, protocol::kQRLinkPrefix);
  if (!qr) return kvt::Error("world: not a QR text of this service");
  if (std::find(serving_.refs.begin(), serving_.refs.end(), qr->ref) == serving_.refs.end())
    return kvt::errorf("world: the QR code's reference %q was never offered", qr->ref);
  auto conn = current();
  if (!conn) return kvt::Error("world: no connection");
  happen("scanned");
  return linkCompanion(conn, qr->advSecret, qr->identityPub, limit);
}

// pair-success for the companion, its signed answer checked, then the stream restart that
// follows every pairing.
kvt::Error World::linkCompanion(const std::shared_ptr<ServerConn>& conn, std::string_view advSecret,
                                std::string_view identityPub, std::chrono::milliseconds limit) {
  std::string id;
  {
    // pairIDs_ is shared by pairings, code entries and key shares. From 0, a code linking followed
    // by a push name sync uses link-code-1, pair-success-2 and KEYSHARE3.
    std::lock_guard lk(mu_);
    id = "pair-success-" + std::to_string(++pairIDs_);
  }
  if (auto err = conn->send(phone_.pairSuccess(id, advSecret, identityPub))) return err;
  auto answer = conn->expect([&](const Node& s) { return s.Tag == "iq" && attr(s, "id") == id; }, limit);
  if (!answer) return kvt::Error("world: the companion did not answer pair-success");
  if (attr(*answer, "type") != "result") return kvt::Error("world: pair-success answered " + answer->String());
  if (auto err = phone_.checkPairDeviceSign(*answer, identityPub)) return err;
  // The account's device is a new one from here on: its own key stock, and every sender's
  // session with the former device is of no use.
  keys_.newDevice();
  {
    // Done before the stream error is sent. The client reconnects and uploads its keys only after
    // that error, so clearing later could wipe the new upload. Key picking starts over at the
    // first key, and known senders are marked stale so that sender() gives each a new session.
    std::lock_guard lk(mu_);
    upload_.reset();
    nextKey_ = 0;
    for (const auto& [jid, peer] : senders_) stale_.insert(jid);
  }
  happen("paired");
  return conn->send(Node{"stream:error", {{"code", "515"}}, {}});
}

// A companion's phone-code request, answered with the reference; its finish, kept for the
// code's entry and acknowledged.
void World::answerLinkCode(ServerConn& conn, const Node& iq, const Node& reg) {
  std::string stage = attr(reg, "stage");
  if (stage == "companion_hello") {
    auto answer = phone_.answerHello(iq, kLinkCodeRef);
    if (answer.err) {
      (void)conn.send(iqError(iq, 400, "bad-request"));
      return;
    }
    {
      // Recorded before the answer goes out, so once the client has its reference, enterCode() is
      // already allowed.
      std::lock_guard lk(mu_);
      codeAsked_ = true;
      finish_.reset();
    }
    (void)conn.send(answer.value);
    happen("code requested");
  } else if (stage == "companion_finish") {
    {
      std::lock_guard lk(mu_);
      finish_ = iq;
    }
    cv_.notify_all();
    (void)conn.send(SimPhone::iqResult(iq));
  } else {
    (void)conn.send(iqError(iq, 400, "bad-request"));
  }
}

// Plays the user typing the code on the phone: it notifies the companion, waits for its finish,
// opens that with the code and then pairs as a scan would. The limit applies to the finish and
// again to the pairing. A wrong code shows only when the finish is opened.
kvt::Error World::enterCode(const std::string& typed, std::chrono::milliseconds limit) {
  std::string code;
  // Case, dashes and spaces do not matter: "abcd-1234" becomes "ABCD1234".
  for (char c : typed)
    if (c != '-' && c != ' ') code += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto conn = current();
  std::string id;
  {
    std::lock_guard lk(mu_);
    if (!codeAsked_) return kvt::Error("world: no companion asked for a code");
    // Cleared before the notification is sent, so the wait below cannot be satisfied by the finish
    // of an earlier attempt.
    finish_.reset();
    id = "link-code-" + std::to_string(++pairIDs_);
  }
  if (!conn) return kvt::Error("world: no connection");
  happen("code entered");
  if (auto err = conn->send(phone_.codeNotification(id, code, kLinkCodeRef))) return err;
  std::optional<Node> finish;
  {
    std::unique_lock lk(mu_);
    if (!cv_.wait_for(lk, limit, [&] { return finish_.has_value() || stop_; }) || !finish_)
      return kvt::Error("world: the companion did not finish the code linking");
    finish = finish_;
  }
  auto adv = phone_.openFinish(*finish);
  if (adv.err) return kvt::errorf("world: the code does not open the companion's keys (%v)", adv.err);
  const auto& reg = finish->GetChildByTag("link_code_companion_reg");
  auto [identity, has] = reg.GetOptionalChildByTag("companion_identity_public");
  const auto* bytes = has ? identity.Content.bytes() : nullptr;
  if (!bytes) return kvt::Error("world: the finish has no identity key");
  return linkCompanion(conn, adv.value, bytes->str(), limit);
}

kvt::Error World::syncPushName(const std::string& name) {
  // The collections a key share makes the client fetch: each a fresh snapshot, the push name in
  // the first.
  for (const char* collection : {"critical_block", "critical_unblock_low", "regular_high", "regular", "regular_low"}) {
    // The snapshots are queued before the key share is delivered, because receiving the key is
    // what makes the client ask for them. Collections other than the first get an empty snapshot.
    std::vector<AppStateModel::Entry> entries;
    if (std::string_view(collection) == "critical_block") {
      AppStateModel::Entry e;
      e.index = {"setting_pushName"};
      e.value.set_timestamp(clock_->nowMs());
      e.value.mutable_pushnamesetting()->set_name(name);
      entries.push_back(std::move(e));
    }
    AppStateServer::Answer a;
    a.snapshot = appModel_->snapshot(collection, 1, entries);
    appState_->queue(collection, std::move(a));
  }
  WAWebProtobufsE2E::Message m;
  auto* pm = m.mutable_protocolmessage();
  pm->set_type(WAWebProtobufsE2E::ProtocolMessage::APP_STATE_SYNC_KEY_SHARE);
  auto* key = pm->mutable_appstatesynckeyshare()->add_keys();
  key->mutable_keyid()->set_keyid(kAppKeyID);
  key->mutable_keydata()->set_keydata(kAppKeyData);
  key->mutable_keydata()->set_timestamp(clock_->nowMs());
  std::string id;
  {
    std::lock_guard lk(mu_);
    id = "KEYSHARE" + std::to_string(++pairIDs_);
  }
  // The share travels as an ordinary sealed message from the account's own phone, device 0, so it
  // is also kept and sent again at the next login if it stays unanswered.
  return deliver(JID(opts_.account.pnUser, 0, 0, DefaultUserServer), id, m.SerializeAsString(),
                 {{"category", "peer"}});
}

// The latest key upload of the linked device, waiting for one if there is none yet. Empty on
// timeout or when the world stops without one.
std::optional<Node> World::upload(std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, limit, [&] { return upload_.has_value() || stop_; })) return std::nullopt;
  return upload_;
}

void World::addContact(const std::string& pn, const std::string& lid, const std::string& pushName) {
  DirUser u;
  u.pn = pn;
  u.lid = lid;
  u.pushName = pushName;
  dir_.add(u);
  rx_.add(JID(pn, 0, 0, DefaultUserServer), &keys_);
  if (!lid.empty()) rx_.add(JID(lid, 0, 0, HiddenUserServer), &keys_);
}

// Finds or makes the simulated device that seals messages. A known device with a live session is
// returned at once. A new one, or one made stale by a fresh pairing, first waits for the client's
// key upload and starts a session from it. The reference stays valid when others are added, as the
// map holds pointers.
SimPeer& World::sender(const JID& device) {
  SimPeer* known = nullptr;
  {
    std::lock_guard lk(mu_);
    auto it = senders_.find(device);
    if (it != senders_.end()) {
      if (!stale_.count(device)) return *it->second;
      known = it->second.get();
    }
  }
  // mu_ must be free here, since upload() takes it and may wait for the client.
  auto up = upload();
  // A known device keeps its identity and starts over with the new companion.
  std::unique_ptr<SimPeer> made;
  if (!known) made = SimPeer::create(device.SignalAddressUser(), device.Device);
  SimPeer* peer = known ? known : made.get();
  size_t k;
  {
    std::lock_guard lk(mu_);
    // Each new session moves on to the next index in the upload, so the first sender takes key 0
    // and the second key 1 instead of sharing a one-time key.
    k = nextKey_++;
  }
  if (up) {
    auto bundle = bundleFromUpload(*up, k);
    if (!bundle.err) {
      bundle.value.deviceID = opts_.account.companionDevice;
      std::lock_guard seal(sealMu_);
      (void)peer->startSession(opts_.account.lidUser, opts_.account.companionDevice, bundle.value);
    }
  }
  std::lock_guard lk(mu_);
  stale_.erase(device);
  if (known) return *known;
  auto& slot = senders_[device];
  slot = std::move(made);
  return *slot;
}

// Seals a message as the sending device would, stores it and sends it if a connection is open.
// Without one it still succeeds, and the message goes out at the next login. An error means the
// sealing failed, in which case nothing is stored.
kvt::Error World::deliver(const JID& from, const std::string& id, const std::string& message, binary::Attrs extra) {
  // In a group or a broadcast the participant is the device that seals.
  JID device = from;
  if (const auto* p = extra.find("participant"); p && p->jid()) device = *p->jid();
  SimPeer& peer = sender(device);
  std::string padded = peerPad(message);
  kvt::Result<SimPeer::Sealed> sealed;
  {
    std::lock_guard seal(sealMu_);
    sealed = peer.encrypt(opts_.account.lidUser, opts_.account.companionDevice, padded);
  }
  if (sealed.err) return sealed.err;
  binary::Attrs a = std::move(extra);
  // The sender and id replace whatever extra holds, while the time and type are only defaults, so
  // a test can date a message in the past.
  a.set("from", from);
  a.set("id", id);
  if (!a.find("t")) a.set("t", std::to_string(clock_->nowMs() / 1000));
  if (!a.find("type")) a.set("type", "text");
  Node enc{"enc", {{"type", sealed.value.type}, {"v", "2"}}, binary::Bytes(sealed.value.data)};
  Node stanza{"message", std::move(a), binary::Nodes{std::move(enc)}};
  std::shared_ptr<ServerConn> conn;
  {
    std::lock_guard lk(mu_);
    // The padded plaintext is stored beside the stanza because a retry has to seal it again; the
    // ciphertext alone would not allow that.
    kept_.push_back(Kept{id, stanza, false, device, std::move(padded)});
    conn = current_;
  }
  // A connection that is gone keeps it for the next login.
  if (conn && !conn->closed()) (void)conn->send(stanza);
  return {};
}

// Takes the next message the client sent and opens it for each addressed device, keyed by device.
// One device that cannot read it fails the whole call, so a message sealed wrongly for a single
// recipient does not go unnoticed.
kvt::Result<World::Received> World::nextSent(std::chrono::milliseconds limit) {
  auto stanza = acks_.next(limit);
  if (!stanza) return kvt::Error("world: the client sent no message in time");
  Received out{*stanza, {}};
  for (auto& [jid, opened] : rx_.open(*stanza, phone_.companionLID())) {
    if (opened.err) {
      // A customer's phone is one device under its number and its LID: the session it opened
      // by writing first may be the one the client answers on.
      if (auto plain = readByWriter(*stanza, jid)) {
        out.plain[jid] = *plain;
        continue;
      }
      return kvt::errorf("world: %s could not read the message: %w", jid.String(), opened.err);
    }
    out.plain[jid] = opened.plaintext;
  }
  return out;
}

// Tries to open a device's copy with the session of the simulated sender that wrote to the client
// earlier. An empty result means that this did not work, and the caller then reports the original
// error.
std::optional<std::string> World::readByWriter(const Node& stanza, const JID& device) {
  const Node* enc = nullptr;
  for (const auto& to : stanza.GetChildByTag("participants").GetChildren()) {
    const auto* j = to.Attrs.find("jid");
    if (j && j->jid() && *j->jid() == device) enc = &to.GetChildByTag("enc");
  }
  if (!enc || !enc->Content.bytes()) return std::nullopt;
  // The writing device under either of the user's addresses.
  std::vector<JID> addresses{device};
  // The client may have addressed the phone number while the sender wrote under its LID, or the
  // reverse, so both are tried with the same device number. Stale senders are passed over, because
  // their session belongs to the former companion.
  if (const DirUser* u = dir_.find(device)) {
    addresses.push_back(JID(u->pn, 0, device.Device, DefaultUserServer));
    if (!u->lid.empty()) addresses.push_back(JID(u->lid, 0, device.Device, HiddenUserServer));
  }
  SimPeer* writer = nullptr;
  {
    std::lock_guard lk(mu_);
    for (const auto& a : addresses)
      if (auto it = senders_.find(a); it != senders_.end() && !stale_.count(a)) writer = it->second.get();
  }
  if (!writer) return std::nullopt;
  SimPeer::Sealed sealed{attr(*enc, "type"), enc->Content.bytes()->str()};
  kvt::Result<std::string> plain;
  {
    std::lock_guard seal(sealMu_);
    plain = writer->decrypt(opts_.account.lidUser, opts_.account.companionDevice, sealed);
  }
  if (plain.err || plain.value.empty()) return std::nullopt;
  // The sender's padding: n bytes of value n.
  const auto n = static_cast<unsigned char>(plain.value.back());
  // If the text "hi" is followed by three bytes of value 3, n is 3 and the 5 bytes are cut to 2. A
  // count of 0, above 15 or beyond the length, or any padding byte that differs from n, means this
  // is not a valid plaintext.
  if (n == 0 || n > 15 || n > plain.value.size()) return std::nullopt;
  for (size_t i = plain.value.size() - n; i < plain.value.size(); ++i)
    if (static_cast<unsigned char>(plain.value[i]) != n) return std::nullopt;
  plain.value.resize(plain.value.size() - n);
  return plain.value;
}

// Encrypts a file the way a sender would and returns what a media message needs to refer to it.
// With host false the keys and hashes are still right but the file is not stored, so a test can
// offer media that is not there.
HostedMedia World::hostMedia(const std::string& plain, const std::string& keyInfo, bool host) {
  HostedMedia m;
  m.mediaKey = randomBytes(32);
  auto k = expand(m.mediaKey, keyInfo);
  bool ok = false;
  std::string body = cbc(true, k.cipher, k.iv, plain, &ok);
  // The MAC covers the IV and the ciphertext, and its first 10 bytes are appended. A plaintext of
  // 100 bytes encrypts to 112 and is stored as 122. The encrypted hash is taken after this, so it
  // covers the MAC as well.
  body += AppStateModel::hmac(false, k.mac, k.iv + body).substr(0, 10);
  m.fileEncSHA256 = sha256(body);
  m.fileSHA256 = sha256(plain);
  m.fileLength = plain.size();
  std::string path = "/v/t62.7118-24/" + hex(randomBytes(8)) + ".enc";
  // The file is stored under the path without the query; openUpload() likewise cuts the query off
  // before looking a file up.
  m.directPath = path + "?ccb=11-4";
  m.url = "https://" + media_->host() + m.directPath;
  if (host) media_->putFile(path, body);
  return m;
}

// Checks and opens a file the client uploaded, using the key and hash from the message it sent.
// Hash, MAC and decryption are tested in that order, each with its own error, so a failure tells
// which step the client got wrong.
kvt::Result<std::string> World::openUpload(const std::string& directPath, const std::string& mediaKey,
                                           const std::string& keyInfo, const std::string& fileEncSHA256) {
  std::string path = directPath.substr(0, directPath.find('?'));
  auto body = media_->file(path);
  if (!body) return kvt::Error("world: no uploaded file at " + path);
  // The smallest possible file is one 16-byte cipher block and the 10-byte MAC, as even empty
  // content is padded to a full block. The check also keeps the subtractions below from wrapping
  // around.
  if (body->size() < 10 + 16) return kvt::Error("world: uploaded file too short");
  if (sha256(*body) != fileEncSHA256) return kvt::Error("world: uploaded file does not match its hash");
  auto k = expand(mediaKey, keyInfo);
  std::string enc = body->substr(0, body->size() - 10);
  if (AppStateModel::hmac(false, k.mac, k.iv + enc).substr(0, 10) != body->substr(body->size() - 10))
    return kvt::Error("world: uploaded file fails its MAC");
  bool ok = false;
  std::string plain = cbc(false, k.cipher, k.iv, enc, &ok);
  if (!ok) return kvt::Error("world: uploaded file does not decrypt");
  return plain;
}

}  // namespace wa::fakes
