// Follow-up reminders: up to two short messages to a customer who went quiet after the shop
// wrote to them, at the waits of `reminders.steps`, sent by the agent's reminder loop.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "base/settings.h"

namespace kvt {

// The steps that can go out: non-blank text and a positive `after`, at most the first two.
std::vector<ReminderStep> followUpSteps(const Reminders& r);

// The wait of a step in ms: hours (days for "gun"), never below a quarter of an hour.
int64_t waitMs(const ReminderStep& s);

// How far back a customer's last message may lie for the chat still to be followed up.
int64_t followUpWindowMs(const Reminders& r);

// The stage (1 or 2) due for the chat at now, or 0.
int reminderDue(const Reminders& r, int64_t now, const Conversation& c);

// The step text with "{isletme}" and "{ad}" filled in.
std::string fillTemplate(const std::string& text, const Conversation& c);

}  // namespace kvt
