/*
 * Answers the appointment, service and staff channels with notYet handlers and registers the
 * default "appointments" settings.
 */
#include "appointments.h"

#include "app.h"

#include "json.h"
#include "settings.h"

namespace kvt {

namespace {
// Parsed only when registerApptDefaults runs, so a syntax mistake in this text throws at run time
// and does not stop the build.
constexpr std::string_view kApptDefaults = R"JSON({
"enabled":false,"slot_step":30,"min_notice_min":60,"horizon_days":30,"capacity":1,"default_duration":30,
"hours":{
  "mon":{"open":"09:00","close":"18:00","closed":false},
  "tue":{"open":"09:00","close":"18:00","closed":false},
  "wed":{"open":"09:00","close":"18:00","closed":false},
  "thu":{"open":"09:00","close":"18:00","closed":false},
  "fri":{"open":"09:00","close":"18:00","closed":false},
  "sat":{"open":"10:00","close":"16:00","closed":false},
  "sun":{"open":"10:00","close":"16:00","closed":true}},
"closed_dates":[],"allow_cancel":true,"notify_owner":true,"reminder_enabled":true
})JSON";
}  // namespace

// Each name goes to both on and notYet, so every channel gets a handler made for it.
void registerAppointments(App& app) {
  for (const char* n : {"appt:list", "appt:save", "appt:setStatus", "appt:delete", "appt:slots", "appt:exportIcs",
                        "services:list", "services:save", "services:delete", "staff:list", "staff:save",
                        "staff:delete"})
    app.on(n, notYet(n));
}

void registerApptDefaults() { registerSettingsDefault("appointments", json::parse(kApptDefaults)); }

}  // namespace kvt
