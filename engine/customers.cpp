/*
 * Registers the customer list and export channels with what notYet returns.
 */
#include "customers.h"

#include "app.h"

namespace kvt {

void registerCustomers(App& app) {
  for (const char* n : {"customers:list", "customers:export"}) app.on(n, notYet(n));
}

}  // namespace kvt
