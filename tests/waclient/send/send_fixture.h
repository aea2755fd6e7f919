// A paired client with in-memory Signal, LID and secret stores on a fake clock, connected to a
// scripted server that answers device lists from a directory, serves the simulated devices'
// pre-key bundles, answers message stanzas by per-id policy, and lets each simulated device
// decrypt what it was sent.
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <map>

#include "client/core.h"
#include "proto/codec.h"
#include "send/encrypt.h"
#include "send/road.h"
#include "users/tc_tokens.h"
#include "wa/acks.h"
#include "wa/directory.h"
#include "wa/facts.h"
#include "wa/memory_send_stores.h"
#include "wa/memory_signal_store.h"
#include "wa/memory_stores.h"
#include "wa/peer_rx.h"
#include "wa/recording_logger.h"
#include "wa/responders_prekeys.h"
#include "wa/responders_users.h"
#include "wa/server_conn.h"
#include "waAdv/WAAdv.pb.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::send::test {

using namespace std::chrono_literals;
using binary::Node;
using binary::Nodes;
using Msg = WAWebProtobufsE2E::Message;
inline constexpr auto kCap = 30s;

inline Msg text(const std::string& t) {
  Msg m;
  m.set_conversation(t);
  return m;
}

inline std::string attr(const Node& n, const char* key) {
  const auto* v = n.Attrs.find(key);
  return v ? v->toString() : "";
}

inline std::vector<JID> participantJIDs(const Node& message) {
  std::vector<JID> out;
  for (const auto& to : message.GetChildByTag("participants").GetChildren())
    if (const auto* j = to.Attrs.find("jid"); j && j->jid()) out.push_back(*j->jid());
  return out;
}

// Puts the server's answers on each new connection before the client can write on it, so a
// frame resent at once after a reconnect is answered too.
class ServingConnector final : public client::Connector {
 public:
  ServingConnector(std::shared_ptr<fakes::MemConnector> inner, std::function<void(fakes::ServerConn&)> serve)
      : inner_(std::move(inner)), serve_(std::move(serve)) {}
  kvt::Result<std::shared_ptr<client::FrameLink>> connect(const kvt::Context& ctx, std::shared_ptr<socket::IoThread> io,
                                                          client::LinkEvents events) override {
    auto link = inner_->connect(ctx, std::move(io), std::move(events));
    if (link.err) return link;
    auto s = inner_->next();
    if (s) serve_(*s);
    accepted.tryPush(s);
    return link;
  }
  kvt::Channel<std::shared_ptr<fakes::ServerConn>> accepted{16};
  std::shared_ptr<fakes::ServerConn> next() {
    auto [ctx, cancel] = kvt::Context().withTimeout(kvt::RealClock::instance(), kCap);
    auto s = accepted.pop(ctx);
    cancel();
    return s.value;
  }

