// Linking a companion device: the server's "iq" requests (references for QR codes, the final
// pair-success), the QR channels, the ADV secret's rotation and pairing by phone code. One
// Pairing per client; registerPairingHandlers installs it in the client's handler table and
// its notification router before the first connect.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binary/node.h"
#include "client/hooks.h"
#include "pair/phone_code.h"
#include "pair/qr.h"
#include "types/jid.h"
#include "util/context.h"
#include "util/error.h"
#include "util/tasks.h"

namespace wa::client {
class Client;
}

namespace wa::pair {

using NodePtr = std::shared_ptr<const binary::Node>;

struct PairingOptions {
  // The client type of QR texts; empty: chosen from the device properties.
  PairClientType QRClientType;
  // Asked before a pairing is stored (device JID, platform, business name); false refuses it.
  std::function<bool(const JID&, const std::string&, const std::string&)> PrePairCallback;
  // Sends a passkey confirmation for the QR channel (the passkey layer sets it).
  PasskeyConfirmer SendPasskeyConfirmation;
};

class Pairing : public std::enable_shared_from_this<Pairing> {
 public:
  static std::shared_ptr<Pairing> create(const std::shared_ptr<client::Client>& cli,
                                         PairingOptions opts = {});
  ~Pairing();
  Pairing(const Pairing&) = delete;
  Pairing& operator=(const Pairing&) = delete;

  // --- QR ---
  // Before connecting, on a device without an ID. The application reads the channel until it
  // is closed.
  kvt::Result<std::shared_ptr<QRChannel>> GetQRChannel(const kvt::Context& ctx);
  // Node handler of "iq" requests that no waiter took.
  void handleIQ(const kvt::Context& ctx, const NodePtr& node);
  void handlePairDevice(const kvt::Context& ctx, const NodePtr& node);
  // A new ADV secret in memory; the open QR channels rewrite their codes.
  void rotateADVSecret();

  // --- pair success ---
  void handlePairSuccess(const kvt::Context& ctx, const NodePtr& node);
  kvt::Error handlePair(const kvt::Context& ctx, client::Client& cli, std::string_view container,
                        const std::string& reqID, const std::string& businessName,
                        const std::string& platform, const JID& deviceJID, const JID& deviceLID);

  // --- phone code ---
  // The code to show ("ABCD-EFGH"), after the server accepted the linking request.
  kvt::Result<std::string> PairPhone(const kvt::Context& ctx, std::string_view phone,
                                     bool showPushNotification, const PairClientType& clientType,
                                     const std::string& clientDisplayName);
  // Runs the handling in a task of the pairing and logs a failure.
  void tryHandleCodePairNotification(const kvt::Context& ctx, const NodePtr& node);
  kvt::Error handleCodePairNotification(const kvt::Context& ctx, const NodePtr& node);
  bool hasPendingPhoneLinking() const;

  // Tasks the pairing started (emitters, pair-success work, code notifications).
  kvt::TaskGroup& tasks() { return *tasks_; }

 private:
  Pairing(const std::shared_ptr<client::Client>& cli, PairingOptions opts);
  std::vector<std::shared_ptr<QRChannelState>> liveChannels();
  void sendPairError(const kvt::Context& ctx, client::Client& cli, const std::string& id, int code,
                     const std::string& text);
  std::shared_ptr<const PhoneLinkingCache> linking() const;
  void setLinking(std::shared_ptr<const PhoneLinkingCache> l);

  std::weak_ptr<client::Client> cli_;
  PairingOptions opts_;
  std::shared_ptr<kvt::TaskGroup> tasks_;
  std::mutex mu_;
  std::vector<std::weak_ptr<QRChannelState>> channels_;
  mutable std::mutex linkingMu_;
  std::shared_ptr<const PhoneLinkingCache> linking_;
  // A pair-success request is being handled.
  std::atomic<bool> pairBusy_{false};
};

// Handles the pairing notification types and hands every other one to the router it wraps.
class PairingRouter final : public client::NotificationRouter {
 public:
  PairingRouter(std::shared_ptr<Pairing> pairing, std::shared_ptr<client::NotificationRouter> next);
  void handleNotification(const kvt::Context& ctx, client::Client& cli,
                          const client::HookNode& node) override;
  void handleCallEvent(const kvt::Context& ctx, client::Client& cli,
                       const client::HookNode& node) override;

 private:
  std::shared_ptr<Pairing> pairing_;
  std::shared_ptr<client::NotificationRouter> next_;
};

// Before the first connect: the "iq" node handler and the router in front of the current one.
void registerPairingHandlers(client::Client& cli, const std::shared_ptr<Pairing>& pairing);

}  // namespace wa::pair
