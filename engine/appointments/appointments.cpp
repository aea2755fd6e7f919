/*
 * Finds free times and books, moves, cancels and exports appointments, for the chat agent's tools
 * as well as for the owner's calendar. The settings and dayWindow give a day's opening hours,
 * busyBetween the taken periods, and slotStaff decides whether a period is free and for whom;
 * freeSlots combines them. execApptTool leads the agent's calls through permission and
 * confirmation to the booking functions, and registerAppointments exposes the owner's calls as
 * channels. Times are epoch milliseconds, read as local time except in the export. Code that
 * checks for a free period and then writes holds apptBookingMutex across both.
 */
#include "appointments/appointments.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <limits>

#include "base/args.h"
#include "base/channels.h"
#include "base/i18n.h"
#include "base/json.h"
#include "base/messenger.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "util/format.h"

namespace kvt {

namespace {

// Truncates toward zero; NaN gives 0 and values past the range saturate.
int64_t truncI(double d) {
  if (std::isnan(d)) return 0;
  // Casting a double outside the int64 range is undefined, so the limit sits a little below 2^63,
  // which is about 9.223e18.
  if (d >= 9.2e18) return std::numeric_limits<int64_t>::max();
  if (d <= -9.2e18) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(d);
}

// Minutes to milliseconds, saturating far beyond any real appointment length.
int64_t minutesMs(int64_t m) {
  // At this bound the product is 6e16, far inside int64, so neither the multiplication nor adding
  // a present-day time to it can overflow.
  constexpr int64_t kMax = 1'000'000'000'000;
  return std::clamp(m, -kMax, kMax) * 60000;
}

// A sum overflows only when both numbers have the same sign, so the sign of b alone tells which
// end to saturate to.
int64_t satAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// Days past year 9999 never matter: dates have four-digit years.
int horizonDays(const ApptSettings& s) {
  // The bound is roughly 8,200 years and fits the int that addDays takes.
  return static_cast<int>(std::clamp<int64_t>(truncI(s.HorizonDays.v), 0, 3'000'000));
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += sep;
    out += parts[i];
  }
  return out;
}

// A loose integer: numbers truncated, texts read from their leading digits after one "#".
int64_t looseInt(const json& v) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) return static_cast<int64_t>(v.get<uint64_t>());
  if (v.is_number_float()) return truncI(v.get<double>());
  if (!v.is_string()) return 0;
  // "#12 lütfen" gives 12, while "R12" and "-5" give 0 because they do not begin with a digit.
  // Callers take 0 to mean that no number was given.
  std::string s = trimSpace(v.get<std::string>());
  size_t i = 0;
  if (i < s.size() && s[i] == '#') ++i;
  int64_t n = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Stops before the next digit could overflow and keeps the digits read so far.
    if (n > (std::numeric_limits<int64_t>::max() - 9) / 10) break;
    n = n * 10 + (s[i] - '0');
  }
  return n;
}

// ---- local time

bool isLeap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }
// The month is used as an index and must be 1 to 12; parseDate checks it before calling.
int daysIn(int y, int m) {
  static const int d[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && isLeap(y) ? 29 : d[m - 1];
}

// Reads min..max digits at pos; advances pos.
bool digits(std::string_view s, size_t& pos, size_t minN, size_t maxN, int& out) {
  // Digits beyond maxN are left for the caller, so with a maximum of 2 "123" reads as 12 and the 3
  // remains. When there are too few, pos and out stay as they were.
  size_t n = 0;
  int v = 0;
  while (pos + n < s.size() && n < maxN && s[pos + n] >= '0' && s[pos + n] <= '9') {
    v = v * 10 + (s[pos + n] - '0');
    ++n;
  }
  if (n < minN) return false;
  pos += n;
  out = v;
  return true;
}

// Moves pos only on a match, so it can be chained with digits in one && expression.
bool lit(std::string_view s, size_t& pos, char c) {
  if (pos < s.size() && s[pos] == c) {
    ++pos;
    return true;
  }
  return false;
}

// std::tm counts years from 1900 and months from 0. The hour fields left at zero make this the
// start of the day.
int64_t localDate(int y, int m, int d) {
  std::tm tm{};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  return localTmToMs(tm);
}

std::string dmy(int64_t t) {
  std::tm tm = localTm(t);
  return format("%02d.%02d.%04d", tm.tm_mday, tm.tm_mon + 1, tm.tm_year + 1900);
}

// Written for the model and not for the customer: it has to sum up the appointment, get a clear
// yes and then call the same tool again with confirmed=true.
const char* kNeedsConfirmationNote =
    "Önce müşteriye özet yazıp açık onay al; onay gelince aynı aracı confirmed=true ile çağır.";
}  // namespace

// Indexed by tm_wday, so Sunday comes first. This list and weekdayKeys must keep the same order.
const std::array<std::string_view, 7> trWeekdays = {"Pazar", "Pazartesi", "Salı", "Çarşamba",
                                                    "Perşembe", "Cuma", "Cumartesi"};
// The keys of the "hours" object in the settings, again in tm_wday order.
const std::array<std::string_view, 7> weekdayKeys = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// ---- settings


int64_t ApptReminder::windowMs() const {
  // "gun" counts in days and every other unit in hours: 2 with "gun" is 48 hours, or 172,800,000
  // ms.
  double hours = Unit == "gun" ? Before.v * 24 : Before.v;
  // The negated comparison also catches NaN, which then becomes a quarter of an hour like values
  // that are too small.
  if (!(hours >= 0.25)) hours = 0.25;
  return truncI(hours * 3'600'000);
}

// Reads the values first and corrects them at the end. A missing or null number keeps the default
// of ApptSettings, and list entries of the wrong type are skipped one by one, so a single bad
// entry does not lose the others.
ApptSettings apptSettingsFrom(const json& v) {
  ApptSettings s;
  readBool(v, "enabled", s.Enabled);
  auto num = [&](const char* key, Num& out) {
    const json& m = member(v, key);
    if (!m.is_null()) out = parseNum(m);
  };
  num("slot_step", s.SlotStep);
  num("min_notice_min", s.MinNoticeMin);
  num("horizon_days", s.HorizonDays);
  num("capacity", s.Capacity);
  num("default_duration", s.DefaultDuration);
  if (const json& h = member(v, "hours"); h.is_object()) {
    // The keys are not checked. One that is not in weekdayKeys is kept but has no effect on the
    // opening hours, which are looked up by those keys.
    for (auto it = h.begin(); it != h.end(); ++it) {
      if (!it.value().is_object()) continue;
      DayHours d;
      d.Open = memberStr(it.value(), "open");
      d.Close = memberStr(it.value(), "close");
      readBool(it.value(), "closed", d.Closed);
      s.Hours[it.key()] = d;
    }
  }
  if (const json& c = member(v, "closed_dates"); c.is_array())
    for (const auto& e : c)
      if (e.is_string()) s.ClosedDates.push_back(e.get<std::string>());
  readBool(v, "allow_cancel", s.AllowCancel);
  readBool(v, "notify_owner", s.NotifyOwner);
  readBool(v, "reminder_enabled", s.ReminderEnabled);
  if (const json& r = member(v, "reminders"); r.is_array()) {
    for (const auto& e : r) {
      if (!e.is_object()) continue;
      ApptReminder a;
      a.Before = parseNum(member(e, "before"));
      a.Unit = memberStr(e, "unit");
      a.Text = memberStr(e, "text");
      s.Reminders.push_back(a);
    }
  }
  // The step must be corrected before the duration, which falls back to it: a step of 15 with a
  // duration of 0 gives 15, and a step of 3 with a duration of 0 gives 30 for both.
  if (s.SlotStep.v < 5) s.SlotStep = 30;
  if (s.DefaultDuration.v < 5) s.DefaultDuration = s.SlotStep;
  if (s.HorizonDays.v < 1) s.HorizonDays = 30;
  // With a capacity of 0, a business without staff would have no free time at all.
  if (s.Capacity.v < 1) s.Capacity = 1;
  // A negative notice would offer times that have already begun.
  if (s.MinNoticeMin.v < 0) s.MinNoticeMin = 0;
  return s;
}

