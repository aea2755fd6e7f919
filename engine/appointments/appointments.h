// Appointments: settings, services, staff, slots, booking, reminders and the owner's calendar.
//
// Every date and clock time here is the engine's local time; instants are Unix epoch
// milliseconds (int64_t). Dates are YYYY-MM-DD in results for the model, DD.MM.YYYY for people.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/db.h"
#include "base/json.h"
#include "base/settings.h"
#include "model/models.h"
#include "util/error.h"

namespace kvt {

struct ChannelTable;
class Messenger;

// ---- settings, services, staff

struct DayHours {
  std::string Open, Close;
  bool Closed = false;
};

struct ApptReminder {
  Num Before;
  std::string Unit;  // "gun" = days, anything else = hours
  std::string Text;
  int64_t windowMs() const;
};

struct ApptSettings {
  bool Enabled = false;
  Num SlotStep, MinNoticeMin, HorizonDays, Capacity, DefaultDuration;
  std::map<std::string, DayHours> Hours;
  std::vector<std::string> ClosedDates;
  bool AllowCancel = false, NotifyOwner = false, ReminderEnabled = false;
  std::vector<ApptReminder> Reminders;
};

// Turkish weekday names and the settings' weekday keys, by weekday number (Sunday = 0).
extern const std::array<std::string_view, 7> trWeekdays;
extern const std::array<std::string_view, 7> weekdayKeys;

// Adds the default "appointments" object as the tenth known settings key.
// Decodes an "appointments" value and applies the clamps (used by getApptSettings).
ApptSettings apptSettingsFrom(const json& v);
ApptSettings getApptSettings();

struct Service {
  int64_t ID = 0;  // 0 = the free-text service
  std::string Name;
  int64_t Duration = 0;  // minutes
  std::string Price;
};

struct staffRow {
  int64_t ID = 0;
  std::string Name;
  std::set<int64_t> Services;  // empty = every service
  bool does(int64_t serviceId) const;
};

std::vector<Service> activeServices();
std::vector<staffRow> activeStaff();
Result<Service> findService(const std::string& name, double defaultDuration);
int64_t findStaffByName(const std::string& name);
std::string staffName(int64_t id);

// ---- local dates and times

// A clock time (H:MM, H.MM or H) on the calendar day of `day`.
std::optional<int64_t> parseHM(int64_t day, std::string_view text);
// A calendar date at local midnight: YYYY-MM-DD, DD.MM.YYYY, D.M.YYYY or DD/MM/YYYY.
Result<int64_t> parseDate(std::string_view text);
// The same clock time n calendar days later (n may be negative).
int64_t addDays(int64_t t, int n);
int weekdayOf(int64_t t);      // Sunday = 0
std::string ymd(int64_t t);    // YYYY-MM-DD
std::string hhmm(int64_t t);   // HH:MM
std::string trDay(int64_t t);  // "Pazartesi 06.01.2025"

// ---- slot engine

struct Slot {
  int64_t Start = 0;
  int64_t StaffID = 0;
};

struct busy {
  int64_t ID = 0, Start = 0, End = 0, StaffID = 0;
};

struct DayWindow {
  int64_t Open = 0, Close = 0;
  std::string Reason;  // empty when the day has a window
};

DayWindow dayWindow(int64_t day, const ApptSettings& s);
std::vector<busy> busyBetween(int64_t from, int64_t to, int64_t excludedId);
std::pair<int64_t, bool> slotStaff(int64_t start, int64_t end, int64_t serviceId, int64_t wantedStaff,
                                   const ApptSettings& s, const std::vector<staffRow>& staff,
                                   const std::vector<busy>& busyList);

struct FreeSlots {
  std::vector<Slot> Slots;
  std::string Reason;  // set when Slots is empty
};
FreeSlots freeSlots(int64_t day, int64_t minutes, int64_t serviceId, int64_t wantedStaff, int64_t excludedId,
                    const ApptSettings& s, int64_t now);
std::vector<std::string> slotTimes(const std::vector<Slot>& slots, size_t n);
// [{date, day, times}], in day order, at most maxDays entries.
json nextAvailable(int64_t from, int64_t minutes, int64_t serviceId, int64_t excludedId, int64_t now,
                   const ApptSettings& s, int maxDays);

// Serialises every free check with the write that follows it (agent booking and moving, the
// owner's save), so that two requests never both take the last place.
std::mutex& apptBookingMutex();

// ---- booking, moving, cancelling

struct bookRequest {
  std::string Jid, CustomerName, Phone, Service, Date, Time, Note;
  int64_t StaffID = 0;
  std::string Source;  // empty = "musteri"
  bool Sandbox = false;
};

json availability(const std::string& service, const std::string& date, int64_t now);
json bookAppointment(int64_t now, const bookRequest& req);
std::vector<Row> upcomingFor(const std::string& jid, int64_t now);

struct PickedAppt {
  std::optional<Row> row;
  json failure;  // set when row is empty
};
PickedAppt pickCustomerAppt(const std::string& jid, int64_t id, int64_t now);
std::string apptLine(const Row& row);
std::optional<Row> apptRow(int64_t id);
json cancelAppointment(const std::string& jid, int64_t id, const std::string& reason, bool sandbox, int64_t now);
json rescheduleAppointment(const std::string& jid, int64_t id, const std::string& date, const std::string& time,
                           bool sandbox, int64_t now);

// ---- the agent's side: tools, prompt section

// What the appointment tools take from the agent's turn.
struct ApptTurn {
  std::string jid;       // the chat
  bool sandbox = false;  // the turn's Sandbox flag
  std::string purpose;   // the turn's usage purpose ("deneme" in the test chat)
  std::string customerName, phone;  // the chat's stored conversation name and phone
  std::function<void(std::string_view name, const json& payload)> emit;  // the engine's event function
  std::function<int64_t()> now;     // the agent's clock, Unix ms; empty = nowMs
  // The owner's WhatsApp notice; see notifyOwnerVia.
  std::function<void(const std::string& text)> notifyOwner;
  // Stores the appointment line in the chat's history; empty = a "sistem" note written here.
  std::function<void(const std::string& jid, const std::string& text)> addNote;
  // Translates an engine text into the interface language; empty = L of the engine.
  std::function<std::string(const std::string& text)> L;

