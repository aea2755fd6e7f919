// The group cache of a client: what sending needs to know about each group, filled by group
// queries, edited by group notifications and read and pruned by the send road. Its lock may be
// held across a network query on a miss, so it is taken with a context; the map is touched only
// while it is held, and readers get copies made under it.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "types/jid.h"
#include "types/records.h"
#include "util/context.h"
#include "util/error.h"
#include "util/sync.h"

namespace WAWebProtobufsE2E {
class Message;
}  // namespace WAWebProtobufsE2E

namespace wa::client {

struct groupMetaCache {
  wa::AddressingMode AddressingMode;
  bool CommunityAnnouncementGroup = false;
  bool ReadOnly = false;
  std::vector<JID> Members;
  std::vector<JID> Admins;

  // Whether the own account may send the message in this group (see the free function).
  bool CanSend(const JID& own, const WAWebProtobufsE2E::Message& msg) const;
};

// True without a record, in a group that is not announcement-only, or for the kinds anyone
// may send there (poll votes, reactions, event and question responses, comments); otherwise
// only when the own user is an admin.
bool CanSend(const groupMetaCache* group, const JID& own, const WAWebProtobufsE2E::Message& msg);

class GroupCache {
 public:
  GroupCache() : lock_(1) {}
  GroupCache(const GroupCache&) = delete;
  GroupCache& operator=(const GroupCache&) = delete;

  // groupCacheLock. Error only when ctx ends first.
  kvt::Error lock(const kvt::Context& ctx) { return lock_.acquire(ctx); }
  void unlock() { lock_.release(); }

  // --- only while holding the lock ---
  // The stored record, or null; the pointer is valid until the lock is released.
  groupMetaCache* findLocked(const JID& group);
  // Replaces any earlier record whole.
  void putLocked(const JID& group, groupMetaCache record);
  bool eraseLocked(const JID& group);
  size_t sizeLocked() const { return map_.size(); }

 private:
  kvt::WeightedSemaphore lock_;
  std::map<JID, groupMetaCache> map_;
};

// Holds groupCacheLock for a scope; check ok() (false when the context ended first).
class GroupCacheLock {
 public:
  GroupCacheLock(GroupCache& cache, const kvt::Context& ctx) : cache_(cache), err_(cache.lock(ctx)) {}
  ~GroupCacheLock() {
    if (!err_) cache_.unlock();
  }
  GroupCacheLock(const GroupCacheLock&) = delete;
  GroupCacheLock& operator=(const GroupCacheLock&) = delete;
  bool ok() const { return !err_; }
  const kvt::Error& err() const { return err_; }

 private:
  GroupCache& cache_;
  kvt::Error err_;
};

}  // namespace wa::client
