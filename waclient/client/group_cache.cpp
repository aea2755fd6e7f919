/*
 * Decides who may send to a group and implements the map operations of the group cache. The map
 * functions take no lock themselves, so the caller must hold it across the call and any use of a
 * returned pointer.
 */
#include "client/group_cache.h"

#include <algorithm>

#include "waE2E/WAWebProtobufsE2E.pb.h"

namespace wa::client {

bool CanSend(const groupMetaCache* group, const JID& own, const WAWebProtobufsE2E::Message& msg) {
  if (!group || !group->ReadOnly) return true;
  if (msg.has_pollupdatemessage() || msg.has_reactionmessage() || msg.has_encreactionmessage() ||
      msg.has_enceventresponsemessage() || msg.has_questionresponsemessage() ||
      msg.has_commentmessage() || msg.has_enccommentmessage())
    return true;
  // Admins are compared as whole JIDs, so own is reduced with ToNonAD() first.
  const JID me = own.ToNonAD();
  return std::find(group->Admins.begin(), group->Admins.end(), me) != group->Admins.end();
}

bool groupMetaCache::CanSend(const JID& own, const WAWebProtobufsE2E::Message& msg) const {
  return client::CanSend(this, own, msg);
}

groupMetaCache* GroupCache::findLocked(const JID& group) {
  auto it = map_.find(group);
  return it == map_.end() ? nullptr : &it->second;
}

void GroupCache::putLocked(const JID& group, groupMetaCache record) {
  // A plain insert would keep the old record when the group is already present.
  map_.insert_or_assign(group, std::move(record));
}

bool GroupCache::eraseLocked(const JID& group) { return map_.erase(group) > 0; }

}  // namespace wa::client
