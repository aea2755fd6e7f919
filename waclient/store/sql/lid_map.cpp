/*
 * Translates between phone-number JIDs and LID JIDs by their user parts, with two in-memory maps
 * in front of waclient_lid_map. A read tries the maps first and on a miss queries the table under
 * the connection's lock, then stores what it found. A write runs storePair in a transaction, and
 * the maps change from a callback after the commit. Device numbers aren't stored: an answer takes
 * its device from the JID that was asked about.
 */
#include "store/sql/lid_map.h"

#include <mutex>
#include <set>

#include "util/format.h"

namespace wa::store::sql {

namespace {
// SQLite accepts up to 32766 parameters in one statement.
constexpr size_t kMaxBulkParams = 32000;

// The order of arguments matters: a swapped pair is refused here instead of landing in the wrong
// columns.
bool validPair(const JID& lid, const JID& pn) {
  return lid.Server == HiddenUserServer && pn.Server == DefaultUserServer;
}
}  // namespace

CachedLIDMap::CachedLIDMap(std::shared_ptr<DB> db, kvt::LoggerPtr log)
    : db_(std::move(db)), log_(kvt::orNoop(std::move(log))) {}

kvt::Result<std::string> CachedLIDMap::lookup(const Ctx& ctx, bool fromPN,
                                              const std::string& user) {
  auto& cache = fromPN ? pnToLID_ : lidToPN_;
  {
    // This lock must end before the call to Locked. FillCache holds the connection while it waits
    // for mu_, so waiting for the connection with mu_ held could deadlock.
    std::shared_lock lk(mu_);
    auto it = cache.find(user);
    // A hit may be "", a remembered miss, which the callers turn into an empty JID.
    if (it != cache.end()) return it->second;
    if (cacheFilled_) return std::string();
  }
  // The query and the cache update happen under the connection's lock, so that no write can
  // commit in between and leave this answer stale in the cache.
  return db_->Locked([&]() -> kvt::Result<std::string> {
    auto row = db_->QueryRow(ctx,
                             fromPN ? "SELECT lid FROM waclient_lid_map WHERE pn=$1"
                                    : "SELECT pn FROM waclient_lid_map WHERE lid=$1",
                             {Text(user)});
    if (!row.ok()) return row.err;
    // A missing row becomes "" and is cached too, so asking again for an unknown user costs no
    // second query.
    std::string found = row.value ? row.value->bytes(0) : std::string();
    std::unique_lock lk(mu_);
    cache[user] = found;
    // The reverse entry is written only for a real partner; otherwise every miss would write to
    // the key "".
    if (!found.empty()) (fromPN ? lidToPN_ : pnToLID_)[found] = user;
    return found;
  });
}

kvt::Result<JID> CachedLIDMap::GetLIDForPN(const Ctx& ctx, const JID& pn) {
  if (pn.Server != DefaultUserServer)
    return kvt::errorf("invalid GetLIDForPN call with non-PN JID %s", pn.String());
  auto r = lookup(ctx, true, pn.User);
  if (!r.ok()) return r.err;
  if (r.value.empty()) return JID();
  // With a row (lid 999, pn 123), asking for device 5 of 123 gives device 5 of 999.
  return JID(r.value, 0, pn.Device, HiddenUserServer);
}

kvt::Result<JID> CachedLIDMap::GetPNForLID(const Ctx& ctx, const JID& lid) {
  if (lid.Server != HiddenUserServer)
    return kvt::errorf("invalid GetPNForLID call with non-LID JID %s", lid.String());
  auto r = lookup(ctx, false, lid.User);
  if (!r.ok()) return r.err;
  if (r.value.empty()) return JID();
  return JID(r.value, 0, lid.Device, DefaultUserServer);
}

kvt::Result<std::map<JID, JID>> CachedLIDMap::GetManyLIDsForPNs(const Ctx& ctx,
                                                                 const std::vector<JID>& pns) {
  std::map<JID, JID> out;
  if (pns.empty()) return out;
  // Two devices of one number share a single query parameter, and each still gets its own answer.
  std::map<std::string, std::vector<JID>> wanted;  // number -> the JIDs asked under it
  {
    std::shared_lock lk(mu_);
    for (const auto& pn : pns) {
      // A JID of another server is left out of the result, where GetLIDForPN would return an
      // error.
      if (pn.Server != DefaultUserServer) continue;
      auto it = pnToLID_.find(pn.User);
      if (it != pnToLID_.end() && !it->second.empty()) {
        out[pn] = JID(it->second, 0, pn.Device, HiddenUserServer);
      } else if (!cacheFilled_) {
        wanted[pn.User].push_back(pn);
      }
    }
  }
  if (wanted.empty()) return out;
  kvt::Error err = db_->Locked([&]() -> kvt::Error {
    std::vector<std::string> numbers;
    numbers.reserve(wanted.size());
    for (const auto& [num, _] : wanted) numbers.push_back(num);
    // 70000 numbers go out as batches of 32000, 32000 and 6000.
    for (size_t start = 0; start < numbers.size(); start += kMaxBulkParams) {
      size_t end = std::min(numbers.size(), start + kMaxBulkParams);
      std::string placeholders;
      Params params;
      for (size_t i = start; i < end; i++) {
        if (!placeholders.empty()) placeholders += ",";
        // Numbering restarts at $1 for each batch because params is rebuilt with it: i = 32000
        // with start = 32000 gives $1.
        placeholders += kvt::format("$%d", i - start + 1);
        params.push_back(Text(numbers[i]));
      }
      auto e = db_->QueryEach(
          ctx, kvt::format("SELECT lid, pn FROM waclient_lid_map WHERE pn IN (%s)", placeholders),
          params, [&](const Row& row) -> kvt::Result<bool> {
            std::string lid = row.bytes(0), pn = row.bytes(1);
            {
              // Taken per row, so cached readers wait only for one update and not for the whole
              // query.
              std::unique_lock lk(mu_);
              pnToLID_[pn] = lid;
              lidToPN_[lid] = pn;
            }
            for (const auto& asked : wanted[pn])
              out[asked] = JID(lid, 0, asked.Device, HiddenUserServer);
            return true;
          });
      if (e) return e;
    }
    return {};
  });
  // Answers gathered before the failure are handed back together with the error.
  if (err) return {std::move(out), err};
  return out;
}

// False only means the pair isn't in the cache. It may still be in the table, and storePair then
// changes nothing there.
bool CachedLIDMap::cached(const std::string& lid, const std::string& pn) {
  std::shared_lock lk(mu_);
  auto it = pnToLID_.find(pn);
  return it != pnToLID_.end() && it->second == lid;
}

kvt::Error CachedLIDMap::storePair(const Ctx& tx, const JID& lid, const JID& pn) {
  if (!validPair(lid, pn))
    return kvt::errorf("invalid PutLIDMapping call %s/%s", lid.String(), pn.String());
  // With (A, 1) stored, writing (B, 1) first removes A's row, so number 1 doesn't end up with two
  // LIDs.
  if (auto r = db_->Exec(tx, "DELETE FROM waclient_lid_map WHERE (lid<>$1 AND pn=$2)",
                         {Text(lid.User), Text(pn.User)});
      !r.ok())
    return r.err;
  // With (A, 1) stored, writing (A, 2) updates that row. The WHERE turns a repeat of the same pair
  // into no change.
  if (auto r = db_->Exec(tx,
                         "INSERT INTO waclient_lid_map (lid, pn) VALUES ($1, $2) "
                         "ON CONFLICT (lid) DO UPDATE SET pn=excluded.pn "
                         "WHERE waclient_lid_map.pn<>excluded.pn",
                         {Text(lid.User), Text(pn.User)});
      !r.ok())
    return r.err;
  // The users are captured by value because the callback runs after this call has returned.
  db_->AfterCommit(tx, [this, l = lid.User, p = pn.User] {
    std::unique_lock lk(mu_);
    applyPair(l, p);
  });
  return {};
}

void CachedLIDMap::applyPair(const std::string& lid, const std::string& pn) {
  // The old partners must be read before the maps are overwritten. Going from A/1 to B/1 finds
  // oldLID = A, whose entry still points to 1 and is erased below.
  std::string oldLID, oldPN;
  if (auto it = pnToLID_.find(pn); it != pnToLID_.end()) oldLID = it->second;
  if (auto it = lidToPN_.find(lid); it != lidToPN_.end()) oldPN = it->second;
  pnToLID_[pn] = lid;
  lidToPN_[lid] = pn;
  if (!oldPN.empty() && oldPN != pn) {
    // Erased only while it still points to this LID, so an entry that now belongs to another pair
    // survives.
    if (auto it = pnToLID_.find(oldPN); it != pnToLID_.end() && it->second == lid)
      pnToLID_.erase(it);
  }
  if (!oldLID.empty() && oldLID != lid) {
    if (auto it = lidToPN_.find(oldLID); it != lidToPN_.end() && it->second == pn)
      lidToPN_.erase(it);
  }
}

kvt::Error CachedLIDMap::PutLIDMapping(const Ctx& ctx, const JID& lid, const JID& pn) {
  // Checked before the cache, because cached compares users only and would not notice a wrong
  // server.
  if (!validPair(lid, pn))
    return kvt::errorf("invalid PutLIDMapping call %s/%s", lid.String(), pn.String());
  if (cached(lid.User, pn.User)) return {};
  return db_->Transaction(ctx, [&](const Ctx& tx) { return storePair(tx, lid, pn); });
}

kvt::Error CachedLIDMap::PutManyLIDMappings(const Ctx& ctx, const std::vector<LIDMapping>& pairs) {
  const kvt::LoggerPtr& log = ctx.log ? ctx.log : log_;
  std::vector<LIDMapping> todo;
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& p : pairs) {
    // One bad entry is skipped and doesn't fail the batch, unlike in PutLIDMapping.
    if (!validPair(p.LID, p.PN)) {
      log->debugf("Ignoring invalid entry in PutManyLIDMappings entry_lid=%s entry_pn=%s",
                  p.LID.String(), p.PN.String());
      continue;
    }
    if (cached(p.LID.User, p.PN.User)) continue;
    if (!seen.insert({p.LID.User, p.PN.User}).second) continue;
    todo.push_back(p);
  }
  if (todo.empty()) return {};
  return db_->Transaction(ctx, [&](const Ctx& tx) -> kvt::Error {
    for (const auto& p : todo)
      if (auto err = storePair(tx, p.LID, p.PN)) return err;
    return {};
  });
}

kvt::Error CachedLIDMap::FillCache(const Ctx& ctx) {
  return db_->Locked([&]() -> kvt::Error {
    // Held for the whole scan, so no reader sees the maps half loaded.
    std::unique_lock lk(mu_);
    auto err = db_->QueryEach(ctx, "SELECT lid, pn FROM waclient_lid_map", {},
                              [&](const Row& row) -> kvt::Result<bool> {
                                pnToLID_[row.bytes(1)] = row.bytes(0);
                                lidToPN_[row.bytes(0)] = row.bytes(1);
                                return true;
                              });
    // After an error the rows already read stay cached, but the flag is false, so misses still go
    // to the table.
    cacheFilled_ = !err;
    return err;
  });
}

}  // namespace wa::store::sql
