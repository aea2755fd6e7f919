/*
 * Picks the appointment reminders that are due, fills their templates and sends them as chat
 * messages. A pass takes the usable reminders from the settings, sorted by window, reads the
 * confirmed future appointments that still have some left, and lets apptReminderDue decide for
 * each row. The row's `reminded` counter carries the progress from one pass to the next: it is a
 * position in that sorted list, so the order of the list is part of its meaning. The counter is
 * written after a send, so what was not sent comes up again.
 */
#include "appointments/appt_reminders.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>

#include "base/i18n.h"
#include "base/messenger.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "util/clock.h"

namespace kvt {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

std::string firstWord(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && isBlank(s[i])) ++i;
  size_t j = i;
  while (j < s.size() && !isBlank(s[j])) ++j;
  return std::string(s.substr(i, j - i));
}


// Runs of white space become one blank, none at either end.
std::string oneLine(std::string_view s) {
  std::string out;
  bool gap = false;
  for (char c : s) {
    if (isBlank(c)) {
      // A gap is noted only once there is text before it and written only when more text follows,
      // so both ends come out bare: "  a \n b " gives "a b".
      gap = !out.empty();
      continue;
    }
    if (gap) out += ' ';
    gap = false;
    out += c;
  }
  return out;
}

}  // namespace

std::vector<ApptReminder> apptReminderList(const ApptSettings& s) {
  std::vector<ApptReminder> out;
  for (const ApptReminder& r : s.Reminders) {
    // The limit counts usable reminders, not stored ones: with the texts "", "A" and "B" and
    // positive windows, A and B are taken.
    if (out.size() == 2) break;
    if (trimSpace(r.Text).empty() || !(r.Before.v > 0)) continue;
    out.push_back(r);
  }
  // Longest window first puts the list in the order in which the reminders come due, which the
  // `reminded` counter relies on.
  std::stable_sort(out.begin(), out.end(),
                   [](const ApptReminder& a, const ApptReminder& b) { return a.windowMs() > b.windowMs(); });
  return out;
}

std::pair<int, int64_t> apptReminderDue(const Row& row, const std::vector<ApptReminder>& list, int64_t now) {
  int64_t start = row.Int("start_at"), reminded = row.Int("reminded"), created = row.Int("created_at");
  int64_t n = static_cast<int64_t>(list.size());
  if (now >= start || reminded >= n) return {-1, reminded};
  int64_t left = start - now;
  int64_t p = -1;
  // The last match wins, which is the shortest window already reached. With windows of 24 h and 2
  // h, 90 minutes left and reminded 0, both match, p ends at 1 and the counter becomes 2, so the
  // 24 h text is dropped instead of sent late.
  for (int64_t i = std::max<int64_t>(reminded, 0); i < n; ++i)
    if (list[size_t(i)].windowMs() >= left) p = i;
  if (p < 0) return {-1, reminded};
  // Booked after the moment this reminder was meant to go out: it is passed over.
  if (start - list[size_t(p)].windowMs() < created) return {-1, p + 1};
  return {static_cast<int>(p), p + 1};
}

std::string fillApptTemplate(const std::string& tmpl, const Row& row) {
  std::string text = L(tmpl);
  int64_t start = row.Int("start_at");
  // Each value is looked up only when its placeholder occurs.
  const std::pair<std::string_view, std::function<std::string()>> fills[] = {
      {"{ad}", [&] { return firstWord(row.Str("customer_name")); }},
      {"{tarih}", [&] { return custDay(localTm(start)); }},
      {"{saat}", [&] { return hhmm(start); }},
      {"{hizmet}", [&] { return row.Str("service_name"); }},
      {"{personel}", [&] { return staffName(row.Int("staff_id")); }},
  };
  // Values are appended to a separate text and not scanned again, so a customer name that contains
  // "{saat}" stays as it is.
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool hit = false;
    if (text[i] == '{') {
      for (const auto& [key, value] : fills) {
        if (text.compare(i, key.size(), key) == 0) {
          out += value();
          i += key.size();
          hit = true;
          break;
        }
      }
    }
    if (!hit) out += text[i++];
  }
  // An empty value leaves a blank before the comma: "Merhaba {ad}, yarın" without a name becomes
  // "Merhaba , yarın" and then "Merhaba, yarın".
  return oneLine(replaceAll(out, " ,", ","));
}

