// One fake WhatsApp world in the process, over a real WebSocket on 127.0.0.1: the chat server
// (handshake with the test root of trust, then encrypted nodes), the account's phone that links
// a fresh companion by QR code, a directory of users with their devices, pre-keys and bundles,
// per-id answers to message stanzas, peers that send the client Signal messages, devices that
// decrypt what the client sends, and an HTTPS media host. Each connection is answered by the
// same responders, so a reconnecting client finds the same world.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "binary/node.h"
#include "client/core.h"
#include "types/jid.h"
#include "util/clock.h"
#include "util/error.h"
#include "util/log.h"
#include "wa/acks.h"
#include "wa/directory.h"
#include "wa/media_host.h"
#include "wa/peer_rx.h"
#include "wa/responders_prekeys.h"
#include "wa/server_conn.h"
#include "wa/sim_peer.h"
#include "wa/sim_phone.h"

namespace wa::socket {
class IoThread;
}

namespace wa::fakes {

class AppStateModel;
class AppStateServer;
class FakeWsServer;
class TrustChain;

// What a message's media part carries of a file on the media host.
struct HostedMedia {
  std::string url, directPath, mediaKey, fileEncSHA256, fileSHA256;
  uint64_t fileLength = 0;
};

class World {
 public:
  struct Options {
    SimPhone::Account account;
    // The clients' clock: certificate validity, the server time and message times follow it.
    kvt::Clock* clock = nullptr;  // null: real time
  };
  // How the world serves, for the fake server's program.
  struct Serving {
    bool tls = false;  // wss with the runtime test CA (the media host's too)
    // The QR references the phone offers a fresh companion.
    std::vector<std::string> refs = {"2@refAWorld==", "2@refBWorld=="};
    // Told of each happening as it is recorded (from the world's threads; it must not block):
    // "registering", "offered", "scanned", "code requested", "code entered", "paired",
    // "logged-in", "connected" (the client went active), "refused" (a login was refused).
    std::function<void(const std::string&)> onHappening;
  };
  World();
  explicit World(Options opts);
  World(Options opts, Serving serving);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  // --- what a client needs to reach this world
  std::shared_ptr<const protocol::Facts> facts() const { return facts_; }
  // The real connection (dial, frame socket, login, Noise) to this world's chat URL.
  std::shared_ptr<client::Connector> connector(std::shared_ptr<store::Device> device,
                                               std::shared_ptr<kvt::Clock> clock, kvt::LoggerPtr log) const;
  // The root the media host's certificate chains to.
  const std::string& caFile() const;

  // --- the account
  SimPhone& phone() { return phone_; }
  const SimPhone& phone() const { return phone_; }
  JID ownPN() const;   // the account's phone-number JID (no device)
  JID ownLID() const;  // its LID (no device)
  JID companion() const;  // the device the server assigns a linked companion

  // --- connections
  // While unreachable (a network cut), every new connection is dropped before its handshake.
  void setReachable(bool on);
  // The server's end of the latest connection past its handshake; null before the first.
  std::shared_ptr<ServerConn> current();
  // Waits (real time, a fail-fast cap) for a logged-in connection whose "success" was sent,
  // counting from the n-th login on (1: the first).
  std::shared_ptr<ServerConn> login(int n = 1, std::chrono::milliseconds limit = std::chrono::seconds(30));
  int logins();

  // While set, a paired companion's login is answered with this "failure" node instead of its
  // success, as the service refuses a login.
  void refuseLogins(std::optional<binary::Node> failure);

