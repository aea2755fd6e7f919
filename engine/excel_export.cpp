/*
 * Registers the order export channel with what notYet returns.
 */
#include "excel_export.h"

#include "app.h"

namespace kvt {

void registerOrderExport(App& app) {
  for (const char* n : {"orders:export"}) app.on(n, notYet(n));
}

}  // namespace kvt