// A failed query also reads as no appointment, since qAll returns no rows then.
bool hasUpcomingAppt(const std::string& jid, int64_t now) {
  return !qAll("SELECT 1 FROM appointments WHERE jid=? AND status='onayli' AND start_at>? LIMIT 1", {jid, now})
              .empty();
}

bool apptQuietHours(const Reminders& r, int64_t unixMs) { return inQuietHours(r, unixMs); }

void apptReminderPass(const ApptReminderDeps& d, int64_t now) {
  Settings settings = getSettings();
  ApptSettings s = getApptSettings();
  if (!s.Enabled || !s.ReminderEnabled || !d.messenger || d.messenger->Status() != "bagli") return;
  std::vector<ApptReminder> list = apptReminderList(s);
  if (list.empty()) return;
  // Quiet hours hold everything back, pass-overs included, so nothing moves until they end.
  if (apptQuietHours(settings.Reminders, now)) return;

  // The soonest appointments come first, so they are served before a pass that ends early.
  auto rows = qAll(
      "SELECT id, jid, customer_name, service_name, staff_id, start_at, status, created_at, reminded, remind_sent "
      "FROM appointments WHERE status='onayli' AND reminded<? AND jid IS NOT NULL AND jid<>'' AND start_at>? "
      "ORDER BY start_at, id",
      {int64_t(list.size()), now});
  for (const Row& row : rows) {
    int64_t id = row.Int("id");
    auto [p, n] = apptReminderDue(row, list, now);
    if (p < 0) {
      // A passed-over reminder moves the counter without a message; a row that is merely not due
      // yet costs no write.
      if (n != row.Int("reminded")) mustRun("UPDATE appointments SET reminded=? WHERE id=?", {n, id});
      continue;
    }
    std::string jid = row.Str("jid");
    std::string text = fillApptTemplate(list[size_t(p)].Text, row);
    auto sent = d.messenger->SendText(jid, text);
    if (!sent.ok()) {
      logf("warn", "randevu hatırlatması gönderilemedi: %v", sent.err);
      continue;
    }
    // Stored as processed, like a follow-up: the model sees it in the history without
    // answering it as a new customer message.
    auto stored = qRun(
        "INSERT INTO messages (jid, wa_id, direction, author, kind, text, media, processed, ts) "
        "VALUES (?, ?, 'out', 'temsilci', 'text', ?, '', 1, ?)",
        {jid, sent.value.empty() ? SqlParam(nullptr) : SqlParam(sent.value), text, now});
    if (!stored.ok()) {
      // Only logged: the message has already gone out, so the counter below must still move or the
      // customer would get it again.
      logf("error", "mesaj kaydedilemedi: %v", stored.err);
    } else if (d.emit) {
      d.emit("message", json{{"jid", jid}});
    }
    // `reminded` jumps to n, which may skip positions, while remind_sent counts the messages
    // really sent.
    mustRun("UPDATE appointments SET reminded=?, remind_sent=remind_sent+1 WHERE id=?", {n, id});
    logf("info", "randevu hatırlatması %d gönderildi: R%d", p + 1, id);
    if (d.clock) {
      double r = d.rand ? d.rand() : 0;
      // The pause runs from 3000 ms to just under 7000 ms, 5000 ms for r = 0.5. This row is
      // already stored when the pass ends here.
      if (!d.clock->sleep(Millis(3000 + static_cast<int64_t>(4000 * r)), d.stop)) return;
    }
  }
}

}  // namespace kvt
