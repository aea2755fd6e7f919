// The reply rules: whether the agent may answer a chat and the customer's "leave me alone"
// phrases. The night-time window of follow-ups and reminders is the settings' inQuietHours.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "agent/agent.h"
#include "base/settings.h"
#include "util/clock.h"

namespace kvt {

// Settings numbers as the agent may use them: not negative (a value that is no finite number
// reads as 0) and the first-reply delay's minimum not above its maximum.
void clampAgentNumbers(Settings& s);
// getSettings with the agent's numbers clamped.
Settings agentSettings();

// A number of seconds (or hours) as a duration, truncated; negative gives 0 and the value is
// capped far beyond any sensible setting.
Millis secondsToMillis(double seconds);
int64_t hoursToMillis(double hours);
// The end of a pause of the given hours from now (Unix ms): the span is truncated and capped in
// both directions like the durations above, so no value overflows; none for NaN.
std::optional<int64_t> pauseEnd(int64_t now, double hours);

// The first rule that forbids a reply, as the sentence shown to the owner; empty when the agent
// may reply. Reads the database only for the hourly limit.
std::string replyBlockReason(const Conversation& c, const Settings& s, int64_t now);
std::string replyBlockReason(const Conversation& c, const Settings& s);


// Whether the whole text is one of the opt-out phrases (case, punctuation and polite words
// aside).
bool isOptOut(std::string_view text);

}  // namespace kvt
