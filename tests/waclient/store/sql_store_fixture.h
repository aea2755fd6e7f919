// A temporary device store with one saved device, a fake clock and a recording logger, for the
// tests of the per-device SQL store.
#pragma once

#include <gtest/gtest.h>

#include "sql_test_util.h"
#include "store/sql/container.h"
#include "store/sql/sql_store.h"
#include "util/clock.h"
#include "wa/recording_logger.h"

namespace wa::store::sql::testing {

inline JID pnJID(const char* user, uint16_t device = 0) {
  return JID(user, 0, device, DefaultUserServer);
}
inline JID lidJID(const char* user, uint16_t device = 0) {
  return JID(user, 0, device, HiddenUserServer);
}

struct StoreFixture {
  TempDir dir;
  std::shared_ptr<DB> db = openDB(dir.file());
  kvt::FakeClock clock;
  std::shared_ptr<wa::fakes::RecordingLogger> log =
      std::make_shared<wa::fakes::RecordingLogger>();
  std::shared_ptr<Container> c;
  std::shared_ptr<SQLStore> store;
  Ctx ctx;

  StoreFixture() {
    c = Container::NewWithDB(db, "sqlite3", log, &clock).value;
    EXPECT_TRUE(c->Upgrade(ctx).ok());
    store = addDevice(pnJID("100", 1));
  }

  // A second device in the same database: rows of one device never touch the other's.
  std::shared_ptr<SQLStore> addDevice(const JID& id) {
    auto r = db->Exec(ctx,
                      "INSERT INTO waclient_device (jid, registration_id, noise_key, identity_key, "
                      "signed_pre_key, signed_pre_key_id, signed_pre_key_sig, adv_key, "
                      "adv_details, adv_account_sig, adv_account_sig_key, adv_device_sig) VALUES "
                      "($1, 1, $2, $2, $2, 1, $3, '', '', $3, $2, $3)",
                      {Text(id.String()), Blob(std::string(32, 'k')), Blob(std::string(64, 's'))});
    EXPECT_TRUE(r.ok()) << r.err.message();
    return std::make_shared<SQLStore>(c, id);
  }

  uint64_t statements() const { return db->StatementCount(); }
  int64_t count(const std::string& sqlText, const Params& params = {}) {
    auto r = db->QueryRow(ctx, sqlText, params);
    EXPECT_TRUE(r.ok()) << r.err.message();
    return r.value ? r.value->integer(0) : -1;
  }
  // One column of a query, joined by ",".
  std::string column(const std::string& sqlText, const Params& params = {}) {
    std::string out;
    for (const auto& row : db->Query(ctx, sqlText, params).value)
      out += (out.empty() ? "" : ",") + col(row, 0);
    return out;
  }
};

}  // namespace wa::store::sql::testing