  // Nothing is written in the owner's test chat or in any other sandboxed turn.
  bool isSandbox() const { return sandbox || purpose == "deneme"; }
};

// Sends a notice to the owner's chat (notify.owner_jid, else the linked account); does nothing
// while neither is known; a failed send is logged.
void notifyOwnerVia(Messenger* m, const std::string& text);

// Event, chat line and owner notice after a stored change.
void afterApptChange(const ApptTurn& t, const std::string& title, const std::optional<Row>& row,
                     const std::vector<std::string>& extra);

bool isApptTool(std::string_view name);
std::vector<ToolDef> apptToolDefs(const ApptSettings& s);
// Runs one appointment tool call; the map is the tool's answer to the model.
json execApptTool(const ToolCall& call, const ApptTurn& t);

std::string hoursSummary(const ApptSettings& s);
std::string apptPromptSection(const std::string& jid, int64_t now, const ApptSettings& s);
// The short section of the "markers" reply style: opening hours and a handover rule.
std::string apptMarkersSection(const ApptSettings& s);

// The appointment part of the prompt's extra sections for one turn: empty text and no tools
// while appointments are off; in the "tools" style the section and the declarations, in the
// "markers" style the short section alone.
struct ApptPromptPart {
  std::string text;
  std::vector<ToolDef> tools;
};
ApptPromptPart apptExtraSection(const std::string& jid, int64_t now, bool toolsStyle);

// ---- the owner's calendar

// The owner's create-or-update of one appointment, with the conflict checks unless `force`.
Result<RunResult> saveApptManual(const json& obj);
// The appointments of [from, to) as an iCalendar text (cancelled ones left out); `now` stamps
// each event.
std::string icsExport(int64_t from, int64_t to, const std::function<int64_t()>& now = nowMs);

// The appointment, service and staff channels.
void registerAppointments(ChannelTable& app);

}  // namespace kvt