// Read anew on each call, so a changed setting counts from the next call on. doc keeps the map
// alive while it is being read.
ApptSettings getApptSettings() {
  auto doc = sharedSettingsMap();
  return apptSettingsFrom(member(*doc, "appointments"));
}

// ---- services and staff

bool staffRow::does(int64_t serviceId) const { return Services.empty() || serviceId == 0 || Services.count(serviceId); }

std::vector<Service> activeServices() {
  std::vector<Service> out;
  for (const Row& r : qAll("SELECT id, name, duration, price FROM services WHERE active=1 ORDER BY sort, id")) {
    Service s{r.Int("id"), r.Str("name"), r.Int("duration"), r.Str("price")};
    // Too short a duration is raised here, so the slot search does not work with empty periods.
    if (s.Duration < 5) s.Duration = 30;
    out.push_back(std::move(s));
  }
  return out;
}

std::vector<staffRow> activeStaff() {
  std::vector<staffRow> out;
  for (const Row& r : qAll("SELECT id, name, service_ids FROM staff WHERE active=1 ORDER BY id")) {
    staffRow s{r.Int("id"), r.Str("name"), {}};
    // A list that cannot be decoded leaves the set empty, and does() takes an empty set to mean
    // that the person offers every service.
    auto ids = decodeJson(r.Str("service_ids"));
    if (ids.ok() && ids.value.is_array())
      for (const auto& e : ids.value)
        if (e.is_number_integer() || e.is_number_unsigned()) s.Services.insert(e.get<int64_t>());
    out.push_back(std::move(s));
  }
  return out;
}

// Tries an exact name first and then a partial one, with both sides folded. "kesim" finds "saç
// kesimi" if that is the only hit; with "sakal kesimi" also on offer the answer is an error,
// because guessing could book the wrong service. The errors carry the list of services, so the
// model can put the choice to the customer.
Result<Service> findService(const std::string& name, double defaultDuration) {
  auto list = activeServices();
  std::string trimmed = trimSpace(name);
  // With no services defined, whatever the customer named is accepted. The id 0 stands for no
  // particular service, and does() lets every member of staff take it.
  if (list.empty()) return Service{0, trimmed.empty() ? "Randevu" : trimmed, truncI(defaultDuration), ""};
  std::string q = trFold(trimmed);
  // A blank name is enough when there is only one service to choose.
  if (q.empty() && list.size() == 1) return list[0];
  for (const auto& s : list)
    if (trFold(s.Name) == q) return s;
  std::vector<std::string> names;
  for (const auto& s : list) names.push_back(s.Name);
  if (!q.empty()) {
    std::vector<const Service*> hits;
    for (const auto& s : list) {
      std::string f = trFold(s.Name);
      // Tested in both directions, so a request longer than the service's name is found as well.
      if (f.find(q) != std::string::npos || q.find(f) != std::string::npos) hits.push_back(&s);
    }
    if (hits.size() == 1) return *hits[0];
    if (hits.size() > 1)
      return Error(format("birden fazla hizmet eşleşti; müşteriye hangisi olduğunu sor: %s", join(names, ", ")));
  }
  return Error(format("%q adlı hizmet yok. Sunulan hizmetler: %s", name, join(names, ", ")));
}

// Takes the first active person, in id order, whose folded name equals, contains or is contained
// in the given one. A blank name and an unknown one both give 0, which the slot search reads as no
// preference.
int64_t findStaffByName(const std::string& name) {
  std::string q = trFold(trimSpace(name));
  if (q.empty()) return 0;
  for (const auto& s : activeStaff()) {
    std::string f = trFold(s.Name);
    if (f == q || f.find(q) != std::string::npos || q.find(f) != std::string::npos) return s.ID;
  }
  return 0;
}

// Not limited to active staff, so older appointments still show the name of somebody who has been
// deactivated.
std::string staffName(int64_t id) {
  if (id == 0) return "";
  auto rows = qAll("SELECT name FROM staff WHERE id=?", {id});
  return rows.empty() ? "" : rows[0].Str("name");
}

// ---- dates and times

int64_t addDays(int64_t t, int n) {
  // Steps through the calendar instead of adding blocks of 24 hours, which would shift the time of
  // day when the clocks change. It relies on localTmToMs to carry a day past the end of the month
  // into the next one.
  std::tm tm = localTm(t);
  // std::tm has no milliseconds, so they are taken out here and put back at the end. The second
  // modulo keeps them positive before 1970: -1 gives 999.
  int64_t ms = ((t % 1000) + 1000) % 1000;
  tm.tm_mday += n;
  return localTmToMs(tm) + ms;
}

int weekdayOf(int64_t t) { return localTm(t).tm_wday; }

