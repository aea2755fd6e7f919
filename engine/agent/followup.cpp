/*
 * Picks the quiet chats that are due a reminder, then writes and sends it. A pass narrows the
 * stored chats with a query, lets reminderDue decide for each row, fills the step's text and
 * records the send in the same row. That row carries the state between passes: its stage counts
 * the steps already sent and so indexes the next one. The stage, the window and the text must all
 * use the list from followUpSteps, or the index would point at a different step.
 */
#include "agent/followup.h"

#include <algorithm>
#include <cmath>

#include <re2/re2.h>

#include "agent/rules.h"
#include "appointments/appt_reminders.h"
#include "base/db.h"
#include "base/i18n.h"
#include "base/messenger.h"
#include "base/text.h"

namespace kvt {

namespace {

constexpr int64_t kLookBackMs = 172'800'000;  // 48 hours

std::string firstName(const std::string& name) {
  std::string out;
  for (uint32_t r : runes(trimSpace(name))) {
    if (isSpaceRune(r)) break;
    appendUtf8(out, r);
  }
  return out;
}

}  // namespace

// Unusable steps are dropped before counting, so with a blank first step, stage 0 means the second
// configured one.
std::vector<ReminderStep> followUpSteps(const Reminders& r) {
  std::vector<ReminderStep> out;
  for (const auto& s : r.Steps) {
    if (out.size() == 2) break;
    if (trimSpace(s.Text).empty() || !(s.After.v > 0)) continue;
    out.push_back(s);
  }
  return out;
}

int64_t waitMs(const ReminderStep& s) {
  double hours = s.After.v;
  if (s.Unit == "gun") hours *= 24;
  // A huge `after` stays a huge wait instead of overflowing.
  hours = std::min(std::max(hours, 0.25), 1e9);
  return int64_t(3'600'000.0 * hours);
}

// Steps of 24 hours and 3 "gun" give 48 + 24 + 72 = 144 hours.
int64_t followUpWindowMs(const Reminders& r) {
  int64_t w = kLookBackMs;
  for (const auto& s : followUpSteps(r)) w += waitMs(s);
  return w;
}

int reminderDue(const Reminders& r, int64_t now, const Conversation& c) {
  int64_t lastOut = std::max(c.LastOutAt, c.LastHumanAt);
  // Nothing is due if the shop never wrote or the customer wrote last; a tie counts as answered.
  if (lastOut == 0 || c.LastInAt >= lastOut) return 0;
  // A chat handed to a person waits for that person until it is given back to the agent.
  if (c.Status == "siparis" || c.Status == "devredildi" || c.AIEnabled == 0 || c.PausedUntil == -1 ||
      c.FollowupOff != 0)
    return 0;
  if (inQuietHours(r, now)) return 0;
  auto steps = followUpSteps(r);
  int64_t stage = std::max<int64_t>(c.ReminderStage, 0);
  if (stage >= int64_t(steps.size())) return 0;
  return now - lastOut >= waitMs(steps[size_t(stage)]) ? int(stage + 1) : 0;
}

std::string fillTemplate(const std::string& text, const Conversation& c) {
  // The pattern takes the space before "{ad}" with it, so "Merhaba {ad}," becomes "Merhaba," when
  // there is no name.
  static const RE2 ad(R"(\s?\{ad\})");
  std::string out = replaceAll(text, "{isletme}", trimSpace(getSettings().Business.Name));
  std::string first = firstName(c.Name);
  // The name goes in literally: a backslash in it must not read as a group reference.
  std::string rewrite = first.empty() ? "" : " " + replaceAll(first, "\\", "\\\\");
  RE2::GlobalReplace(&out, ad, rewrite);
  // A text that starts with "{ad}" gains a leading space from the rewrite.
  if (!out.empty() && out[0] == ' ') out.erase(0, 1);
  return replaceAll(out, " ,", ",");
}

void Agent::followupPass(int64_t now, std::stop_token st) {
  Settings s = agentSettings();
  if (!s.Reminders.Enabled || !s.Agent.Enabled) return;
  if (!d_.messenger || d_.messenger->Status() != "bagli") return;
  auto steps = followUpSteps(s.Reminders);
  if (steps.empty()) return;
  auto rows = qAll("SELECT * FROM conversations WHERE reminder_stage < ? AND last_in_at > ?",
                   {int64_t(steps.size()), now - followUpWindowMs(s.Reminders)});
  for (const Row& row : rows) {
    if (st.stop_requested()) return;
    Conversation c = convFromRow(row);
    if (s.Agent.ReplyScope == "rehber_disi" && c.IsSavedContact != 0) continue;
    int stage = reminderDue(s.Reminders, now, c);
    if (stage == 0) continue;
    if (hasUpcomingAppt(c.Jid, now)) continue;

    std::string text = fillTemplate(L(steps[size_t(stage - 1)].Text), c);
    if (s.Reminders.OptOutLine) text += "\n\n" + L("(Bu tür hatırlatmaları istemiyorsanız \"dur\" yazmanız yeterli.)");

    d_.messenger->Typing(c.Jid, true);
    bool awake = d_.clock->sleep(Millis(2500), st);
    d_.messenger->Typing(c.Jid, false);
    if (!awake) return;
    auto sent = d_.messenger->SendText(c.Jid, text);
    // The row stays unchanged on failure, so a later pass can try the same stage again.
    if (!sent.ok()) {
      logf("warn", "hatırlatma gönderilemedi: %v", sent.err);
      continue;
    }
    // Times from the agent's clock, so that the next step's wait runs on the same clock.
    int64_t at = this->now();
    addMessage(c.Jid, sent.value, "out", "temsilci", "text", text, "", true, at);
    // Both columns move together: the stage selects the next step, and last_out_at restarts its
    // wait from this reminder.
    mustRun("UPDATE conversations SET reminder_stage=?, last_out_at=? WHERE jid=?", {stage, at, c.Jid});
    logf("info", "hatırlatma %d gönderildi: %s", stage, c.Jid);
    if (!d_.clock->sleep(Millis(4000 + int64_t(5000 * d_.rand())), st)) return;
  }
}

}  // namespace kvt
