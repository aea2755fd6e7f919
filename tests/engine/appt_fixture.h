// Shared set-up of the appointment tests: a fresh database, a fixed time zone and helpers to
// write settings, services, staff and appointments.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "appointments/appointments.h"
#include "base/db.h"
#include "base/messenger.h"
#include "base/settings.h"
#include "test_env.h"

namespace kvt::testing {

// The helpers insert straight into the tables and skip the engine's booking checks, so a test can
// store what a tool call would refuse, such as overlapping appointments or an unreadable service
// list.
class ApptTest : public ::testing::Test {
 protected:
  // Derived fixtures must call this before they use at(). tzset makes the C library read TZ again;
  // without it mktime could go on using the machine's zone.
  void SetUp() override {
    setenv("TZ", "Europe/Istanbul", 1);
    tzset();
    ASSERT_TRUE(env.ok);
  }

  // A local time in the test's zone.
  static int64_t at(int y, int mo, int d, int h = 0, int mi = 0) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    // A negative value lets mktime work out itself whether summer time applies on that date.
    tm.tm_isdst = -1;
    return static_cast<int64_t>(std::mktime(&tm)) * 1000;
  }

  // gtest allows fatal assertions only in functions returning void. A failure here leaves this
  // helper, but the test that called it carries on.
  static void appt(const json& patch) { ASSERT_TRUE(setSettings(json{{"appointments", patch}}).ok()); }

  static int64_t service(const std::string& name, int duration, const std::string& price = "", int sort = 0) {
    return qRun("INSERT INTO services (name, duration, price, sort, created_at) VALUES (?,?,?,?,0)",
                {name, duration, price, sort})
        .value.lastInsertRowid;
  }
  static int64_t staff(const std::string& name, const std::string& serviceIds = "[]") {
    return qRun("INSERT INTO staff (name, service_ids, created_at) VALUES (?,?,0)", {name, serviceIds})
        .value.lastInsertRowid;
  }
  static int64_t booking(int64_t start, int minutes, const std::string& status = "onayli", const std::string& jid = "",
                         int64_t staffId = 0, const std::string& serviceName = "Hizmet", int64_t serviceId = 0) {
    // end_at is derived from the length: 30 minutes add 1'800'000 ms to start.
    return qRun("INSERT INTO appointments (jid, service_id, service_name, staff_id, start_at, end_at, status, "
                "created_at, updated_at) VALUES (?,?,?,?,?,?,?,0,0)",
                {jid, serviceId, serviceName, staffId, start, start + int64_t(minutes) * 60000, status})
        .value.lastInsertRowid;
  }
  // The limit of 100 is well above the 18 half-hour slots of a default day, so nothing is cut off.
  static std::vector<std::string> times(const std::vector<Slot>& s) { return slotTimes(s, 100); }

  EngineDb env;
};

// Records what would go out on WhatsApp.
class ApptMessenger : public Messenger {
 public:
  std::string me = "905550000000@s.whatsapp.net";
  bool fail = false;
  std::vector<std::pair<std::string, std::string>> sent;

  void MarkRead(const std::string&, const std::vector<std::string>&) override {}
  std::string MeJid() override { return me; }
  Result<std::string> SendImage(const std::string&, const std::string&, const std::string&) override {
    return Error("desteklenmiyor");
  }
  Result<std::string> SendText(const std::string& jid, const std::string& text) override {
    // Fails before recording, so sent holds only messages that were accepted.
    if (fail) return Error("WhatsApp bağlı değil");
    sent.emplace_back(jid, text);
    return std::string("id1");
  }
  std::string Status() override { return "bagli"; }
  void Typing(const std::string&, bool) override {}
};

}  // namespace kvt::testing
