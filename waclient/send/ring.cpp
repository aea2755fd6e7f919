/*
 * Remembers sent messages so that a retry can fetch them again by chat and id. addRecentMessage
 * first writes to the persistent store when that is enabled, then overwrites the oldest ring slot;
 * getRecentMessage reads memory only. The map holds the messages and the slot array holds just the
 * order in which keys are dropped, both guarded by mu_, while the purge time is a separate atomic.
 */
#include "send/ring.h"

#include <mutex>

#include "client/core.h"
#include "proto/codec.h"
#include "util/format.h"
#include "waE2E/WAWebProtobufsE2E.pb.h"
#include "waMsgApplication/WAMsgApplication.pb.h"

namespace wa::send {

RecentMessages::RecentMessages() = default;
RecentMessages::RecentMessages(Deps deps) : deps_(std::move(deps)) {}

RecentMessages::Deps RecentMessages::depsOf(client::Client& cli) {
  return Deps{cli.options().UseRetryMessageStore, cli.store(), &cli.clock()};
}

kvt::Error RecentMessages::addToRetryStore(const kvt::Context& ctx, const JID& to,
                                           const std::string& id, const MessagePtr& wa,
                                           const AppMessagePtr& fb) {
  kvt::Result<std::string> plain;
  std::string_view format;
  if (wa) {
    plain = waproto::Encode(*wa);
    format = "wa";
  } else if (fb) {
    plain = waproto::Encode(*fb);
    format = "fb";
  } else {
    return {};
  }
  if (plain.err) return kvt::errorf("failed to marshal message for retry store: %w", plain.err);
  auto buffer = deps_.device ? deps_.device->EventBuffer() : nullptr;
  if (!buffer) return kvt::errorf("failed to add message to retry store: %w", store::ErrDeletedDevice);
  const store::Ctx sctx(ctx.token());
  if (auto err = buffer->AddOutgoingEvent(sctx, to, id, format, plain.value))
    return kvt::errorf("failed to add message to retry store: %w", err);
  kvt::Clock& clock = deps_.clock ? *deps_.clock : kvt::RealClock::instance();
  const int64_t now = clock.nowMs();
  int64_t last = lastRetryStoreClearMs_.load();
  // The first store after start purges at once because last is 0; later ones wait until more than
  // 43,200,000 ms, twelve hours, have passed.
  if (last == 0 || now - last > kRetryStoreClearInterval.count()) {
    // One purge per interval even when several sends pass the check at once.
    const int64_t before = last;
    if (lastRetryStoreClearMs_.compare_exchange_strong(last, now)) {
      if (auto err = buffer->DeleteOldOutgoingEvents(sctx)) {
        // Puts the old time back so that the next send tries the purge again instead of waiting
        // out the interval.
        lastRetryStoreClearMs_.store(before);
        return kvt::errorf("failed to clear old messages from retry store: %w", err);
      }
    }
  }
  return {};
}

kvt::Error RecentMessages::addRecentMessage(const kvt::Context& ctx, const JID& to,
                                            const std::string& id, MessagePtr wa, AppMessagePtr fb) {
  if (deps_.useRetryStore) {
    if (auto err = addToRetryStore(ctx, to, id, wa, fb)) return err;
  }
  std::unique_lock lk(mu_);
  // Once the ring is full, ptr_ stands at the oldest entry: the 257th message lands in slot 0 and
  // pushes the first one out of the map.
  recentMessageKey& slot = list_[ptr_];
  if (!slot.ID.empty()) map_.erase(slot);
  slot = recentMessageKey{to, id};
  map_.insert_or_assign(slot, RecentMessage{std::move(wa), std::move(fb)});
  ptr_ = (ptr_ + 1) % kRecentMessagesSize;
  return {};
}

RecentMessage RecentMessages::getRecentMessage(const JID& to, const std::string& id) const {
  std::shared_lock lk(mu_);
  auto it = map_.find(recentMessageKey{to, id});
  return it == map_.end() ? RecentMessage{} : it->second;
}

}  // namespace wa::send
