/*
 * Registers a handler for both backup channels, under their own names.
 */
#include "backup.h"

#include "app.h"

namespace kvt {

void registerBackup(App& app) {
  for (const char* n : {"backup:export", "backup:import"}) app.on(n, notYet(n));
}

}  // namespace kvt
