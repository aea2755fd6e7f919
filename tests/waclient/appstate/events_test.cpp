/*
 * Checks how decoded app state mutations become store updates and events. A test builds mutations
 * with mut and passes them to EventsWorld::run, which calls collectEventsToDispatch and collects
 * its output in events; the test then looks at that list and at the in-memory stores. A SET
 * usually yields a generic AppState event followed by a typed one if its kind is known and its
 * index complete, so tests find typed events by position. The stores live as long as the
 * EventsWorld, while the event list starts empty on each run.
 */
#include <gtest/gtest.h>

#include "appstate/events.h"
#include "store/device.h"
#include "types/events.h"
#include "wa/memory_appstate_store.h"
#include "wa/memory_stores.h"
#include "wa/recording_logger.h"
#include "waSyncAction/WAWebProtobufSyncAction.pb.h"

namespace wa::appstate {
namespace {

namespace sa = WAWebProtobufSyncAction;

// Wires AppStateEvents to a device backed by in-memory stores, with a shared logger so that tests
// can search what was logged.
struct EventsWorld {
  std::shared_ptr<fakes::MemoryAppStateStore> st = std::make_shared<fakes::MemoryAppStateStore>();
  std::shared_ptr<fakes::MemoryContainer> container = std::make_shared<fakes::MemoryContainer>();
  std::shared_ptr<store::Device> dev = std::make_shared<store::Device>();
  std::shared_ptr<fakes::RecordingLogger> log = std::make_shared<fakes::RecordingLogger>();
  store::Ctx ctx;
  std::vector<Event> events;

  explicit EventsWorld(bool emitOnFullSync = false) {
    dev->Initialize(st, std::make_shared<fakes::MemoryLIDStore>(), container);
    // The device's own LID is needed by AccountValues, where stored root secrets must name it as
    // their sender.
    dev->SetLID(JID("77", 0, 0, HiddenUserServer));
    ctx.log = log;
    ev = std::make_unique<AppStateEvents>(EventDeps{dev, log, emitOnFullSync, false});
  }
  std::unique_ptr<AppStateEvents> ev;

