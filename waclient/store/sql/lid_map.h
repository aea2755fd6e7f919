// The map between LIDs and phone numbers, over waclient_lid_map, with both directions cached.
// One per container, shared by all its devices. Cache changes of a write take effect only once
// its transaction has committed.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "store/interfaces.h"
#include "store/sql/db.h"
#include "util/log.h"

namespace wa::store::sql {

class CachedLIDMap final : public LIDStore {
 public:
  explicit CachedLIDMap(std::shared_ptr<DB> db, kvt::LoggerPtr log = nullptr);

  kvt::Result<JID> GetLIDForPN(const Ctx& ctx, const JID& pn) override;
  kvt::Result<std::map<JID, JID>> GetManyLIDsForPNs(const Ctx& ctx,
                                                     const std::vector<JID>& pns) override;
  kvt::Result<JID> GetPNForLID(const Ctx& ctx, const JID& lid) override;
  kvt::Error PutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn) override;
  kvt::Error PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& pairs) override;
  // Loads the whole table; afterwards a cache miss is an answer.
  kvt::Error FillCache(const Ctx& ctx);

 private:
  kvt::Result<std::string> lookup(const Ctx& ctx, bool fromPN, const std::string& user);
  kvt::Error storePair(const Ctx& tx, const JID& lid, const JID& pn);
  void applyPair(const std::string& lid, const std::string& pn);  // under the write lock
  bool cached(const std::string& lid, const std::string& pn);

  std::shared_ptr<DB> db_;
  kvt::LoggerPtr log_;
  // A leaf lock: taken under the connection's lock, never the other way round.
  std::shared_mutex mu_;
  std::unordered_map<std::string, std::string> pnToLID_;  // "" = known to have no LID
  std::unordered_map<std::string, std::string> lidToPN_;
  bool cacheFilled_ = false;
};

}  // namespace wa::store::sql
