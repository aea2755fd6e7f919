// Appointment reminders: the WhatsApp messages that go out before a confirmed appointment, at
// the lead times of the appointment settings, run once a minute by the reminder loop.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "appointments/appointments.h"
#include "base/db.h"
#include "base/json.h"
#include "base/settings.h"

namespace kvt {

class Clock;
class Messenger;

// The usable reminders of the settings: at most the first two with a text and a positive
// `before`, longest window first (equal windows keep their stored order).
std::vector<ApptReminder> apptReminderList(const ApptSettings& s);

// The list position due now for one appointment row (-1 for none) and the new value of its
// `reminded` counter. Reminders whose moment lay before the booking are passed over.
std::pair<int, int64_t> apptReminderDue(const Row& row, const std::vector<ApptReminder>& list, int64_t now);

// The message for one appointment row: the template in the interface language with {ad},
// {tarih}, {saat}, {hizmet} and {personel} filled, on one line.
std::string fillApptTemplate(const std::string& tmpl, const Row& row);

// Whether the chat has a confirmed appointment that starts after now.
bool hasUpcomingAppt(const std::string& jid, int64_t now);

// Whether a local time lies in the reminders' quiet window (which may run past midnight).
bool apptQuietHours(const Reminders& r, int64_t unixMs);

struct ApptReminderDeps {
  Messenger* messenger = nullptr;
  std::function<void(std::string_view name, const json& payload)> emit;  // may be empty
  Clock* clock = nullptr;         // the pause after each sent reminder; null = no pause
  std::function<double()> rand;   // uniform in [0, 1); empty = 0
  std::stop_token stop;           // ends the pass early (the agent is closing)
};

// One reminder pass at `now` (Unix ms). Sends each due reminder, stores it in the chat as the
// agent's message and emits "message" {jid}; a failed send changes nothing and is tried again
// by the next pass. Does nothing while appointments or reminders are off, WhatsApp is not
// "bagli", or now lies in the quiet hours.
void apptReminderPass(const ApptReminderDeps& d, int64_t now);

}  // namespace kvt
