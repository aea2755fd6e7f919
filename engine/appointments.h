// Appointments: settings, services, staff, slots, booking, reminders and the owner's calendar.
#pragma once

namespace kvt {

// Adds the default "appointments" object as the tenth known settings key.
void registerApptDefaults();

}  // namespace kvt
