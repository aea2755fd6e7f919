// App-state input from the server and the phone: index JSON, recovery snapshots (gzip),
// patches and decoded mutations (their times at any value, applied to the stores as events)
// never crash; a decoded index encodes and decodes back to itself.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "appstate/codec.h"
#include "appstate/events.h"
#include "appstate/index_json.h"
#include "store/device.h"
#include "wa/memory_appstate_store.h"
#include "waServerSync/WAWebProtobufsServerSync.pb.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"
#include "waSyncdSnapshotRecovery/WAWebProtobufsSyncdSnapshotRecovery.pb.h"

namespace {

struct FuzzProcessor : wa::appstate::Processor {
  using Processor::Processor;
  using Processor::decodePatches;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t mode = data[0] % 4;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (mode == 0) {
    auto r = wa::appstate::decodeIndexJSON(in);
    if (r.ok()) {
      auto again = wa::appstate::decodeIndexJSON(wa::appstate::encodeIndexJSON(r.value));
      if (!again.ok() || again.value != r.value) std::abort();
    }
    return 0;
  }
  auto st = std::make_shared<wa::fakes::MemoryAppStateStore>();
  st->keys["k"] = {std::string(32, 'k'), "", 1};
  auto dev = std::make_shared<wa::store::Device>();
  dev->SetAllStores(st);
  FuzzProcessor p(dev, nullptr);
  wa::store::Ctx ctx;
  if (mode == 3) {
    // A mutation as it comes out of a patch whose MACs held: index and value as the peer chose.
    WAWebProtobufSyncAction::SyncActionData action;
    if (!action.ParseFromArray(in.data(), int(in.size()))) return 0;
    auto index = wa::appstate::decodeIndexJSON(action.index());
    if (!index.ok()) return 0;
    wa::appstate::Mutation m;
    m.Operation = action.version() & 1;
    m.Index = std::move(index.value);
    m.Action = std::make_shared<WAWebProtobufSyncAction::SyncActionValue>(action.value());
    wa::appstate::AppStateEvents events({dev, nullptr, true, false});
    std::vector<wa::Event> out;
    (void)events.collectEventsToDispatch(ctx, wa::appstate::WAPatchRegular, {m}, action.padding().empty(), &out);
    return 0;
  }
  if (mode == 1) {
    auto r = wa::appstate::ParseRecovery(in, true, 1 << 20);
    if (r.ok()) (void)p.ProcessRecovery(ctx, *r.value);
    return 0;
  }
  auto patch = std::make_shared<WAWebProtobufsServerSync::SyncdPatch>();
  if (!patch->ParseFromArray(in.data(), int(in.size()))) return 0;
  wa::appstate::PatchList list;
  list.Name = "regular";
  list.Patches.push_back(patch);
  (void)p.GetMissingKeyIDs(ctx, list);
  (void)p.decodePatches(ctx, list, {}, false);
  (void)p.DecodePatches(ctx, list, {});
  return 0;
}
