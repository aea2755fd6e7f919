// Decoded app-state mutations to local store updates and typed events.
#pragma once

#include <memory>
#include <utility>
#include <vector>

#include "appstate/codec.h"
#include "store/interfaces.h"
#include "types/event.h"
#include "util/log.h"

namespace wa::appstate {

// What the client hands the event layer: its device, logger and the two options read here.
struct EventDeps {
  std::shared_ptr<store::Device> Device;
  kvt::LoggerPtr Log;
  bool EmitAppStateEventsOnFullSync = false;
  bool AppStateDebugLogs = false;
};

class AppStateEvents {
 public:
  explicit AppStateEvents(EventDeps deps);

  // Applies the mutations in order and appends their events (when events is given). Only a
  // failed contact batch is an error, and then no mutation is handled.
  kvt::Error collectEventsToDispatch(const store::Ctx& ctx, const WAPatchName& name,
                                     const std::vector<Mutation>& mutations, bool fullSync,
                                     std::vector<Event>* events);
  std::pair<std::vector<Mutation>, std::vector<store::ContactEntry>> filterContacts(
      const std::vector<Mutation>& mutations);
  // Store update of one mutation, then its event (or none). Store errors are logged.
  Event dispatchAppState(const store::Ctx& ctx, const WAPatchName& name, bool fullSync,
                         const Mutation& m);

 private:
  kvt::Error storeNCTSalt(const store::Ctx& ctx, const std::string& salt);
  kvt::Error clearNCTSalt(const store::Ctx& ctx);
  kvt::Error storeRootSecrets(const store::Ctx& ctx, const JID& chat, const Mutation& m);

  EventDeps d_;
};

}  // namespace wa::appstate
