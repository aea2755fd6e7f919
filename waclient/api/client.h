// The public WhatsApp client: builds the client core and its feature layers, installs their
// node handlers and hooks before the first connect, and forwards the public operations.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "api/options.h"
#include "client/core.h"
#include "send/builders.h"
#include "send/road.h"
#include "store/device.h"
#include "util/context.h"
#include "util/error.h"
#include "util/log.h"

namespace google::protobuf {
class MessageLite;
}
namespace WAMsgApplication {
class MessageApplication_Metadata;
}
namespace wa::pair {
class Pairing;
}
namespace wa::media {
class MediaClient;
}
namespace wa::appstate {
class AppStateSync;
}

namespace wa::api {

class Client {
 public:
  // With injected dependencies (tests and embedders with their own connector).
  Client(std::shared_ptr<store::Device> device, kvt::LoggerPtr logger, ClientDeps deps,
         client::ClientOptions opts = {});
  // For production: the facts from the protocol file, the real dependencies. A protocol file
  // that is set but does not load is an error.
  static kvt::Result<std::unique_ptr<Client>> create(std::shared_ptr<store::Device> device,
                                                     kvt::LoggerPtr logger, Options options);
  // Closes the client (see Close()).
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Ends the client for good: no event handler is called from here on, the connection is
  // closed, and every task the client and its pairing started is cancelled and waited for
  // within a bound (client::kTaskEndWait on the client's clock; the log names any that did not
  // end). Called from one of the client's own threads, the waiting runs aside. Later calls do
  // nothing.
  void Close();

  // --- connection ---
  kvt::Error Connect();
  kvt::Error ConnectContext(const kvt::Context& ctx);
  void Disconnect();
  bool IsConnected() const;
  bool IsLoggedIn() const;
  // True once connected and logged in; false when the time (the client's clock) runs out.
  bool WaitForConnection(kvt::Millis timeout);

  // --- events ---
  uint32_t AddEventHandler(client::EventHandler h);
  uint32_t AddEventHandlerWithSuccessStatus(client::EventHandlerWithSuccessStatus h);
  bool RemoveEventHandler(uint32_t id);
  void RemoveEventHandlers();

  // --- proxies and HTTP (set before connecting) ---
  kvt::Error SetProxyAddress(const std::string& addr, client::SetProxyOptions opts = {});
  void SetProxy(std::optional<client::DialProxy> proxy, client::SetProxyOptions opts = {});
  void SetMediaHTTPClient(std::shared_ptr<client::HttpClient> c);

  // --- sending ---
  send::SendResult SendMessage(const kvt::Context& ctx, const JID& to, const WAWebProtobufsE2E::Message& msg,
                               const std::vector<send::SendRequestExtra>& extra = {});
  // A protocol message to the own primary device.
  send::SendResult SendPeerMessage(const kvt::Context& ctx, const WAWebProtobufsE2E::Message& msg);
  // A Messenger-mode message: a consumer or Armadillo application message (metadata may be null).
  send::SendResult SendFBMessage(const kvt::Context& ctx, const JID& to, const google::protobuf::MessageLite& msg,
                                 const WAMsgApplication::MessageApplication_Metadata* metadata = nullptr,
                                 const std::vector<send::SendRequestExtra>& extra = {});

  // --- ready-made messages for earlier messages and chats (no network), and two that send ---
  std::shared_ptr<WACommon::MessageKey> BuildMessageKey(const JID& chat, const JID& sender, const std::string& id);
  send::BuiltMessage BuildRevoke(const JID& chat, const JID& sender, const std::string& id);
  send::BuiltMessage BuildReaction(const JID& chat, const JID& sender, const std::string& id,
                                   const std::string& reaction);
  send::BuiltMessage BuildUnavailableMessageRequest(const JID& chat, const JID& sender, const std::string& id);
  send::BuiltMessage BuildHistorySyncRequest(const MessageInfo& lastKnown, int count);
  send::BuiltMessage BuildEdit(const JID& chat, const std::string& id, const WAWebProtobufsE2E::Message& newContent);
  send::SendResult RevokeMessage(const kvt::Context& ctx, const JID& chat, const std::string& id);
  kvt::Error SetDisappearingTimer(const kvt::Context& ctx, const JID& chat, kvt::Millis timer,
                                  Time settingTime = Time{});

  // --- calls and business orders ---
  kvt::Error RejectCall(const kvt::Context& ctx, const JID& caller, const std::string& callID);
  kvt::Result<OrderDetails> GetOrderDetails(const kvt::Context& ctx, const std::string& orderID,
                                            const std::string& token);

  // --- passkey linking: the application's assertion, then the owner's confirmation ---
  kvt::Error SendPasskeyResponse(const kvt::Context& ctx, const WebAuthnResponse& resp);
  kvt::Error SendPasskeyConfirmation(const kvt::Context& ctx);

  // --- session ---
  // Removes this companion at the server, disconnects and deletes the device data; refused in
  // Messenger mode.
  kvt::Error Logout(const kvt::Context& ctx);

  // The core, for the layers wired in here and for tests.
  client::Client& core() { return *core_; }
  // QR channel and phone-code pairing.
  pair::Pairing& pairing() { return *pairing_; }
  // Media transfers (the media connection cache is shared by every media operation).
  media::MediaClient& mediaClient() { return *media_; }
  const std::shared_ptr<media::MediaClient>& sharedMediaClient() const { return media_; }
  // App-state sync: fetch, send, dirty flags, recoveries.
  appstate::AppStateSync& appState() { return *appState_; }

 private:
  // The layers' node handlers and hooks; runs once, before any connect.
  void install();

  std::shared_ptr<client::Client> core_;
  std::shared_ptr<pair::Pairing> pairing_;
  std::shared_ptr<media::MediaClient> media_;
  std::shared_ptr<appstate::AppStateSync> appState_;
};

// The production connector: dial (through proxy() when it names one), frame socket, login with
// the server's certificate chain, and Noise.
std::shared_ptr<client::Connector> productionConnector(const std::shared_ptr<store::Device>& device,
                                                       const kvt::LoggerPtr& logger,
                                                       const std::shared_ptr<const protocol::Facts>& facts,
                                                       const Options& options,
                                                       std::function<std::string()> proxy);

}  // namespace wa::api