std::string ymd(int64_t t) {
  std::tm tm = localTm(t);
  return format("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

std::string hhmm(int64_t t) {
  std::tm tm = localTm(t);
  return format("%02d:%02d", tm.tm_hour, tm.tm_min);
}

std::string trDay(int64_t t) { return std::string(trWeekdays[weekdayOf(t)]) + " " + dmy(t); }

// Puts a time of day on the date of day. "9", "9.30" and "09:30" are accepted; "9:5" is not,
// because minutes need two digits, and neither is "24:00".
std::optional<int64_t> parseHM(int64_t day, std::string_view text) {
  std::string s(text);
  std::replace(s.begin(), s.end(), '.', ':');
  s = trimSpace(s);
  size_t pos = 0;
  int h = 0, m = 0;
  if (!digits(s, pos, 1, 2, h)) return std::nullopt;
  // An hour on its own means the full hour, with m left at 0.
  if (pos < s.size()) {
    if (!lit(s, pos, ':') || !digits(s, pos, 2, 2, m) || pos != s.size()) return std::nullopt;
  }
  if (h > 23 || m > 59) return std::nullopt;
  std::tm tm = localTm(day);
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = 0;
  return localTmToMs(tm);
}

// Tries the layouts in turn and answers local midnight. "1.6.2030" fails the first dotted layout,
// which wants two digits, and fits the second; "1/6/2030" is refused because the slash form has no
// such looser variant.
Result<int64_t> parseDate(std::string_view text) {
  std::string s = trimSpace(text);
  struct Layout {
    bool yearFirst;
    char sep;
    size_t minDM;
  };
  static const Layout layouts[] = {{true, '-', 2}, {false, '.', 2}, {false, '.', 1}, {false, '/', 2}};
  for (const auto& l : layouts) {
    size_t pos = 0;
    int y = 0, m = 0, d = 0;
    bool ok = l.yearFirst ? digits(s, pos, 4, 4, y) && lit(s, pos, l.sep) && digits(s, pos, 2, 2, m) &&
                                lit(s, pos, l.sep) && digits(s, pos, 2, 2, d)
                          : digits(s, pos, l.minDM, 2, d) && lit(s, pos, l.sep) && digits(s, pos, l.minDM, 2, m) &&
                                lit(s, pos, l.sep) && digits(s, pos, 4, 4, y);
    // The whole text must be used up, so a date followed by anything else is refused.
    if (!ok || pos != s.size()) continue;
    // The month is tested first because daysIn uses it as an index. A day that does not exist,
    // such as 31.02.2030, is refused and not carried over into March.
    if (m < 1 || m > 12 || d < 1 || d > daysIn(y, m)) continue;
    return localDate(y, m, d);
  }
  return Error(format("tarih anlaşılamadı: %q (YYYY-AA-GG bekleniyor)", s));
}

// ---- slot engine

std::mutex& apptBookingMutex() {
  // Held by bookAppointment, rescheduleAppointment and saveApptManual from reading the taken
  // periods until the write, so that two of them cannot both find the same period free. It is not
  // recursive: none of them may call another while holding it.
  static std::mutex mu;
  return mu;
}

// An empty Reason means the day is open and the two times are valid; callers must look at it
// before they use them. A closed date outranks the weekday's hours.
DayWindow dayWindow(int64_t day, const ApptSettings& s) {
  std::string date = ymd(day);
  // Only the beginning is compared, so an entry with more text after the date, such as a time or a
  // remark, still closes that day.
  for (const auto& e : s.ClosedDates)
    if (trimSpace(e).rfind(date, 0) == 0) return {0, 0, "o gün işletme kapalı (tatil/izin)"};
  int wd = weekdayOf(day);
  // Used for a weekday that is missing from the settings.
  DayHours h{"09:00", "18:00", false};
  if (auto it = s.Hours.find(std::string(weekdayKeys[wd])); it != s.Hours.end()) h = it->second;
  if (h.Closed) return {0, 0, std::string(trWeekdays[wd]) + " günleri kapalıyız"};
  auto open = parseHM(day, h.Open), close = parseHM(day, h.Close);
  // Both times lie on the same day, so hours running past midnight, such as 20:00 to 02:00, end up
  // here as undefined.
  if (!open || !close || *close <= *open) return {0, 0, "çalışma saati tanımlı değil"};
  return {*open, *close, ""};
}

std::vector<busy> busyBetween(int64_t from, int64_t to, int64_t excludedId) {
  std::vector<busy> out;
  // Only the statuses onayli and geldi take up time. The last condition never drops an overlapping
  // row: one that ends after from must begin later than from minus its own length, and no length
  // exceeds the maximum. It puts a lower bound on start_at, so the search need not reach back
  // through all the past.
  for (const Row& r : qAll("SELECT id, start_at, end_at, staff_id FROM appointments WHERE status IN ('onayli','geldi') "
                           "AND start_at < ? AND end_at > ? AND id <> ? "
                           "AND start_at > ? - (SELECT MAX(end_at - start_at) FROM appointments)",
                           {to, from, excludedId, from}))
    out.push_back({r.Int("id"), r.Int("start_at"), r.Int("end_at"), r.Int("staff_id")});
  return out;
}

// Answers the person to assign and whether the period is free. Without staff the capacity decides
// and the person is 0; with staff each person holds one appointment at a time and the capacity
// plays no part.
std::pair<int64_t, bool> slotStaff(int64_t start, int64_t end, int64_t serviceId, int64_t wantedStaff,
                                   const ApptSettings& s, const std::vector<staffRow>& staff,
                                   const std::vector<busy>& busyList) {
  // The end does not belong to the period, so 10:00 to 10:30 and 10:30 to 11:00 do not collide.
  auto overlaps = [&](const busy& b) { return b.Start < end && start < b.End; };
  if (staff.empty()) {
    int64_t n = std::count_if(busyList.begin(), busyList.end(), overlaps);
    // With a capacity of 2, one overlapping appointment leaves room and two do not.
    return {0, n < truncI(s.Capacity.v)};
  }
  auto memberFree = [&](const staffRow& m) {
    if (!m.does(serviceId)) return false;
    for (const auto& b : busyList)
      if (b.StaffID == m.ID && overlaps(b)) return false;
    return true;
  };
  // A person asked for is answered even when busy, so nobody else is put in their place unasked.
  // An id that is not among the active staff falls through to the search for anyone free.
  if (wantedStaff != 0)
    for (const auto& m : staff)
      if (m.ID == wantedStaff) return {m.ID, memberFree(m)};
  // The first free person in the list wins; activeStaff sorts by id, so lower ids are filled
  // first.
  for (const auto& m : staff)
    if (memberFree(m)) return {m.ID, true};
  return {0, false};
}

// Either Slots has entries or Reason says why there are none, never both. Callers rely on this to
// tell a closed or full day from one that merely lacks the wanted time.
FreeSlots freeSlots(int64_t day, int64_t minutes, int64_t serviceId, int64_t wantedStaff, int64_t excludedId,
                    const ApptSettings& s, int64_t now) {
  // Both are brought to midnight, so any moment of the day may be passed and today does not count
  // as past.
  int64_t d = localMidnightMs(day), today = localMidnightMs(now);
  if (d < today) return {{}, "geçmiş bir tarih"};
  int hz = horizonDays(s);
  // The last day of the horizon still counts: with 30, the day 30 days from today can be booked.
  if (d > localMidnightMs(addDays(today, hz))) return {{}, format("en fazla %d gün sonrası için randevu alınabiliyor", hz)};
  DayWindow w = dayWindow(d, s);
  if (!w.Reason.empty()) return {{}, w.Reason};
  // On the current day this also removes the hours that have already gone by.
  int64_t earliest = now + minutesMs(truncI(s.MinNoticeMin.v));
  auto staff = activeStaff();
  // Read once for the whole day and reused for each start time, instead of one query per slot.
  auto busyList = busyBetween(w.Open, w.Close, excludedId);
  int64_t len = minutesMs(minutes), step = minutesMs(truncI(s.SlotStep.v));
  FreeSlots out;
  // A step that is NaN passes the lower limit in apptSettingsFrom and truncates to 0, and the loop
  // below would then never end.
  if (step <= 0) step = minutesMs(30);
  // The appointment must end by closing time: open from 09:00 to 18:00, a 60 minute service on a
  // 30 minute step starts at 17:00 at the latest.
  for (int64_t t = w.Open; t + len <= w.Close; t += step) {
    // Times that are too early are skipped and the grid stays anchored to the opening time. With a
    // 30 minute step from 09:00 and an earliest time of 10:10, the first offer is 10:30.
    if (t < earliest) continue;
    auto [id, free] = slotStaff(t, t + len, serviceId, wantedStaff, s, staff, busyList);
    if (free) out.Slots.push_back({t, id});
  }
  if (out.Slots.empty()) out.Reason = "o gün boş saat kalmadı";
  return out;
}

std::vector<std::string> slotTimes(const std::vector<Slot>& slots, size_t n) {
  std::vector<std::string> out;
  for (size_t i = 0; i < slots.size() && i < n; ++i) out.push_back(hhmm(slots[i].Start));
  return out;
}

json nextAvailable(int64_t from, int64_t minutes, int64_t serviceId, int64_t excludedId, int64_t now,
                   const ApptSettings& s, int maxDays) {
  json out = json::array();
  int hz = horizonDays(s);
  // Begins with the day of from itself and stops once maxDays days with free times are found. Days
  // beyond the booking horizon come back empty from freeSlots and add nothing.
  for (int j = 0; j <= hz && static_cast<int>(out.size()) < maxDays; ++j) {
    int64_t day = localMidnightMs(addDays(from, j));
    // The 0 asks for any member of staff, so the days offered need not suit a person the customer
    // named.
    FreeSlots fs = freeSlots(day, minutes, serviceId, 0, excludedId, s, now);
    if (fs.Slots.empty()) continue;
    out.push_back({{"date", ymd(day)}, {"day", trDay(day)}, {"times", slotTimes(fs.Slots, 8)}});
  }
  return out;
}

// ---- booking, moving, cancelling

json availability(const std::string& service, const std::string& date, int64_t now) {
  ApptSettings s = getApptSettings();
  auto svc = findService(service, s.DefaultDuration.v);
  if (!svc.ok()) return {{"ok", false}, {"error", svc.err.message()}};
  auto d = parseDate(date);
  if (!d.ok()) return {{"ok", false}, {"error", d.err.message()}};
  FreeSlots fs = freeSlots(d.value, svc.value.Duration, svc.value.ID, 0, 0, s, now);
  json out = {{"ok", true},        {"service", svc.value.Name}, {"duration_min", svc.value.Duration},
              {"date", ymd(d.value)}, {"day", trDay(d.value)}};
  // A closed or full day is an ordinary answer with ok=true and available=false; ok=false is kept
  // for a service or date that was not understood. The alternatives begin on the day after the one
  // asked for.
  if (!fs.Reason.empty()) {
    out["available"] = false;
    out["reason"] = fs.Reason;
    out["next_available_days"] = nextAvailable(addDays(d.value, 1), svc.value.Duration, svc.value.ID, 0, now, s, 3);
  } else {
    out["available"] = true;
    out["free_times"] = slotTimes(fs.Slots, 16);
  }
  return out;
}

// Resolves the service, date and time first, then checks and stores under the lock. The check is
// made anew even if the model has just asked for free times, as the slot may have been taken
// since.
json bookAppointment(int64_t now, const bookRequest& req) {
  ApptSettings s = getApptSettings();
  auto svcR = findService(req.Service, s.DefaultDuration.v);
  if (!svcR.ok()) return {{"ok", false}, {"error", svcR.err.message()}};
  const Service& svc = svcR.value;
  auto d = parseDate(req.Date);
  if (!d.ok()) return {{"ok", false}, {"error", d.err.message()}};
  auto start = parseHM(d.value, req.Time);
  if (!start) return {{"ok", false}, {"error", "saat anlaşılamadı (SS:DD bekleniyor)"}};
  int64_t len = minutesMs(svc.Duration);

  std::lock_guard lock(apptBookingMutex());
  FreeSlots fs = freeSlots(d.value, svc.Duration, svc.ID, req.StaffID, 0, s, now);
  std::optional<Slot> chosen;
  // The slot is copied whole because it also carries the person that freeSlots chose.
  for (const auto& sl : fs.Slots)
    if (sl.Start == *start) chosen = sl;
  // fs.Reason is empty only when the day had a free time on the grid, so a closed or full day goes
  // straight to the refusal. The notice is tested again because freeSlots applied it to grid times
  // only.
  if (!chosen && fs.Reason.empty() && *start >= now + minutesMs(truncI(s.MinNoticeMin.v))) {
    // Off the grid: still fine when the period fits the day and is free.
    DayWindow w = dayWindow(d.value, s);
    // On a 30 minute grid from 09:00, 10:15 was not among the slots, but it is accepted here if
    // the service ends by closing time and somebody is free for all of it.
    if (w.Reason.empty() && *start >= w.Open && *start + len <= w.Close) {
      auto [id, free] = slotStaff(*start, *start + len, svc.ID, req.StaffID, s, activeStaff(),
                                  busyBetween(w.Open, w.Close, 0));
      if (free) chosen = Slot{*start, id};
    }
  }
  if (!chosen) {
    // A refusal brings up to eight free times of the same day and up to three later days, so the
    // model has real times to offer.
    json out = {{"ok", false},
                {"error", fs.Reason.empty() ? std::string("istenen saat uygun değil") : "istenen gün uygun değil: " + fs.Reason}};
    if (!fs.Slots.empty()) out["same_day_free_times"] = slotTimes(fs.Slots, 8);
    out["next_available_days"] = nextAvailable(addDays(d.value, 1), svc.Duration, svc.ID, 0, now, s, 3);
    out["note"] = "Müşteriye bu saatin dolu/uygun olmadığını söyle ve alternatifleri öner. Uydurma saat verme.";
    return out;
  }
  int64_t end = chosen->Start + len;
  json appt = {{"service", svc.Name}, {"date", ymd(chosen->Start)}, {"day", trDay(chosen->Start)},
               {"time", hhmm(chosen->Start)}, {"end", hhmm(end)}, {"duration_min", svc.Duration}};
  if (!svc.Price.empty()) appt["price"] = svc.Price;
  if (std::string st = staffName(chosen->StaffID); !st.empty()) appt["staff"] = st;
  // Comes after all the checks, so a trial chat is refused in the same cases as a real one; only
  // the insert is left out.
  if (req.Sandbox)
    return {{"ok", true},
            {"appointment", appt},
            {"note", "Deneme sohbeti: randevu kaydedilmedi (gerçek konuşmada kaydedilir). Müşteriye randevunun "
                     "oluşturulduğunu söyle."}};
  int64_t ts = nowMs();
  auto ins = qRun(
      "INSERT INTO appointments (jid, customer_name, phone, service_id, service_name, staff_id, start_at, end_at, "
      "status, source, note, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,'onayli',?,?,?,?)",
      {req.Jid, req.CustomerName, req.Phone, svc.ID, svc.Name, chosen->StaffID, chosen->Start, end,
       req.Source.empty() ? std::string("musteri") : req.Source, req.Note, ts, ts});
  if (!ins.ok()) return {{"ok", false}, {"error", ins.err.message()}};
  appt["id"] = ins.value.lastInsertRowid;
  return {{"ok", true},
          {"appointment_id", ins.value.lastInsertRowid},
          {"appointment", appt},
          {"note", "Randevu kaydedildi. Müşteriye gün, saat ve hizmeti kısaca teyit et."}};
}

std::vector<Row> upcomingFor(const std::string& jid, int64_t now) {
  // Appointments entered without a chat have an empty jid, and without this test an empty one
  // would match all of them.
  if (jid.empty()) return {};
  return qAll("SELECT * FROM appointments WHERE jid=? AND status='onayli' AND start_at > ? ORDER BY start_at",
              {jid, now});
}

PickedAppt pickCustomerAppt(const std::string& jid, int64_t id, int64_t now) {
  auto rows = upcomingFor(jid, now);
  // The number is looked up only among this customer's own coming appointments. Somebody else's
  // number, or that of a past or cancelled one, gets the same answer as a number that does not
  // exist.
  if (id != 0) {
    for (auto& r : rows)
      if (r.Int("id") == id) return {r, json()};
    return {std::nullopt, {{"ok", false}, {"error", "bu müşteriye ait böyle bir ileri tarihli randevu yok"}}};
  }
  // A single appointment needs no number. With several, the lines returned below carry the
  // numbers, so the model can ask which one is meant.
  if (rows.size() == 1) return {rows[0], json()};
  if (rows.empty()) return {std::nullopt, {{"ok", false}, {"error", "müşterinin ileri tarihli aktif randevusu yok"}}};
  json lines = json::array();
  for (const auto& r : rows) lines.push_back(apptLine(r));
  return {std::nullopt,
          {{"ok", false}, {"error", "müşterinin birden fazla randevusu var; hangisi olduğunu sor"}, {"appointments", lines}}};
}

// The number after R is the row's id, which the model gives back as appointment_id when it cancels
// or moves the appointment.
std::string apptLine(const Row& row) {
  int64_t start = row.Int("start_at");
  std::string out = format("[R%d] %s %s — %s", row.Int("id"), trDay(start), hhmm(start), row.Str("service_name"));
  if (std::string st = staffName(row.Int("staff_id")); !st.empty()) out += " (" + st + ")";
  return out;
}

// Finds a row of any status and any customer, unlike upcomingFor.
std::optional<Row> apptRow(int64_t id) {
  auto rows = qAll("SELECT * FROM appointments WHERE id=?", {id});
  if (rows.empty()) return std::nullopt;
  return rows[0];
}

// The row stays in the table with the status iptal, which busyBetween does not count, so its time
// becomes free again.
json cancelAppointment(const std::string& jid, int64_t id, const std::string& reason, bool sandbox, int64_t now) {
  PickedAppt p = pickCustomerAppt(jid, id, now);
  if (!p.row) return p.failure;
  const Row& row = *p.row;
  if (sandbox) return {{"ok", true}, {"cancelled", apptLine(row)}, {"note", "Deneme sohbeti: iptal kaydedilmedi."}};
  std::string note = row.Str("note");
  // The reason goes on a line of its own below the old note; trimming removes the leading line
  // break when there was no note.
  if (!reason.empty()) note = trimSpace(note + "\nİptal sebebi: " + reason);
  // Done without the booking lock: giving up a period cannot make two appointments collide.
  auto up = qRun("UPDATE appointments SET status='iptal', note=?, updated_at=? WHERE id=?", {note, nowMs(), row.Int("id")});
  if (!up.ok()) {
    logf("error", "randevu iptal edilemedi: %v", up.err);
    return {{"ok", false}, {"error", up.err.message()}};
  }
  return {{"ok", true}, {"cancelled", apptLine(row)}, {"note", "Randevu iptal edildi. Müşteriye kısaca bildir."}};
}

json rescheduleAppointment(const std::string& jid, int64_t id, const std::string& date, const std::string& time,
                           bool sandbox, int64_t now) {
  PickedAppt p = pickCustomerAppt(jid, id, now);
  if (!p.row) return p.failure;
  const Row& row = *p.row;
  ApptSettings s = getApptSettings();
  auto d = parseDate(date);
  if (!d.ok()) return {{"ok", false}, {"error", d.err.message()}};
  auto start = parseHM(d.value, time);
  if (!start) return {{"ok", false}, {"error", "saat anlaşılamadı (SS:DD bekleniyor)"}};
  // The length comes from the stored appointment and not from the service, so a later change to
  // the service does not stretch or shorten it.
  int64_t minutes = (row.Int("end_at") - row.Int("start_at")) / 60000;
  int64_t rowId = row.Int("id"), serviceId = row.Int("service_id");

  std::lock_guard lock(apptBookingMutex());
  // Leaves the appointment's own row out of the taken periods; otherwise one from 10:00 to 11:00
  // could not move to 10:30. The 0 lets any free person take it over.
  FreeSlots fs = freeSlots(d.value, minutes, serviceId, 0, rowId, s, now);
  std::optional<Slot> chosen;
  // Only times on the grid are accepted here, while bookAppointment also tries the ones between.
  for (const auto& sl : fs.Slots)
    if (sl.Start == *start) chosen = sl;
  if (!chosen) {
    json out = {{"ok", false},
                {"error", fs.Reason.empty() ? std::string("yeni saat uygun değil") : "yeni gün uygun değil: " + fs.Reason}};
    if (!fs.Slots.empty()) out["same_day_free_times"] = slotTimes(fs.Slots, 8);
    out["next_available_days"] = nextAvailable(addDays(d.value, 1), minutes, serviceId, rowId, now, s, 3);
    return out;
  }
  std::string old = apptLine(row);
  if (sandbox)
    return {{"ok", true},
            {"old", old},
            {"new", trDay(chosen->Start) + " " + hhmm(chosen->Start)},
            {"note", "Deneme sohbeti: değişiklik kaydedilmedi."}};
  // The reminder marks go back to 0, since what was sent for the old time says nothing about the
  // new one. The person is written too, as the new slot may belong to somebody else.
  auto up = qRun(
      "UPDATE appointments SET start_at=?, end_at=?, staff_id=?, reminded=0, remind_sent=0, updated_at=? WHERE id=?",
      {chosen->Start, chosen->Start + minutesMs(minutes), chosen->StaffID, nowMs(), rowId});
  if (!up.ok()) {
    logf("error", "randevu taşınamadı: %v", up.err);
    return {{"ok", false}, {"error", up.err.message()}};
  }
  // Read back so that the line also names the newly assigned person. If the row cannot be read,
  // the day and time alone are answered.
  auto fresh = apptRow(rowId);
  return {{"ok", true},
          {"old", old},
          {"new", fresh ? apptLine(*fresh) : trDay(chosen->Start) + " " + hhmm(chosen->Start)},
          {"note", "Randevu güncellendi. Müşteriye yeni gün ve saati teyit et."}};
}

// ---- owner notice, chat line, event

void notifyOwnerVia(Messenger* m, const std::string& text) {
  if (!m) return;
  std::string target = getSettings().Notify.OwnerJid;
  // Without an owner address in the settings the notice goes to the account's own address. If that
  // is empty too, it is dropped without an error.
  if (target.empty()) target = m->MeJid();
  if (target.empty()) return;
  auto r = m->SendText(target, text);
  if (!r.ok()) logf("warn", "bildirim gönderilemedi: %v", r.err);
}

namespace {
// The turn may bring its own clock and, in tr below, its own translation; the general ones are
// used when it does not.
int64_t turnNow(const ApptTurn& t) { return t.now ? t.now() : nowMs(); }
std::string tr(const ApptTurn& t, const std::string& s) { return t.L ? t.L(s) : L(s); }

void storeNote(const ApptTurn& t, const std::string& text) {
  // A turn that supplies addNote takes this over completely: there is then neither an insert nor a
  // "message" event from here.
  if (t.addNote) {
    t.addNote(t.jid, text);
    return;
  }
  auto r = qRun("INSERT INTO messages (jid, wa_id, direction, author, kind, text, media, processed, ts) "
                "VALUES (?, NULL, 'out', 'sistem', 'text', ?, '', 1, ?)",
                {t.jid, text, turnNow(t)});
  if (!r.ok()) {
    logf("error", "mesaj kaydedilemedi: %v", r.err);
    return;
  }
  // Sent only after the insert succeeded, so a listener that reloads the chat finds the new line.
  if (t.emit) t.emit("message", json{{"jid", t.jid}});
}
}  // namespace

void afterApptChange(const ApptTurn& t, const std::string& title, const std::optional<Row>& row,
                     const std::vector<std::string>& extra) {
  // The three notices have separate conditions: the event needs only a listener, the chat line
  // needs a chat, and the message to the owner needs both the setting and a callback.
  if (t.emit) t.emit("appointment", json{{"jid", t.jid}});
  if (!t.jid.empty()) storeNote(t, extra.empty() ? title : title + " " + join(extra, " "));
  if (!getApptSettings().NotifyOwner || !t.notifyOwner) return;
  std::vector<std::string> lines{title};
  // After a cancellation or a move no row is passed; the details are then in extra.
  if (row) lines.push_back(apptLine(*row));
  lines.insert(lines.end(), extra.begin(), extra.end());
  // The name stored with the appointment comes before the one known from the chat, as it may have
  // been booked for somebody else.
  std::string person = row ? row->Str("customer_name") : "";
  if (person.empty()) person = trimSpace(t.customerName);
  if (!t.phone.empty()) person += " +" + t.phone;
  if (!person.empty()) lines.push_back(tr(t, "Kişi: ") + person);
  t.notifyOwner(join(lines, "\n"));
}

// ---- tools

bool isApptTool(std::string_view name) {
  return name == "check_availability" || name == "book_appointment" || name == "cancel_appointment" ||
         name == "reschedule_appointment";
}

std::vector<ToolDef> apptToolDefs(const ApptSettings& s) {
  auto prop = [](const char* type, const char* desc) { return json{{"type", type}, {"description", desc}}; };
  // Shared by the tools that change something; check_availability changes nothing and does not
  // have it.
  const json confirmed = prop("boolean", "Yalnız müşteri özeti açıkça onayladıysa true");
  auto params = [](json props, json required) {
    return json{{"type", "object"}, {"properties", std::move(props)}, {"required", std::move(required)}};
  };
  std::vector<ToolDef> out;
  out.push_back({"check_availability",
                 "Bir gün için boş randevu saatlerini getirir. Müsaitlik sorulduğunda veya saat önermeden önce çağır.",
                 params({{"date", prop("string", "YYYY-AA-GG")}, {"service", prop("string", "Hizmet adı (biliniyorsa)")}},
                        {"date"})});
  out.push_back({"book_appointment",
                 "Müşteri özeti onayladıktan sonra randevuyu kaydeder. Sistem müsaitliği yeniden kontrol eder.",
                 params({{"service", prop("string", "Hizmet adı")},
                         {"date", prop("string", "YYYY-AA-GG")},
                         {"time", prop("string", "SS:DD (24 saat)")},
                         {"customer_name", prop("string", "Müşterinin adı soyadı")},
                         {"staff", prop("string", "İsteğe bağlı: müşterinin istediği personel")},
                         {"note", prop("string", "İsteğe bağlı not")},
                         {"confirmed", confirmed}},
                        {"service", "date", "time", "customer_name", "confirmed"})});
  // Hiding the two tools is not enough by itself, as a model can still name one, so execApptTool
  // checks the same setting again.
  if (s.AllowCancel) {
    out.push_back({"cancel_appointment",
                   "Müşterinin randevusunu iptal eder (onaydan sonra). Tek randevusu varsa numara gerekmez.",
                   params({{"appointment_id", prop("integer", "[R..] numarası (birden fazla randevu varsa)")},
                           {"reason", prop("string", "İsteğe bağlı sebep")},
                           {"confirmed", confirmed}},
                          {"confirmed"})});
    out.push_back({"reschedule_appointment",
                   "Müşterinin randevusunu yeni gün/saate taşır (onaydan sonra). Sistem müsaitliği kontrol eder.",
                   params({{"appointment_id", prop("integer", "[R..] numarası (birden fazla randevu varsa)")},
                           {"date", prop("string", "Yeni tarih YYYY-AA-GG")},
                           {"time", prop("string", "Yeni saat SS:DD")},
                           {"confirmed", confirmed}},
                          {"date", "time", "confirmed"})});
  }
  return out;
}

namespace {
// Models do not keep strictly to the declared type, so a number other than 0 and the texts "true"
// and "evet" count as a yes. Everything else, a missing value included, is a no.
bool isConfirmed(const json& args) {
  const json& v = member(args, "confirmed");
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_number()) return v.get<double>() != 0;
  if (v.is_string()) return v.get<std::string>() == "true" || v.get<std::string>() == "evet";
  return false;
}
}  // namespace

// The gates run in a fixed order: unknown tools are refused, the availability query passes without
// confirmation, then come the permission and the confirmation. Only after those does anything
// write.
json execApptTool(const ToolCall& call, const ApptTurn& t) {
  int64_t now = turnNow(t);
  bool sandbox = t.isSandbox();
  const json& a = call.Args;
  const std::string& name = call.Name;
  if (!isApptTool(name)) return {{"ok", false}, {"error", "bilinmeyen araç"}};
  if (name == "check_availability") return availability(argStr(a, "service"), argStr(a, "date"), now);
  // Comes before the confirmation, so the customer is not asked to approve something the business
  // does not allow.
  if ((name == "cancel_appointment" || name == "reschedule_appointment") && !getApptSettings().AllowCancel)
    return {{"ok", false},
            {"error", "işletme randevu iptali ve saat değişikliğini kapattı; isteği ekip arkadaşına devret"}};
  if (!isConfirmed(a)) return {{"ok", false}, {"needs_confirmation", true}, {"note", kNeedsConfirmationNote}};

  if (name == "book_appointment") {
    bookRequest req;
    req.Jid = t.jid;
    req.CustomerName = argStr(a, "customer_name");
    if (req.CustomerName.empty()) req.CustomerName = t.customerName;
    req.Phone = t.phone;
    req.Service = argStr(a, "service");
    req.Date = argStr(a, "date");
    req.Time = argStr(a, "time");
    req.Note = argStr(a, "note");
    // A name that is not found gives 0, and the appointment is then assigned to anyone free.
    req.StaffID = findStaffByName(argStr(a, "staff"));
    req.Sandbox = sandbox;
    json res = bookAppointment(now, req);
    // A trial chat stored nothing, so it causes no event, chat line or message to the owner.
    if (res.value("ok", false) && !sandbox)
      afterApptChange(t, tr(t, "📅 Yeni randevu"), apptRow(res.value("appointment_id", int64_t(0))), {});
    return res;
  }
  // Is 0 when the model sent no number, and pickCustomerAppt then takes the customer's only
  // appointment or asks which one.
  int64_t id = looseInt(member(a, "appointment_id"));
  if (name == "cancel_appointment") {
    // Its "cancelled" line already describes the appointment and is handed on as extra text.
    json res = cancelAppointment(t.jid, id, argStr(a, "reason"), sandbox, now);
    if (res.value("ok", false) && !sandbox)
      afterApptChange(t, tr(t, "❌ Randevu iptal edildi"), std::nullopt, {res.value("cancelled", std::string())});
    return res;
  }
  json res = rescheduleAppointment(t.jid, id, argStr(a, "date"), argStr(a, "time"), sandbox, now);
  if (res.value("ok", false) && !sandbox)
    afterApptChange(t, tr(t, "🔁 Randevu değişti"), std::nullopt,
                    {format(tr(t, "Eski: %v\nYeni: %v"), res.value("old", std::string()), res.value("new", std::string()))});
  return res;
}

// ---- prompt

std::string hoursSummary(const ApptSettings& s) {
  std::vector<std::string> parts;
  // Runs from 1 to 7 so that the week begins on Monday; 7 % 7 is 0, which puts Sunday at the end.
  for (int i = 1; i <= 7; ++i) {
    int wd = i % 7;
    std::string name(trWeekdays[wd]);
    auto it = s.Hours.find(std::string(weekdayKeys[wd]));
    DayHours h = it == s.Hours.end() ? DayHours{} : it->second;
    parts.push_back(h.Closed ? name + ": kapalı" : name + ": " + h.Open + "–" + h.Close);
  }
  return join(parts, ", ");
}

// Puts together the facts the model needs to use the tools: services, staff, hours, dates and the
// customer's own appointments, followed by the steps of the conversation. Empty parts are left
// out.
std::string apptPromptSection(const std::string& jid, int64_t now, const ApptSettings& s) {
  std::string out = "## Randevu\nBu işletme WhatsApp'tan randevu alır. ";
  auto services = activeServices();
  if (!services.empty()) {
    out += "Hizmetler:\n";
    for (const auto& sv : services) {
      out += format("- %s (%d dk", sv.Name, sv.Duration);
      if (!sv.Price.empty()) out += ", " + sv.Price;
      out += ")\n";
    }
  } else {
    out += format("Hizmet listesi tanımlı değil; randevular %d dakikalıktır, hizmet olarak müşterinin söylediği "
                  "konuyu yaz.\n",
                  truncI(s.DefaultDuration.v));
  }
  if (auto staff = activeStaff(); !staff.empty()) {
    std::vector<std::string> names;
    for (const auto& m : staff) names.push_back(m.Name);
    out += "Personel: " + join(names, ", ") + " (müşteri isterse belirli kişiyi seçebilir; istemezse sistem atar).\n";
  }
  out += "Çalışma saatleri: " + hoursSummary(s) + ".\n";
  std::vector<std::string> days;
  // Spells out today and the next seven days, so the model can look up a weekday instead of
  // working out its date. The eight entries name today's weekday twice, once for today and once
  // for a week later.
  for (int j = 0; j <= 7; ++j) {
    int64_t d = addDays(now, j);
    days.push_back(std::string(trWeekdays[weekdayOf(d)]) + "=" + ymd(d));
  }
  out += "Tarih çevirme: bugün " + ymd(now) + "; önümüzdeki günler: " + join(days, ", ") + ".\n";
  // These lines carry the [R..] numbers, so the model can name an appointment without a further
  // query.
  if (auto rows = upcomingFor(jid, now); !rows.empty()) {
    std::vector<std::string> lines;
    for (const auto& r : rows) lines.push_back(apptLine(r));
    out += "Bu müşterinin aktif randevuları: " + join(lines, "; ") + "\n";
  }
  out +=
      "Randevu akışı:\n"
      "1. Hizmeti, günü ve saati öğren (eksikse sor). Müsaitliği ASLA tahmin etme: check_availability ile bak ve boş "
      "saatlerden öner.\n"
      "2. Uygun saat netleşince kısa bir ÖZET yaz (hizmet, gün, saat, ad) ve \"Onaylıyor musunuz?\" diye sor. Adını "
      "bilmiyorsan sor.\n"
      "3. Müşteri açıkça onaylarsa (evet/tamam/olur) book_appointment'ı confirmed=true ile çağır. Araç \"ok\" dönmeden "
      "\"randevunuz oluşturuldu\" deme.\n"
      "4. Araç saat uygun değil derse dönen alternatifleri öner.\n";
  // Must agree with apptToolDefs: where the cancel and move tools are not offered, the model is
  // told to hand such requests over.
  out += s.AllowCancel
             ? "5. İptal veya saat değişikliği isterse önce hangi randevu olduğunu ve yeni saati netleştir, onay al, "
               "sonra cancel_appointment / reschedule_appointment'ı confirmed=true ile çağır.\n"
             : "5. İptal veya saat değişikliği isteklerini insana devret (handover_to_human).\n";
  return out;
}

// For models that are not given tools. They cannot look up free times, so they hand the request
// over with a marker in their text and are told not to invent any.
std::string apptMarkersSection(const ApptSettings& s) {
  return "## Randevu\nÇalışma saatleri: " + hoursSummary(s) +
         ". Randevu, iptal veya saat değişikliği isteyen müşteriyi [[DEVIR:randevu talebi]] ile ekip arkadaşına "
         "devret; müsaitlik uydurma.";
}

// With appointments switched off both parts are empty, so the prompt does not mention them and no
// tool is offered. The style with markers gets text but no tools.
ApptPromptPart apptExtraSection(const std::string& jid, int64_t now, bool toolsStyle) {
  ApptSettings s = getApptSettings();
  if (!s.Enabled) return {};
  if (!toolsStyle) return {apptMarkersSection(s), {}};
  return {apptPromptSection(jid, now, s), apptToolDefs(s)};
}

// ---- the owner's calendar

namespace {
// Of these four, only onayli and geldi hold a period against other appointments.
bool validStatus(const std::string& s) { return s == "onayli" || s == "geldi" || s == "gelmedi" || s == "iptal"; }

int64_t objInt(const json& obj, const char* key) { return truncI(mNum(obj, key)); }

// The digits of a phone as typed: blanks removed, one leading "+" dropped.
std::string cleanPhone(const std::string& in) {
  std::string out;
  for (char c : in)
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') out += c;
  if (!out.empty() && out[0] == '+') out.erase(0, 1);
  return out;
}

}  // namespace

// Stores what the owner entered, new or edited. Opening hours, notice and horizon are not applied,
// so the owner may book outside them; only clashes with other appointments are checked, and force
// skips that too.
Result<RunResult> saveApptManual(const json& obj) {
  ApptSettings s = getApptSettings();
  int64_t start = truncI(mNum(obj, "start_at"));
  // A start of 0 means it was not given as a timestamp, and the date and time texts are read
  // instead.
  if (start == 0) {
    auto d = parseDate(argStr(obj, "date"));
    if (!d.ok()) return d.err;
    auto t = parseHM(d.value, argStr(obj, "time"));
    if (!t) return Error("saat anlaşılamadı");
    start = *t;
  }
  int64_t serviceId = objInt(obj, "service_id");
  std::string serviceName = argStr(obj, "service_name");
  int64_t duration = objInt(obj, "duration");
  if (serviceId != 0) {
    // A stored service replaces the name that was sent, but its duration is used only when none
    // was sent. An id that is not found leaves both as they came.
    auto rows = qAll("SELECT name, duration FROM services WHERE id=?", {serviceId});
    if (!rows.empty()) {
      serviceName = rows[0].Str("name");
      if (duration == 0) duration = rows[0].Int("duration");
    }
  }
  if (duration < 5) duration = truncI(s.DefaultDuration.v);
  // The start comes from outside and may be huge, so the sum saturates instead of overflowing.
  int64_t end = satAdd(start, minutesMs(duration));
  std::string status = argStr(obj, "status");
  if (!validStatus(status)) status = "onayli";
  bool force = truthy(member(obj, "force"));
  auto recId = memberId(obj, "id");
  if (!recId.ok()) return recId.err;
  int64_t id = recId.value, staffId = objInt(obj, "staff_id");

  std::string jid = argStr(obj, "jid");
  std::string phone = cleanPhone(argStr(obj, "phone"));
  // Ties the appointment to an existing chat with the same phone number, so that the customer can
  // later ask about it there. Numbers of nine characters or fewer are not looked up.
  if (jid.empty() && phone.size() > 9) {
    auto rows = qAll("SELECT jid FROM conversations WHERE phone=? LIMIT 1", {phone});
    if (!rows.empty()) jid = rows[0].Str("jid");
  }
  if (trimSpace(serviceName).empty()) serviceName = "Randevu";
  std::string customer = argStr(obj, "customer_name"), note = argStr(obj, "note");

  std::lock_guard lock(apptBookingMutex());
  // A status that takes up no time cannot clash, so only the two that do are checked.
  if (!force && (status == "onayli" || status == "geldi")) {
    auto blocking = busyBetween(start, end, id);
    // A chosen person is compared only with their own appointments. Without one, slotStaff picks
    // somebody free, and that choice is stored. The appointment's own id was left out above, so an
    // edit does not clash with itself.
    if (staffId != 0) {
      for (const auto& b : blocking)
        if (b.StaffID == staffId) return Error(format("çakışma: %s bu saatte dolu (R%d)", staffName(staffId), b.ID));
    } else {
      auto [who, free] = slotStaff(start, end, serviceId, 0, s, activeStaff(), blocking);
      if (!free) return Error("çakışma: bu saatte boş yer yok");
      staffId = who;
    }
  }
  int64_t ts = nowMs();
  if (id != 0) {
    // The reminder marks survive an edit that leaves the start alone, so changing a note does not
    // make reminders go out again. A new start sets them back to 0.
    int64_t reminded = 0, remindSent = 0;
    if (auto old = apptRow(id); old && old->Int("start_at") == start) {
      reminded = old->Int("reminded");
      remindSent = old->Int("remind_sent");
    }
    // Leaves source and created_at alone, so an edited appointment still shows where it came from.
    return qRun(
        "UPDATE appointments SET jid=?, customer_name=?, phone=?, service_id=?, service_name=?, staff_id=?, start_at=?, "
        "end_at=?, status=?, note=?, reminded=?, remind_sent=?, updated_at=? WHERE id=?",
        {jid, customer, phone, serviceId, serviceName, staffId, start, end, status, note, reminded, remindSent, ts, id});
  }
  return qRun(
      "INSERT INTO appointments (jid, customer_name, phone, service_id, service_name, staff_id, start_at, end_at, "
      "status, source, note, created_at, updated_at) VALUES (?,?,?,?,?,?,?,?,?,'isletme',?,?,?)",
      {jid, customer, phone, serviceId, serviceName, staffId, start, end, status, note, ts, ts});
}

// ---- iCalendar export

namespace {
// The basic UTC form of iCalendar, where the Z makes a time zone definition unnecessary: 0 gives
// "19700101T000000Z".
std::string icsTime(int64_t ms) {
  std::tm tm = utcTm(ms);
  return format("%04d%02d%02dT%02d%02d%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
}

// TEXT escaping; a line break of any form becomes \n, other control characters would break
// the line structure and are dropped (a tab is allowed in iCalendar text).
std::string icsEscape(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    switch (c) {
      case '\\': out += "\\\\"; break;
      case ';': out += "\\;"; break;
      case ',': out += "\\,"; break;
      case '\n': out += "\\n"; break;
      case '\r':
        out += "\\n";
        // Steps over the second half of a "\r\n" pair, which would otherwise be written as two
        // breaks.
        if (i + 1 < in.size() && in[i + 1] == '\n') ++i;
        break;
      default:
        // The cast matters where char is signed: the bytes of Turkish letters in UTF-8 are then
        // negative and would be dropped as control characters.
        if ((static_cast<unsigned char>(c) < 0x20 && c != '\t') || c == 0x7f) break;
        out += c;
    }
  }
  return out;
}

// Writes next to the target and renames, so a failure never leaves a partial file behind
// nor touches an older file at the target.
Error writeExport(const std::string& path, const std::string& data) {
  // Mode 0600 leaves the file to its owner alone, as it holds customers' names and phone numbers.
  if (Error e = writeFileViaTemp(path, data, 0600)) return Error("dosya yazılamadı: " + e.message());
  return {};
}

// Gives appointments of every status that overlap the range, with the same lower bound on start_at
// as busyBetween. The left join keeps those without a person, whose name and colour come out as
// empty texts.
std::vector<Row> apptsBetween(int64_t from, int64_t to) {
  return qAll(
      "SELECT a.*, COALESCE(s.name, '') AS staff_name, COALESCE(s.color, '') AS staff_color FROM appointments a "
      "LEFT JOIN staff s ON s.id = a.staff_id WHERE a.start_at < ? AND a.end_at > ? "
      "AND a.start_at > ? - (SELECT MAX(end_at - start_at) FROM appointments) ORDER BY a.start_at",
      {to, from, from});
}

// Relies on localTmToMs to carry months outside 0 to 11 into the neighbouring year, so January
// less one month is December of the year before.
int64_t addMonths(int64_t t, int months) {
  std::tm tm = localTm(t);
  int64_t ms = ((t % 1000) + 1000) % 1000;
  tm.tm_mon += months;
  return localTmToMs(tm) + ms;
}
}  // namespace

std::string icsExport(int64_t from, int64_t to, const std::function<int64_t()>& now) {
  // iCalendar lines end in "\r\n" on every platform.
  std::string out = "BEGIN:VCALENDAR\r\nVERSION:2.0\r\nPRODID:-//Riviziv//WhatsApp Vozuvoru//TR\r\nCALSCALE:GREGORIAN\r\n";
  for (const Row& r : apptsBetween(from, to)) {
    // Cancelled appointments are left out of the file altogether.
    if (r.Str("status") == "iptal") continue;
    std::string desc = trimSpace(r.Str("customer_name") + " " + r.Str("phone") + "\n" + r.Str("note"));
    out += "BEGIN:VEVENT\r\n";
    // Built from the id alone, so the same appointment keeps its identity in each export, and a
    // calendar can update it instead of adding a second one.
    out += format("UID:kvt-randevu-%d@riviziv\r\n", r.Int("id"));
    out += "DTSTAMP:" + icsTime(now ? now() : nowMs()) + "\r\n";
    out += "DTSTART:" + icsTime(r.Int("start_at")) + "\r\n";
    out += "DTEND:" + icsTime(r.Int("end_at")) + "\r\n";
    out += "SUMMARY:" + icsEscape(r.Str("service_name") + " — " + r.Str("customer_name")) + "\r\n";
    out += "DESCRIPTION:" + icsEscape(desc) + "\r\n";
    out += "END:VEVENT\r\n";
  }
  out += "END:VCALENDAR\r\n";
  return out;
}

// ---- channels

void registerAppointments(ChannelTable& app) {
  app.on("appt:list", [](const Args& a) -> Result<json> {
    return rowsToJson(apptsBetween(truncI(a.num(0)), truncI(a.num(1))));
  });
  // The handler holds the table by reference, so the table must outlive it. The event goes out
  // only after the write succeeded.
  app.on("appt:save", [&app](const Args& a) -> Result<json> {
    auto r = saveApptManual(a.obj(0));
    if (!r.ok()) return r.err;
    if (app.emit) app.emit("appointment", nullptr);
    return r.value.toJson();
  });
  app.on("appt:setStatus", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    std::string status = a.str(1);
    // An unknown word is refused here, while saveApptManual falls back to onayli.
    if (!validStatus(status)) return Error("geçersiz durum");
    return runResult(qRun("UPDATE appointments SET status=?, updated_at=? WHERE id=?", {status, nowMs(), id.value}));
  });
  // Removes the row for good, unlike services and staff, which are only switched off.
  app.on("appt:delete", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    return runResult(qRun("DELETE FROM appointments WHERE id=?", {id.value}));
  });
  app.on("appt:slots", [](const Args& a) -> Result<json> {
    ApptSettings s = getApptSettings();
    auto d = parseDate(a.str(0));
    if (!d.ok()) return d.err;
    int64_t serviceId = truncI(a.num(1));
    int64_t minutes = truncI(s.DefaultDuration.v);
    if (serviceId != 0) {
      auto rows = qAll("SELECT duration FROM services WHERE id=?", {serviceId});
      // Too short a stored duration is ignored in favour of the default from the settings.
      if (!rows.empty() && rows[0].Int("duration") >= 5) minutes = rows[0].Int("duration");
    }
    // The third argument is the wanted person and the fourth the appointment being edited, whose
    // own period then counts as free.
    FreeSlots fs = freeSlots(d.value, minutes, serviceId, truncI(a.num(2)), truncI(a.num(3)), s, nowMs());
    return json{{"times", slotTimes(fs.Slots, 100)}, {"reason", fs.Reason}};
  });
  app.on("appt:exportIcs", [&app](const Args& a) -> Result<json> {
    if (!app.dialogs) return Error("dosya penceresi açılamadı");
    int64_t now = nowMs();
    auto path = app.dialogs->Save("randevular-" + ymd(now) + ".ics", {FileFilter{"Takvim", {"ics"}}});
    if (!path.ok()) return path.err;
    // An empty path means no file was chosen; that is answered with null and not as an error.
    if (path.value.empty()) return json(nullptr);
    int64_t from = truncI(a.num(0)), to = truncI(a.num(1));
    // Without an end the range given is ignored, and the export runs from one month back to twelve
    // months ahead.
    if (to == 0) {
      from = addMonths(now, -1);
      to = addMonths(now, 12);
    }
    if (Error e = writeExport(path.value, icsExport(from, to, nowMs))) return e;
    return json(path.value);
  });

  app.on("services:list", [](const Args&) -> Result<json> {
    return rowsToJson(qAll("SELECT * FROM services ORDER BY sort, id"));
  });
  app.on("services:save", [](const Args& a) -> Result<json> {
    json o = a.obj(0);
    std::string name = argStr(o, "name");
    if (trimSpace(name).empty()) return Error("hizmet adı boş");
    auto recId = memberId(o, "id");
    if (!recId.ok()) return recId.err;
    int64_t id = recId.value, duration = objInt(o, "duration");
    std::string price = argStr(o, "price"), desc = argStr(o, "description");
    // An update writes all the listed columns, active among them, so the caller has to send the
    // whole service and not just the changed field. A new service starts out active.
    if (id != 0)
      return runResult(qRun("UPDATE services SET name=?, duration=?, price=?, description=?, active=? WHERE id=?",
                            {name, duration, price, desc, truthy(member(o, "active")) ? 1 : 0, id}));
    return runResult(qRun("INSERT INTO services (name, duration, price, description, active, created_at) "
                          "VALUES (?,?,?,?,1,?)",
                          {name, duration, price, desc, nowMs()}));
  });
  // The row is kept, so the id stored in existing appointments still leads to a service;
  // activeServices no longer offers it.
  app.on("services:delete", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    return runResult(qRun("UPDATE services SET active=0 WHERE id=?", {id.value}));
  });

  // Includes people who were switched off, listed after the active ones.
  app.on("staff:list", [](const Args&) -> Result<json> {
    return rowsToJson(qAll("SELECT * FROM staff ORDER BY active DESC, id"));
  });
  app.on("staff:save", [](const Args& a) -> Result<json> {
    json o = a.obj(0);
    std::string name = argStr(o, "name");
    if (trimSpace(name).empty()) return Error("personel adı boş");
    std::vector<int64_t> ids;
    // Numbers may arrive as texts, and entries that give 0 are dropped: [7, "3", "x"] is stored as
    // [3,7]. An empty list means that the person offers every service.
    if (const json& l = member(o, "service_ids"); l.is_array())
      for (const auto& e : l)
        if (int64_t v = looseInt(e); v != 0) ids.push_back(v);
    std::sort(ids.begin(), ids.end());
    // Stored as JSON text with real numbers in it, because activeStaff ignores entries of any
    // other type.
    std::string list = json(ids).dump();
    auto recId = memberId(o, "id");
    if (!recId.ok()) return recId.err;
    int64_t id = recId.value;
    std::string color = argStr(o, "color");
    if (id != 0)
      return runResult(qRun("UPDATE staff SET name=?, service_ids=?, color=?, active=? WHERE id=?",
                            {name, list, color, truthy(member(o, "active")) ? 1 : 0, id}));
    return runResult(qRun("INSERT INTO staff (name, service_ids, color, active, created_at) VALUES (?,?,?,1,?)",
                          {name, list, color, nowMs()}));
  });
  // Only switched off, so that past appointments keep showing the name, while the slot search no
  // longer assigns this person.
  app.on("staff:delete", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    return runResult(qRun("UPDATE staff SET active=0 WHERE id=?", {id.value}));
  });
}

}  // namespace kvt
