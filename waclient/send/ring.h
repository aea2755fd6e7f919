// The recent-send ring: the last 256 messages this client sent, keyed by chat and id, from which
// a retry receipt re-encrypts a message for a device that could not decrypt it. Optionally every
// recording is also kept in the device's persistent retry store.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <shared_mutex>
#include <string>

#include "store/device.h"
#include "types/jid.h"
#include "util/clock.h"
#include "util/context.h"
#include "util/error.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E
namespace WAMsgApplication {
class MessageApplication;
}  // namespace WAMsgApplication

namespace wa::client {
class Client;
}

namespace wa::send {

using MessagePtr = std::shared_ptr<const WAWebProtobufsE2E::Message>;
using AppMessagePtr = std::shared_ptr<const WAMsgApplication::MessageApplication>;

struct recentMessageKey {
  JID To;
  std::string ID;
  auto operator<=>(const recentMessageKey&) const = default;
  bool operator==(const recentMessageKey&) const = default;
};

struct RecentMessage {
  MessagePtr wa;
  AppMessagePtr fb;
  bool IsEmpty() const { return !wa && !fb; }
};

inline constexpr size_t kRecentMessagesSize = 256;
inline constexpr kvt::Millis kRetryStoreClearInterval{12 * 3600 * 1000};

class RecentMessages {
 public:
  struct Deps {
    bool useRetryStore = false;               // UseRetryMessageStore
    std::shared_ptr<store::Device> device;    // its event buffer is the retry store
    kvt::Clock* clock = nullptr;              // null: real time; must outlive the ring
  };
  RecentMessages();
  explicit RecentMessages(Deps deps);
  // The deps of a client: its option, device and clock.
  static Deps depsOf(client::Client& cli);

  // Errors come only from the persistent retry store; then the ring is left unchanged.
  kvt::Error addRecentMessage(const kvt::Context& ctx, const JID& to, const std::string& id,
                              MessagePtr wa, AppMessagePtr fb);
  // Empty when unknown.
  RecentMessage getRecentMessage(const JID& to, const std::string& id) const;

 private:
  kvt::Error addToRetryStore(const kvt::Context& ctx, const JID& to, const std::string& id,
                             const MessagePtr& wa, const AppMessagePtr& fb);

  Deps deps_;
  mutable std::shared_mutex mu_;  // recentMessagesLock
  std::map<recentMessageKey, RecentMessage> map_;
  std::array<recentMessageKey, kRecentMessagesSize> list_{};
  size_t ptr_ = 0;
  std::atomic<int64_t> lastRetryStoreClearMs_{0};  // 0: never
};

}  // namespace wa::send
