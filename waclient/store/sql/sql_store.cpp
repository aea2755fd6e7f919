/*
 * Ties one device's store to the container it shares: the constructor keeps the container and the
 * device's JID text, and the helpers pass database access, logging and transactions on to the
 * container.
 */
#include "store/sql/sql_store.h"

#include "store/sql/container.h"

namespace wa::store::sql {

SQLStore::SQLStore(std::shared_ptr<Container> container, const wa::JID& device)
    : Owner(std::move(container)), JID(device.String()) {}

DB& SQLStore::db() { return Owner->db(); }

kvt::LoggerPtr SQLStore::logFor(const Ctx& ctx) const { return ctx.log ? ctx.log : Owner->log(); }

kvt::Error SQLStore::DoDecryptionTxn(const Ctx& ctx,
                                     const std::function<kvt::Error(const Ctx&)>& fn) {
  return Owner->db().Transaction(ctx, fn);
}

}  // namespace wa::store::sql