 private:
  std::shared_ptr<fakes::MemConnector> inner_;
  std::function<void(fakes::ServerConn&)> serve_;
};

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    facts = fake::testFacts();
    connector = std::make_shared<ServingConnector>(std::make_shared<fakes::MemConnector>(facts),
                                                   [this](fakes::ServerConn& s) { serve(s); });
    device = std::make_shared<store::Device>();
    device->IdentityKey = crypto::NewKeyPair();
    device->SignedPreKey = crypto::CreateSignedPreKey(device->IdentityKey, 1);
    device->RegistrationID = 4242;
    device->Initialize(signal, lids, std::make_shared<fakes::MemoryContainer>());
    device->SetID(ownDevice);
    device->SetLID(ownLIDDevice);
    auto account = std::make_shared<WAAdv::ADVSignedDeviceIdentity>();
    account->set_details("signed details");
    account->set_accountsignature(std::string(64, 'a'));
    device->SetAccount(account);
    lids->PutLIDMapping({}, JID("9100", HiddenUserServer), JID("100", DefaultUserServer));

    dir.add(user("100", "9100", {0, 1}));
    peers.add(ownPhone, &keys);
    client::ClientOptions opts;
    opts.EnableAutoReconnect = false;  // the tests reconnect by hand
    cli = client::Client::create(fakes::scriptedDeps(connector, facts, clock, log, device), opts);
  }
  // Closed, not only disconnected: the client's tasks (a retry receipt's resend) use the fake
  // server's pieces below, which go before the client does.
  void TearDown() override {
    if (cli) cli->Close();
  }

  static fakes::DirUser user(std::string pn, std::string lid, std::vector<int64_t> devices,
                             std::set<int64_t> hosted = {}) {
    fakes::DirUser u;
    u.pn = std::move(pn);
    u.lid = std::move(lid);
    u.devices = std::move(devices);
    u.hosted = std::move(hosted);
    return u;
  }
  // A directory user whose devices are simulated receivers (except the client's own device).
  void addUser(const std::string& pn, const std::string& lid, std::vector<int64_t> devices,
               std::set<int64_t> hosted = {}, bool mapLID = true) {
    dir.add(user(pn, lid, devices, hosted));
    if (mapLID && !lid.empty()) lids->PutLIDMapping({}, JID(lid, HiddenUserServer), JID(pn, DefaultUserServer));
    for (int64_t d : devices) {
      std::string_view server = hosted.count(d) ? HostedLIDServer : HiddenUserServer;
      peers.add(JID(lid, 0, static_cast<uint16_t>(d), server), &keys);
    }
  }

  // The server's status privacy rule: posts are shown to every contact but the hidden users.
  static void hideStatusFrom(fakes::ServerConn& s, const std::vector<JID>& hidden) {
    Nodes users;
    for (const auto& j : hidden) users.push_back(Node{"user", {{"jid", j}}, {}});
    auto rules = std::make_shared<const Node>(
        Node{"privacy", {}, Nodes{Node{"list", {{"type", "blacklist"}, {"default", "true"}}, std::move(users)}}});
    s.addResponder([rules](fakes::ServerConn& c, const Node& n) {
      if (n.Tag != "iq" || attr(n, "xmlns") != "status") return false;
      c.send(fakes::iqResult(n, Nodes{*rules}));
      return true;
    });
  }

  // This client issued its privacy token to the user just now, so sends start no token request
  // whose timer would mingle with theirs.
  void tokenIssued(const JID& user) { users::setTCTokenSenderTS(*cli, user, clock->nowMs()); }

  std::shared_ptr<fakes::ServerConn> up() {
    EXPECT_FALSE(cli->connect({}));
    auto s = connector->next();
    EXPECT_TRUE(s);
    cli->setLoggedIn(true);
    return s;
  }
  void serve(fakes::ServerConn& s) {
    keys.attach(s);
    acks.attach(s);
    s.addResponder([this](fakes::ServerConn& c, const Node& n) {
      if (n.Tag != "iq") return false;
      std::string ns = attr(n, "xmlns");
      if (ns == "usync") {
        c.send(fakes::usyncAnswerFor(n, dir));
        return true;
      }
      if (ns == "privacy") {
        privacyRequests.tryPush(n);
        c.send(fakes::iqResult(n));
        return true;
      }
      return false;
    });
  }

  std::future<SendResult> sendAsync(JID to, Msg m, std::vector<SendRequestExtra> extra = {}) {
    return std::async(std::launch::async, [this, to, m = std::move(m), extra = std::move(extra)] {
      return SendMessage({}, *cli, to, m, extra);
    });
  }
  SendResult sendNow(JID to, Msg m, std::vector<SendRequestExtra> extra = {}) {
    auto f = sendAsync(std::move(to), std::move(m), std::move(extra));
    EXPECT_EQ(f.wait_for(kCap), std::future_status::ready);
    return f.get();
  }

  // Decodes what each device of the node read.
  std::map<JID, Msg> openAll(const Node& message, const JID& sender) {
    std::map<JID, Msg> out;
    for (auto& [jid, o] : peers.open(message, sender)) {
      EXPECT_FALSE(o.err) << jid.String() << ": " << o.err.message();
      Msg m;
      EXPECT_FALSE(waproto::Decode(o.plaintext, &m)) << jid.String();
      out[jid] = m;
    }
    return out;
  }

  JID ownDevice{"100", 0, 1, DefaultUserServer};
  JID ownLIDDevice{"9100", 0, 1, HiddenUserServer};
  JID ownPhone{"9100", 0, 0, HiddenUserServer};
  std::shared_ptr<const protocol::Facts> facts;
  std::shared_ptr<kvt::FakeClock> clock = std::make_shared<kvt::FakeClock>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  std::shared_ptr<ServingConnector> connector;
  std::shared_ptr<fakes::MemorySendStores> signal = std::make_shared<fakes::MemorySendStores>();
  std::shared_ptr<fakes::MemoryLIDStore> lids = std::make_shared<fakes::MemoryLIDStore>();
  std::shared_ptr<store::Device> device;
  std::shared_ptr<client::Client> cli;
  fakes::Directory dir;
  fakes::PreKeyServer keys;
  fakes::AckServer acks;
  fakes::PeerRx peers;
  kvt::Channel<Node> privacyRequests{64};  // the "privacy" queries, in arrival order
};

}  // namespace wa::send::test
