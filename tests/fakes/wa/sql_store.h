// The SQL device store of the end-to-end tests: opened (created when missing) and upgraded.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "store/sql/container.h"
#include "store/sql/db.h"
#include "util/clock.h"
#include "util/log.h"

namespace wa::fakes {

// Null after a failure, which is already reported to the test.
inline std::shared_ptr<store::sql::Container> openSqlContainer(const std::filesystem::path& file,
                                                               kvt::LoggerPtr log, kvt::Clock* clock,
                                                               const store::Ctx& sctx) {
  auto db = store::sql::DB::Open(file);
  EXPECT_TRUE(db.ok()) << db.err.message();
  if (!db.ok()) return nullptr;
  auto c = store::sql::Container::NewWithDB(db.value, "sqlite3", std::move(log), clock);
  EXPECT_TRUE(c.ok()) << c.err.message();
  if (!c.ok()) return nullptr;
  kvt::Error err = c.value->Upgrade(sctx);
  EXPECT_FALSE(err) << err.message();
  return err ? nullptr : c.value;
}

}  // namespace wa::fakes
