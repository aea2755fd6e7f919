// What the client core calls in the layers above it (retries, media, app state, notifications,
// group cache, MEX). Each is a small interface; the stubs here stand in until a layer lands,
// and api/ wires the real ones before the first connect.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "binary/node.h"
#include "types/events.h"
#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"

namespace wa::client {

class Client;
using HookNode = std::shared_ptr<const binary::Node>;

inline const kvt::Sentinel ErrNotAvailable{"this feature is not available in this build"};

class RetryHooks {
 public:
  virtual ~RetryHooks() = default;
  // Handles one incoming retry receipt and acknowledges its stanza.
  virtual void tryHandleRetryReceipt(const kvt::Context& ctx, Client& cli, const events::Receipt& receipt,
                                     const HookNode& node) = 0;
  virtual void sendRetryReceipt(const kvt::Context& ctx, Client& cli, const HookNode& node,
                                const MessageInfo& info, bool forceIncludeIdentity) = 0;
  virtual void immediateRequestMessageFromPhone(const kvt::Context& ctx, Client& cli,
                                                const MessageInfo& info) = 0;
  virtual void cancelDelayedRequestFromPhone(Client& cli, const std::string& msgID) = 0;
  virtual void clearDelayedMessageRequests(Client& cli) = 0;
};

class MediaHooks {
 public:
  virtual ~MediaHooks() = default;
  // The plain bytes of the media a history-sync notification points to.
  virtual kvt::Result<std::string> download(const kvt::Context& ctx, Client& cli,
                                            const WAWebProtobufsE2E::HistorySyncNotification& notif) = 0;
  virtual kvt::Error deleteMedia(const kvt::Context& ctx, Client& cli, const std::string& mediaType,
                                 const std::string& directPath, const std::string& encFileHash,
                                 const std::string& encHandle) = 0;
  struct Sealed {
    std::string ciphertext;
    std::string iv;  // 12 bytes
  };
  virtual kvt::Result<Sealed> encryptMediaRetryReceipt(const std::string& msgID,
                                                       const std::string& mediaKey) = 0;
};

class AppStateHooks {
 public:
  virtual ~AppStateHooks() = default;
  virtual kvt::Error fetchAppState(const kvt::Context& ctx, Client& cli, const std::string& name,
                                   bool fullSync, bool onlyIfNotSynced) = 0;
  // False only when an event handler failed.
  virtual bool handleAppStateRecovery(const kvt::Context& ctx, Client& cli,
                                      const std::string& requestID, const HookNode& results) = 0;
};

class NotificationRouter {
 public:
  virtual ~NotificationRouter() = default;
  virtual void handleNotification(const kvt::Context& ctx, Client& cli, const HookNode& node) = 0;
  virtual void handleCallEvent(const kvt::Context& ctx, Client& cli, const HookNode& node) = 0;
};

class GroupCacheHooks {
 public:
  virtual ~GroupCacheHooks() = default;
  // Drops what is cached for the group, so that the next send fetches it again.
  virtual void invalidateGroup(Client& cli, const JID& group) = 0;
};

class MexHooks {
 public:
  virtual ~MexHooks() = default;
  // The raw JSON of the answer's data.
  virtual kvt::Result<std::string> sendMexIQ(const kvt::Context& ctx, Client& cli,
                                             const std::string& queryID,
                                             const std::string& variablesJSON) = 0;
};

// --- stubs ---

// Records every call; the retry-receipt stub still acknowledges its stanza.
class StubRetryHooks final : public RetryHooks {
 public:
  void tryHandleRetryReceipt(const kvt::Context& ctx, Client& cli, const events::Receipt& receipt,
                             const HookNode& node) override;
  void sendRetryReceipt(const kvt::Context&, Client&, const HookNode& node, const MessageInfo&,
                        bool) override;
  void immediateRequestMessageFromPhone(const kvt::Context&, Client&, const MessageInfo&) override;
  void cancelDelayedRequestFromPhone(Client&, const std::string& msgID) override;
  void clearDelayedMessageRequests(Client&) override;
  std::vector<std::string> calls() const;

 private:
  void record(std::string call);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class StubMediaHooks final : public MediaHooks {
 public:
  kvt::Result<std::string> download(const kvt::Context&, Client&,
                                    const WAWebProtobufsE2E::HistorySyncNotification&) override {
    return kvt::Error(ErrNotAvailable);
  }
  kvt::Error deleteMedia(const kvt::Context&, Client&, const std::string&, const std::string&,
                         const std::string&, const std::string&) override {
    return ErrNotAvailable;
  }
  kvt::Result<Sealed> encryptMediaRetryReceipt(const std::string&, const std::string&) override {
    return kvt::Error(ErrNotAvailable);
  }
};

class StubAppStateHooks final : public AppStateHooks {
 public:
  kvt::Error fetchAppState(const kvt::Context&, Client&, const std::string&, bool, bool) override {
    return ErrNotAvailable;
  }
  bool handleAppStateRecovery(const kvt::Context&, Client&, const std::string&,
                              const HookNode&) override {
    return true;
  }
};

// Acknowledges every stanza it is given, so the server does not deliver it again.
class StubNotificationRouter final : public NotificationRouter {
 public:
  void handleNotification(const kvt::Context& ctx, Client& cli, const HookNode& node) override;
  void handleCallEvent(const kvt::Context& ctx, Client& cli, const HookNode& node) override;
};

class StubGroupCacheHooks final : public GroupCacheHooks {
 public:
  void invalidateGroup(Client&, const JID&) override {}
};

class StubMexHooks final : public MexHooks {
 public:
  kvt::Result<std::string> sendMexIQ(const kvt::Context&, Client&, const std::string&,
                                     const std::string&) override {
    return kvt::Error(ErrNotAvailable);
  }
};

struct Hooks {
  std::shared_ptr<RetryHooks> retry = std::make_shared<StubRetryHooks>();
  std::shared_ptr<MediaHooks> media = std::make_shared<StubMediaHooks>();
  std::shared_ptr<AppStateHooks> appState = std::make_shared<StubAppStateHooks>();
  std::shared_ptr<NotificationRouter> notifications = std::make_shared<StubNotificationRouter>();
  std::shared_ptr<GroupCacheHooks> groups = std::make_shared<StubGroupCacheHooks>();
  std::shared_ptr<MexHooks> mex = std::make_shared<StubMexHooks>();
};

// The node a caller hands AppStateHooks::handleAppStateRecovery: "from" names the sending
// device and the content is the serialised PeerDataOperationRequestResponseMessage.
binary::Node recoveryHookNode(const JID& from, std::string serializedResponse);

// A plain acknowledgement of a stanza: id, class (the tag), to (its sender) and its type.
binary::Node stubAckFor(const binary::Node& node);

}  // namespace wa::client