  kvt::Error run(std::vector<Mutation> ms, bool fullSync = false,
                 const WAPatchName& name = WAPatchRegular) {
    // Cleared so that the positions and counts a test checks refer to this run alone. The stores
    // are not reset, which lets a second run build on the first.
    events.clear();
    return ev->collectEventsToDispatch(ctx, name, ms, fullSync, &events);
  }
};

// Operation 0 is a SET and 1 a REMOVE. The callback runs after the default timestamp is set, so it
// can replace it, as ExtremeTimesAreClamped does.
Mutation mut(std::vector<std::string> index, int op = 0,
             std::function<void(sa::SyncActionValue&)> fill = {}) {
  Mutation m;
  m.Index = std::move(index);
  m.Operation = op;
  m.Action = std::make_shared<sa::SyncActionValue>();
  m.Action->set_timestamp(1'700'000'000'123);
  if (fill) fill(*m.Action);
  return m;
}

const std::string kChat = "905551112233@s.whatsapp.net";

TEST(AppStateEvents, KindsGiveTheirEvents) {
  // Each case states whether the AppState event and a typed event are expected. An unknown kind,
  // an empty index, a label_edit without its ID or a star with too few parts still gives AppState
  // but nothing typed. A REMOVE of a mute gives no event at all.
  struct Case {
    std::vector<std::string> index;
    int op;
    std::function<bool(const Event&)> typed;  // null: no typed event
    bool appState;
  } cases[] = {
      {{"mute", kChat}, 0, [](const Event& e) { return e.is<events::Mute>(); }, true},
      {{"pin_v1", kChat}, 0, [](const Event& e) { return e.is<events::Pin>(); }, true},
      {{"archive", kChat}, 0, [](const Event& e) { return e.is<events::Archive>(); }, true},
      {{"markChatAsRead", kChat}, 0, [](const Event& e) { return e.is<events::MarkChatAsRead>(); }, true},
      {{"userStatusMute", kChat}, 0, [](const Event& e) { return e.is<events::UserStatusMute>(); }, true},
      {{"setting_unarchiveChats"}, 0, [](const Event& e) { return e.is<events::UnarchiveChatsSetting>(); }, true},
      {{"label_edit", "5"}, 0, [](const Event& e) { return e.as<events::LabelEdit>()->LabelID == "5"; }, true},
      {{"label_edit"}, 0, nullptr, true},
      {{"label_message", "5", kChat, "MID", "0", "0"}, 0,
       [](const Event& e) { auto* l = e.as<events::LabelAssociationMessage>(); return l && l->MessageID == "MID"; }, true},
      {{"star", kChat, "MID", "1"}, 0, nullptr, true},
      {{"somethingNew", kChat}, 0, nullptr, true},
      {{"mute", kChat}, 1, nullptr, false},
      {{"nct_salt_sync", "x"}, 0, nullptr, true},
      {{}, 0, nullptr, true},
  };
  for (const auto& c : cases) {
    EventsWorld w;
    ASSERT_FALSE(w.run({mut(c.index, c.op)}));
    // For example, a mute SET expects 1 + 1 = 2 events, the incomplete star 1 + 0 = 1, and the
    // mute REMOVE none.
    size_t want = (c.appState ? 1 : 0) + (c.typed ? 1 : 0);
    ASSERT_EQ(w.events.size(), want) << (c.index.empty() ? "" : c.index[0]);
    if (c.appState) {
      EXPECT_TRUE(w.events[0].is<events::AppState>());
    }
    // AppState comes first and the typed event last, so back() is the typed one.
    if (c.typed) {
      EXPECT_TRUE(c.typed(w.events.back())) << c.index[0];
    }
  }
}

TEST(AppStateEvents, FieldsFromTheIndex) {
  EventsWorld w;
  const std::string sender = "905559998877@s.whatsapp.net";
  // The parts after the chat depend on the kind. For star they are message ID, from-me flag and
  // sender, where a sender of "0" means none. The media flag is the third part for deleteChat but
  // the fourth for clearChat, and when it is absent it counts as false.
  ASSERT_FALSE(w.run({mut({"star", kChat, "M1", "1", "0"}), mut({"star", kChat, "M2", "0", sender}),
                      mut({"deleteChat", kChat, "1"}), mut({"clearChat", kChat, "0", "1"}),
                      mut({"clearChat", kChat}), mut({"label_jid", "9", kChat})}));
  // Six mutations give two events each, so typed events sit at the odd positions: 1 for the first
  // mutation, 3 for the second, up to 11 for the sixth.
  ASSERT_EQ(w.events.size(), 12u);
  auto* s1 = w.events[1].as<events::Star>();
  auto* s2 = w.events[3].as<events::Star>();
  ASSERT_TRUE(s1 && s2);
  EXPECT_TRUE(s1->IsFromMe);
  EXPECT_TRUE(s1->SenderJID.IsEmpty());
  EXPECT_EQ(s1->MessageID, "M1");
  // The time comes from the action's own timestamp in milliseconds, with its 123 ms kept.
  EXPECT_EQ(s1->Timestamp, Time(std::chrono::milliseconds(1'700'000'000'123)));
  EXPECT_FALSE(s2->IsFromMe);
  EXPECT_EQ(s2->SenderJID.String(), sender);
  EXPECT_TRUE(w.events[5].as<events::DeleteChat>()->DeleteMedia);
  EXPECT_TRUE(w.events[7].as<events::ClearChat>()->DeleteMedia);
  EXPECT_FALSE(w.events[9].as<events::ClearChat>()->DeleteMedia);
  auto* lj = w.events[11].as<events::LabelAssociationChat>();
  EXPECT_EQ(lj->LabelID, "9");
  EXPECT_EQ(lj->JID.String(), kChat);
}

// Mute, pin and archive changes are written to the chat settings as well as being reported.
TEST(AppStateEvents, ChatSettingsStored) {
  EventsWorld w;
  auto muted = [](bool m, int64_t end) {
    return [=](sa::SyncActionValue& v) {
      v.mutable_muteaction()->set_muted(m);
      v.mutable_muteaction()->set_muteendtimestamp(end);
    };
  };
  ASSERT_FALSE(w.run({mut({"mute", "1@s.whatsapp.net"}, 0, muted(true, -1)),
                      mut({"mute", "2@s.whatsapp.net"}, 0, muted(false, 5000)),
                      mut({"mute", "3@s.whatsapp.net"}, 0, muted(true, 5000)),
                      mut({"pin_v1", "1@s.whatsapp.net"}, 0,
                          [](sa::SyncActionValue& v) { v.mutable_pinaction()->set_pinned(true); }),
                      mut({"archive", "1@s.whatsapp.net"})}));
  // A negative end means muted without end. For the second chat the muted flag is false, so its
  // end of 5000 is ignored and the mute is cleared. The third keeps its end as 5000 ms.
  EXPECT_EQ(w.st->mutedUntil["1@s.whatsapp.net"], store::MutedForever);
  EXPECT_EQ(w.st->mutedUntil["2@s.whatsapp.net"], Time{});
  EXPECT_EQ(w.st->mutedUntil["3@s.whatsapp.net"], Time(std::chrono::milliseconds(5000)));
  EXPECT_TRUE(w.st->pinned["1@s.whatsapp.net"]);
  EXPECT_FALSE(w.st->archived["1@s.whatsapp.net"]);

  // A failed write still gives the event.
  w.st->failNext = "PutPinned";
  // A failed settings write is logged and does not become the run's error, so the listener still
  // hears of the pin.
  ASSERT_FALSE(w.run({mut({"pin_v1", kChat})}));
  EXPECT_TRUE(w.events.back().is<events::Pin>());
  EXPECT_TRUE(w.log->contains("Failed to update device store after app state mutation: injected store failure"));
}

// A peer's times in milliseconds at the extremes: stored and reported clamped, never wrapped,
// and a negative mute end still means a mute without end.
TEST(AppStateEvents, ExtremeTimesAreClamped) {
  EventsWorld w;
  // Multiplying a larger count of milliseconds by 1,000 would overflow an int64_t. The lower bound
  // is the negative of the same number, so the range is symmetric.
  const Time top = Time(std::chrono::milliseconds(INT64_MAX / 1'000));
  const Time bottom = Time(-std::chrono::milliseconds(INT64_MAX / 1'000));
  auto mute = [](int64_t at, int64_t end) {
    return [at, end](sa::SyncActionValue& v) {
      v.set_timestamp(at);
      v.mutable_muteaction()->set_muted(true);
      v.mutable_muteaction()->set_muteendtimestamp(end);
    };
  };
  ASSERT_FALSE(w.run({mut({"mute", "1@s.whatsapp.net"}, 0, mute(INT64_MAX, INT64_MAX)),
                      mut({"mute", "2@s.whatsapp.net"}, 0, mute(INT64_MIN, INT64_MIN)),
                      mut({"pin_v1", "3@s.whatsapp.net"}, 0, [](sa::SyncActionValue& v) { v.set_timestamp(-1); })}));
  EXPECT_EQ(w.st->mutedUntil["1@s.whatsapp.net"], top);
  // The sign of the end is judged before clamping: INT64_MIN means forever here, not the earliest
  // time. The mutation's own timestamp has no such meaning and is clamped to bottom.
  EXPECT_EQ(w.st->mutedUntil["2@s.whatsapp.net"], store::MutedForever);
  ASSERT_EQ(w.events.size(), 6u);
  EXPECT_EQ(w.events[1].as<events::Mute>()->Timestamp, top);
  EXPECT_EQ(w.events[3].as<events::Mute>()->Timestamp, bottom);
  // An ordinary negative time is kept: -1 is one millisecond before the epoch.
  EXPECT_EQ(w.events[5].as<events::Pin>()->Timestamp, Time(std::chrono::milliseconds(-1)));
}

// Contacts from a full sync are written in one batch, without events, unless events for full syncs
// are switched on. Then each contact is written singly and reported.
TEST(AppStateEvents, Contacts) {
  auto named = [](std::string first, std::string full) {
    return [=](sa::SyncActionValue& v) {
      v.mutable_contactaction()->set_firstname(first);
      v.mutable_contactaction()->set_fullname(full);
    };
  };
  // Builds new mutations for each run: two contacts, one of them without a full name, and a mute
  // that must be handled as usual alongside them.
  auto snapshot = [&] {
    return std::vector<Mutation>{mut({"contact", "1@s.whatsapp.net"}, 0, named("Ali", "Ali Veli")),
                                 mut({"contact", "2@s.whatsapp.net"}, 0, named("Ayşe", "")),
                                 mut({"mute", "1@s.whatsapp.net"})};
  };
  {  // Full sync, option off: one batch, no contact events.
    EventsWorld w;
    ASSERT_FALSE(w.run(snapshot(), true, WAPatchCriticalUnblockLow));
    EXPECT_EQ(w.st->contactBatches, 1);
    EXPECT_EQ(w.st->contactPuts, 0);
    EXPECT_EQ(w.st->contactNames["1@s.whatsapp.net"], std::make_pair(std::string("Ali"), std::string("Ali Veli")));
    // The two events are AppState and Mute for the last mutation; the contacts contribute none.
    ASSERT_EQ(w.events.size(), 2u);
    EXPECT_TRUE(w.events[1].is<events::Mute>());
    // Unlike a failed pin, a failed batch is returned as an error, and even the mute's events are
    // withheld, so the caller does not announce part of a snapshot whose contacts were not saved.
    w.st->failNext = "PutAllContactNames";
    auto err = w.run(snapshot(), true, WAPatchCriticalUnblockLow);
    EXPECT_EQ(err.message(), "failed to update contact store with data from snapshot: injected store failure");
    EXPECT_TRUE(w.events.empty());
  }
  {  // Option on: one write per contact and AppState + Contact for each.
    EventsWorld w(true);
    ASSERT_FALSE(w.run(snapshot(), true, WAPatchCriticalUnblockLow));
    EXPECT_EQ(w.st->contactBatches, 0);
    EXPECT_EQ(w.st->contactPuts, 2);
    // Three mutations with an AppState and a typed event each.
    ASSERT_EQ(w.events.size(), 6u);
    EXPECT_TRUE(w.events[0].is<events::AppState>());
    EXPECT_EQ(w.events[1].as<events::Contact>()->Action->fullname(), "Ali Veli");
    EXPECT_TRUE(w.events[1].as<events::Contact>()->FromFullSync);
  }
  {  // A REMOVE clears the names; its event has no action and no AppState goes before it.
    EventsWorld w;
    // The action carries names although this is a REMOVE. They must be ignored: the stored names
    // become empty and the event's Action is null, while its timestamp is still taken from the
    // mutation.
    ASSERT_FALSE(w.run({mut({"contact", kChat}, 1, named("X", "Y"))}));
    EXPECT_EQ(w.st->contactNames[kChat], std::make_pair(std::string(), std::string()));
    ASSERT_EQ(w.events.size(), 1u);
    auto* c = w.events[0].as<events::Contact>();
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Action, nullptr);
    EXPECT_EQ(c->Timestamp, Time(std::chrono::milliseconds(1'700'000'000'123)));
  }
}

// Covers values that belong to the account instead of a chat: root secrets, a salt and the push
// name.
TEST(AppStateEvents, AccountValues) {
  EventsWorld w;
  const std::string bot = "867051314767696@bot";
  // The three entries test how the current secret is chosen. B has the highest epoch, 9, but is
  // inactive. A and C are active with equal epochs of 3, and the first of them, A, wins.
  auto secrets = [](sa::SyncActionValue& v) {
    auto* a = v.mutable_wasarootsecretaction();
    struct {
      const char* id;
      bool active;
      int64_t epoch;
    } es[] = {{"A", true, 3}, {"B", false, 9}, {"C", true, 3}};
    for (auto& e : es) {
      auto* s = a->add_secrets();
      s->set_id(e.id);
      s->set_rootsecret(std::string("secret-") + e.id);
      s->set_epoch(e.epoch);
      s->set_status(e.active ? sa::WASARootSecretAction::RootSecretEntry::ACTIVE
                             : sa::WASARootSecretAction::RootSecretEntry::INACTIVE);
    }
  };
  ASSERT_FALSE(w.run({mut({"wasa_root_secret", bot}, 0, secrets),
                      mut({"nct_salt_sync"}, 0,
                          [](sa::SyncActionValue& v) { v.mutable_nctsaltsyncaction()->set_salt("s4lt"); }),
                      mut({"setting_pushName"}, 0,
                          [](sa::SyncActionValue& v) { v.mutable_pushnamesetting()->set_name("Dükkan"); })}));
  // All three secrets are stored, including the inactive one; the choice affects just the ID
  // recorded for the bot.
  ASSERT_EQ(w.st->secrets.size(), 3u);
  EXPECT_EQ(w.st->secrets[2].ID, "C");
  EXPECT_EQ(w.st->secrets[0].Sender.String(), "77@lid");
  EXPECT_EQ(w.st->rootSecretIDs[bot], "A");
  EXPECT_EQ(w.st->nctSalt, "s4lt");
  EXPECT_EQ(w.dev->PushName(), "Dükkan");
  // One save of the device is expected for the whole run, the one that keeps the new push name.
  EXPECT_EQ(w.container->puts, 1);
  ASSERT_EQ(w.events.size(), 4u);  // AppState for each, PushNameSetting
  EXPECT_TRUE(w.events[3].is<events::PushNameSetting>());
  // The secrets and the salt must not show up in any log line, so the search uses the prefix that
  // the test's secrets have in common.
  for (const auto& l : w.log->lines()) {
    EXPECT_EQ(l.text.find("secret-"), std::string::npos) << l.text;
    EXPECT_EQ(l.text.find("s4lt"), std::string::npos) << l.text;
  }

  // A REMOVE clears the stored salt and gives no event.
  ASSERT_FALSE(w.run({mut({"nct_salt_sync"}, 1)}));
  EXPECT_FALSE(w.st->nctSalt);
  EXPECT_TRUE(w.events.empty());
}

}  // namespace
}  // namespace wa::appstate
