// The device store's handle on its database: brings the schema up to date, and loads, creates,
// saves and deletes device records, wiring each to its SQL store and the shared LID map.
#pragma once

#include <memory>
#include <string_view>
#include <vector>

#include "store/device.h"
#include "store/interfaces.h"
#include "store/sql/db.h"
#include "store/sql/lid_map.h"
#include "util/clock.h"
#include "util/log.h"

namespace wa::store::sql {

inline const kvt::Sentinel ErrIllegalByteLength{"database returned byte array with illegal length"};
inline const kvt::Sentinel ErrDeviceJIDUnknown{"device JID must be known before accessing database"};

class Container final : public DeviceContainer, public std::enable_shared_from_this<Container> {
 public:
  // Only the SQLite dialect is built; other names are refused ("unknown dialect '%s'").
  // The clock (the real one when null) dates buffered events and must outlive the container.
  static kvt::Result<std::shared_ptr<Container>> NewWithDB(std::shared_ptr<DB> db,
                                                           std::string_view dialect,
                                                           kvt::LoggerPtr log = nullptr,
                                                           kvt::Clock* clock = nullptr);

  kvt::Error Upgrade(const Ctx& ctx);
  kvt::Result<std::vector<std::shared_ptr<Device>>> GetAllDevices(const Ctx& ctx);
  // The first stored device, or a new unsaved one when there is none.
  kvt::Result<std::shared_ptr<Device>> GetFirstDevice(const Ctx& ctx);
  // The stored device of that JID, or null.
  kvt::Result<std::shared_ptr<Device>> GetDevice(const Ctx& ctx, const JID& jid);
  // Fresh keys, no ID, not saved.
  std::shared_ptr<Device> NewDevice();
  kvt::Error PutDevice(const Ctx& ctx, Device& device) override;
  kvt::Error DeleteDevice(const Ctx& ctx, Device& device) override;
  kvt::Error Close();

  DB& db() { return *db_; }
  const kvt::LoggerPtr& log() const { return log_; }
  kvt::Clock& clock() const { return *clock_; }
  const std::shared_ptr<CachedLIDMap> LIDMap;

 private:
  Container(std::shared_ptr<DB> db, Dialect dialect, kvt::LoggerPtr log, kvt::Clock* clock);
  kvt::Result<std::vector<std::shared_ptr<Device>>> query(const Ctx& ctx, std::string_view where,
                                                           const Params& params);
  kvt::Result<std::shared_ptr<Device>> load(const Row& row);
  void initialize(Device& device);

  std::shared_ptr<DB> db_;
  Dialect dialect_;
  kvt::LoggerPtr log_;
  kvt::Clock* clock_;
};

}  // namespace wa::store::sql