  // The phone scans this QR text: the server's pair-success for it, the companion's signed
  // answer checked, then the stream restart that follows every pairing.
  kvt::Error scan(const std::string& qrText, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // The owner types the code the companion showed (its phone-code request is answered as the
  // phone's server does): the phone's key under that code, the companion's key bundle opened,
  // then pair-success as after a scan. Dashes and blanks are dropped, letters made capital.
  kvt::Error enterCode(const std::string& typed, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // What happened so far, in order (see Serving::onHappening).
  std::vector<std::string> happenings();

  // --- app state
  // The account's own phone shares its app-state key, and the service's collections hold the
  // account's push name (critical_block) and nothing else, as after a fresh pairing.
  kvt::Error syncPushName(const std::string& name);
  AppStateServer& appState() { return *appState_; }

  // --- requests left unanswered
  // Info queries of this namespace get no answer, as from a slow server: the client waits.
  void holdAnswers(const std::string& xmlns);
  // Waits (real time, a fail-fast cap) until n queries of a held namespace came; false when
  // fewer came in time.
  bool waitHeld(const std::string& xmlns, size_t n, std::chrono::milliseconds limit = std::chrono::seconds(30));

  // --- pre-keys
  // Waits for the client's pre-key upload; the latest one.
  std::optional<binary::Node> upload(std::chrono::milliseconds limit = std::chrono::seconds(30));
  PreKeyServer& keys() { return keys_; }

  // --- users
  Directory& directory() { return dir_; }
  // A contact with one device (0), which also receives: its bundle is served under its
  // phone-number and its LID address.
  void addContact(const std::string& pn, const std::string& lid, const std::string& pushName = "");

  // --- peers that send to the client
  // A device that sends to the client, with a session started from the next one-time key of
  // the client's upload (addressed by the JID's Signal address). Once a new companion is
  // linked, each device starts a new session from the new companion's upload, as phones do
  // when they learn of the account's new device.
  SimPeer& sender(const JID& device);
  // A phone that has not learned of the newly linked companion yet: it goes on sealing on its
  // former session until a retry receipt of the client gives it the new device's keys.
  void unawareOfNewDevice(const JID& device);
  // A message stanza from the peer: the encoded Message, padded and sealed for the client by
  // the sending device (the "participant" when extra names one); extra attributes (notify,
  // sender_pn, recipient, participant, t, ...) as given. It goes to the current connection at
  // once, or, with none, waits for the next login. The sending device answers the client's
  // retry receipts for it by sending it again.
  kvt::Error deliver(const JID& from, const std::string& id, const std::string& message,
                     binary::Attrs extra = {});
  // As the service keeps what a device has not answered: every delivered message stanza that
  // the client answered with neither a receipt nor an acknowledgement is sent again, the very
  // same stanza, at each login, in the order they first came.
  // The recorded stanza of the id once more to the current connection, now.
  kvt::Error redeliver(const std::string& id);
  // Whether the client sent a delivery receipt for the id (on any connection).
  bool receipted(const std::string& id);
  // The ids with a delivery receipt, and the delivered ones still without any answer.
  std::vector<std::string> receiptedIds();
  std::vector<std::string> unanswered();

  // --- devices that decrypt what the client sends
  PeerRx& receivers() { return rx_; }
  AckServer& acks() { return acks_; }
  // The next message stanza the client sent, as every addressed device of the recipient read it
  // (the encoded Message), or an error when none came in time or a device could not read it.
  struct Received {
    binary::Node stanza;
    std::map<JID, std::string> plain;
  };
  kvt::Result<Received> nextSent(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // --- media
  MediaHost& media() { return *media_; }
  // Encrypts the file as a media part of the given key info ("WhatsApp Image Keys", ...) and,
  // when host is true, puts it on the media host.
  HostedMedia hostMedia(const std::string& plain, const std::string& keyInfo, bool host = true);
  // The plain bytes of a file the client uploaded, opened with the message's key; an error
  // when it is not on the host or its MAC or hashes do not match.
  kvt::Result<std::string> openUpload(const std::string& directPath, const std::string& mediaKey,
                                      const std::string& keyInfo, const std::string& fileEncSHA256);

 private:
  struct Link;
  void acceptLoop();
  void serve(std::shared_ptr<Link> link);
  bool respond(ServerConn& conn, const binary::Node& n);
  void noteAnswer(const binary::Node& n);
  void answerRetry(const binary::Node& receipt);
  // What the device of a customer who wrote before reads of its "enc" in the stanza, on the
  // session its writing side holds; none when that does not open it.
  std::optional<std::string> readByWriter(const binary::Node& stanza, const JID& device);
  void happen(std::string what);
  void answerLinkCode(ServerConn& conn, const binary::Node& iq, const binary::Node& reg);
  kvt::Error linkCompanion(const std::shared_ptr<ServerConn>& conn, std::string_view advSecret,
                           std::string_view identityPub, std::chrono::milliseconds limit);
  // A delivered message stanza and whether the client has answered it.
  struct Kept {
    std::string id;
    binary::Node stanza;
    bool answered = false;
    JID device;          // the device that sealed it
    std::string padded;  // what it sealed
  };

  Options opts_;
  Serving serving_;
  kvt::Clock* clock_;
  std::unique_ptr<TrustChain> trust_;
  std::unique_ptr<FakeWsServer> ws_;
  std::shared_ptr<const protocol::Facts> facts_;
  std::shared_ptr<socket::IoThread> io_;
  std::unique_ptr<MediaHost> media_;
  SimPhone phone_;
  Directory dir_;
  PreKeyServer keys_;
  AckServer acks_;
  PeerRx rx_;
  std::unique_ptr<AppStateServer> appState_;
  std::unique_ptr<AppStateModel> appModel_;

  std::mutex mu_;
  std::condition_variable cv_;
  bool stop_ = false;
  bool reachable_ = true;
  std::vector<std::shared_ptr<Link>> links_;
  std::shared_ptr<ServerConn> current_;
  int logins_ = 0;
  std::optional<binary::Node> refusal_;
  std::optional<binary::Node> upload_;
  std::map<std::string, size_t> held_;  // namespace: queries that came
  size_t nextKey_ = 0;
  std::map<JID, std::unique_ptr<SimPeer>> senders_;
  std::set<JID> stale_;  // senders whose session is with a companion no longer linked
  // The senders' Signal state is read and written by one sealing or opening at a time (the
  // test's deliveries, the answers to retry receipts on the connection's thread).
  std::mutex sealMu_;
  std::vector<Kept> kept_;
  std::vector<std::string> receipted_;
  int pairIDs_ = 0;
  std::vector<std::string> happened_;
  bool codeAsked_ = false;              // a companion's phone-code request was answered
  std::optional<binary::Node> finish_;  // its finish request, once the code was entered
  std::thread acceptor_;
};

}  // namespace wa::fakes
