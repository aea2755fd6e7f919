/*
 * Checks the contact and chat settings side of the SQL store, above all that the contact cache
 * agrees with the table. Statement counts tell a cached answer from a query, and a second SQLStore
 * for the same device, which starts with an empty cache, shows what really reached the table.
 * Refused writes and rolled-back transactions must leave both as they were. Bulk writes are
 * checked for batching and for which duplicate wins; chat settings are checked column by column.
 */
#include <gtest/gtest.h>

#include <functional>

#include "sql_store_fixture.h"

namespace wa::store::sql {
namespace {

using namespace testing;

JID contact(int n) { return pnJID(std::to_string(1000 + n).c_str()); }

// Makes the database itself reject writes to one contact, so a test can see what the store does
// when a statement fails midway. Both an insert and an update trigger are needed, since the row
// may or may not exist yet. The trigger names are fixed, so a fixture can take this call once.
void refuseWritesOf(StoreFixture& f, const std::string& theirJID) {
  for (const char* when : {"INSERT", "UPDATE"})
    ASSERT_TRUE(f.db->ExecScript(f.ctx, kvt::format("CREATE TRIGGER refuse_%s BEFORE %s ON "
                                                    "waclient_contacts WHEN NEW.their_jid = '%s' "
                                                    "BEGIN SELECT RAISE(ABORT, 'refused'); END",
                                                    when, when, theirJID))
                    .ok());
}

TEST(SQLContacts, UnknownContactsAreCachedAsNotFound) {
  StoreFixture f;
  auto& s = *f.store;
  // Two reads cost one statement: the first asks the table, and the second is answered by the
  // remembered "not found".
  uint64_t before = f.statements();
  for (int i = 0; i < 2; i++) {
    auto c = s.GetContact(f.ctx, contact(1));
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.value, ContactInfo{});
  }
  EXPECT_EQ(f.statements() - before, 1u);
}

TEST(SQLContacts, NameUpdatesReportTheChangeAndThePreviousName) {
  struct Case {
    const char* what;
    std::function<kvt::Result<NameChange>(SQLStore&, const Ctx&, const JID&, std::string_view)>
        put;
    // Points at the ContactInfo member that put is meant to change, so one loop body serves both
    // kinds of name.
    std::string ContactInfo::*field;
  } cases[] = {
      {"push", [](SQLStore& s, const Ctx& c, const JID& j,
                  std::string_view n) { return s.PutPushName(c, j, n); },
       &ContactInfo::PushName},
      {"business", [](SQLStore& s, const Ctx& c, const JID& j,
                      std::string_view n) { return s.PutBusinessName(c, j, n); },
       &ContactInfo::BusinessName},
  };
  for (const auto& c : cases) {
    StoreFixture f;
    auto& s = *f.store;
    auto first = c.put(s, f.ctx, contact(1), "Ayşe");
    ASSERT_TRUE(first.ok()) << c.what;
    EXPECT_TRUE(first.value.Changed);
    EXPECT_EQ(first.value.Previous, "");

    // Storing the name the cache already holds must report no change and run no statement.
    uint64_t before = f.statements();
    auto same = c.put(s, f.ctx, contact(1), "Ayşe");
    EXPECT_FALSE(same.value.Changed) << c.what;
    EXPECT_EQ(f.statements(), before) << c.what;

    auto second = c.put(s, f.ctx, contact(1), "Ayşe Hanım");
    EXPECT_TRUE(second.value.Changed);
    EXPECT_EQ(second.value.Previous, "Ayşe") << c.what;
    auto got = s.GetContact(f.ctx, contact(1)).value;
    EXPECT_TRUE(got.Found);
    EXPECT_EQ(got.*c.field, "Ayşe Hanım") << c.what;

    // A fresh store reads what was written; a refused write leaves the cache alone.
    auto fresh = std::make_shared<SQLStore>(f.c, pnJID("100", 1));
    EXPECT_EQ(fresh->GetContact(f.ctx, contact(1)).value.*c.field, "Ayşe Hanım") << c.what;
    // From here the table rejects this contact. Were the cache updated before the write succeeded,
    // the last read would give "Başka", a name the table does not hold.
    refuseWritesOf(f, contact(1).String());
    auto refused = c.put(s, f.ctx, contact(1), "Başka");
    EXPECT_FALSE(refused.ok());
    EXPECT_FALSE(refused.value.Changed);
    EXPECT_EQ(s.GetContact(f.ctx, contact(1)).value.*c.field, "Ayşe Hanım") << c.what;
  }
}

TEST(SQLContacts, SavedNamesAndTheWholeTable) {
  StoreFixture f;
  auto& s = *f.store;
  ASSERT_TRUE(s.PutContactName(f.ctx, contact(1), "Ali", "Ali Veli").ok());
  // The repeated PutContactName must cost no statement, as both names match the cached record.
  uint64_t before = f.statements();
  ASSERT_TRUE(s.PutContactName(f.ctx, contact(1), "Ali", "Ali Veli").ok());
  EXPECT_EQ(f.statements(), before);
  ASSERT_TRUE(s.PutPushName(f.ctx, contact(2), "Can").ok());

  // The fresh store has nothing cached, so the map below comes from the table.
  auto fresh = std::make_shared<SQLStore>(f.c, pnJID("100", 1));
  auto all = fresh->GetAllContacts(f.ctx);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all.value, (std::map<JID, ContactInfo>{
                           {contact(1), {true, "Ali", "Ali Veli", "", "", ""}},
                           {contact(2), {true, "", "", "Can", "", ""}}}));
  before = f.statements();
  EXPECT_EQ(fresh->GetContact(f.ctx, contact(2)).value.PushName, "Can");
  EXPECT_EQ(f.statements(), before);  // filled by the whole-table read

  // Plants a row whose JID does not parse. The whole read then fails with an error; the row is not
  // silently skipped.
  ASSERT_TRUE(f.db->Exec(f.ctx, "INSERT INTO waclient_contacts (our_jid, their_jid) VALUES ($1, "
                                "'1.2.3@s.whatsapp.net')",
                         {Text(s.JID)})
                  .ok());
  // rfind with position 0 can match just at the start, so a result of 0 means that the message
  // begins with this prefix.
  auto broken = fresh->GetAllContacts(f.ctx);
  EXPECT_EQ(broken.err.message().rfind("error scanning row: ", 0), 0u) << broken.err.message();
}

TEST(SQLContacts, BulkNamesLastEntryWinsInBatchesAndEmptyTheCache) {
  StoreFixture f;
  auto& s = *f.store;
  // This read leaves a "not found" record in the cache. If the bulk write did not drop it, the
  // read after the write would still give an empty first name.
  EXPECT_EQ(s.GetContact(f.ctx, contact(0)).value.FirstName, "");  // cached before the write
  std::vector<ContactEntry> entries;
  // 701 entries for 700 contacts: contact(0) comes first as "F0" and last as "B". The duplicate is
  // removed before batching, hence 300 + 300 + 100 rows.
  for (int i = 0; i < 700; i++) entries.push_back({contact(i), "F" + std::to_string(i), "Full"});
  entries.push_back({contact(0), "B", "Second"});
  uint64_t before = f.statements();
  ASSERT_TRUE(s.PutAllContactNames(f.ctx, entries).ok());
  EXPECT_EQ(f.statements() - before, 3u);  // 300, 300, 100
  EXPECT_EQ(f.count("SELECT count(*) FROM waclient_contacts"), 700);
  EXPECT_EQ(f.log->count("1 duplicate contacts found in PutAllContactNames"), 1u);
  EXPECT_EQ(s.GetContact(f.ctx, contact(0)).value.FirstName, "B");

  // A refused row in the last batch takes every batch back.
  StoreFixture g;
  // contact(650) falls among the last 100 rows, so the first two batches have already run when the
  // trigger aborts the third.
  refuseWritesOf(g, contact(650).String());
  EXPECT_FALSE(g.store->PutAllContactNames(g.ctx, entries).ok());
  EXPECT_EQ(g.count("SELECT count(*) FROM waclient_contacts"), 0);
}

TEST(SQLContacts, RedactedPhonesFirstEntryWinsAndThinTheCache) {
  StoreFixture f;
  auto& s = *f.store;
  ASSERT_TRUE(s.PutPushName(f.ctx, contact(1), "Bir").ok());
  ASSERT_TRUE(s.PutPushName(f.ctx, contact(2), "İki").ok());
  ASSERT_TRUE(s.PutManyRedactedPhones(f.ctx, {{contact(2), "+90∙∙∙22"}}).ok());
  ASSERT_TRUE(s.GetContact(f.ctx, contact(2)).ok());  // cached with its phone

  // contact(1) is listed twice, and the first phone, ending in 11, is kept while the one ending in
  // 99 is dropped. contact(2) brings the phone it already has, so its cached record need not be
  // thrown away.
  ASSERT_TRUE(s.PutManyRedactedPhones(f.ctx, {{contact(1), "+90∙∙∙11"},
                                              {contact(1), "+90∙∙∙99"},
                                              {contact(2), "+90∙∙∙22"}})
                  .ok());
  EXPECT_EQ(f.log->count("1 duplicate contacts found in PutManyRedactedPhones"), 1u);
  uint64_t before = f.statements();
  EXPECT_EQ(s.GetContact(f.ctx, contact(2)).value.RedactedPhone, "+90∙∙∙22");
  EXPECT_EQ(f.statements(), before);  // unchanged phone: the cached record stays
  auto one = s.GetContact(f.ctx, contact(1)).value;
  EXPECT_EQ(f.statements() - before, 1u);  // changed phone: loaded again
  EXPECT_EQ(one, (ContactInfo{true, "", "", "Bir", "", "+90∙∙∙11"}));
}

// Inside a transaction the store must see its own uncommitted names, yet after a rollback readers
// must get the committed ones. The cache therefore may not keep anything that came from the open
// transaction, whether by a write or by a read.
TEST(SQLContacts, ARolledBackWriteLeavesTheCacheAsCommitted) {
  StoreFixture f;
  auto& s = *f.store;
  ASSERT_TRUE(s.PutPushName(f.ctx, contact(1), "Eski").ok());
  ASSERT_TRUE(s.PutContactName(f.ctx, contact(1), "Ad", "Ad Soyad").ok());
  auto err = s.DoDecryptionTxn(f.ctx, [&](const Ctx& tx) -> kvt::Error {
    auto change = s.PutPushName(tx, contact(1), "Yeni");
    EXPECT_TRUE(change.value.Changed);
    EXPECT_TRUE(s.PutContactName(tx, contact(1), "Yeni", "Yeni Ad").ok());
    EXPECT_EQ(s.GetContact(tx, contact(1)).value.PushName, "Yeni");  // its own write
    // contact(2) has no row before the transaction, so after the rollback it has to read as
    // unknown again, not as an empty or leftover record.
    EXPECT_TRUE(s.PutPushName(tx, contact(2), "Başka").ok());
    EXPECT_EQ(s.GetContact(tx, contact(2)).value.PushName, "Başka");
    // Returning an error from the callback is what rolls the transaction back; both names written
    // above go with it.
    return kvt::Error("failed to decrypt");
  });
  ASSERT_FALSE(err.ok());
  EXPECT_EQ(s.GetContact(f.ctx, contact(1)).value,
            (ContactInfo{true, "Ad", "Ad Soyad", "Eski", "", ""}));
  EXPECT_EQ(s.GetContact(f.ctx, contact(2)).value, ContactInfo{});

  // A committed one is seen afterwards.
  ASSERT_TRUE(s.DoDecryptionTxn(f.ctx, [&](const Ctx& tx) {
                 return s.PutPushName(tx, contact(1), "Yeni").err;
               }).ok());
  EXPECT_EQ(s.GetContact(f.ctx, contact(1)).value.PushName, "Yeni");
}

TEST(SQLContacts, ChatSettingsStoreTheirOwnColumn) {
  StoreFixture f;
  auto& s = *f.store;
  const JID chat("120363", GroupServer);
  // A chat without a row is not an error: it reads as default settings and an empty root secret
  // ID.
  auto none = s.GetChatSettings(f.ctx, chat);
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none.value, LocalChatSettings{});
  EXPECT_EQ(s.GetWASARootSecretID(f.ctx, chat).value, "");

  // The first write creates the row. The other settings keep their defaults, and the leading true
  // in the expected value marks the chat as found.
  ASSERT_TRUE(s.PutPinned(f.ctx, chat, true).ok());
  EXPECT_EQ(s.GetChatSettings(f.ctx, chat).value, (LocalChatSettings{true, Time{}, true, false}));

  // Mute ends are stored as whole seconds, with -1 for "forever" and 0 for an unset time. In the
  // last case 1'700'000'000'750 ms loses its 750 ms and is stored as 1'700'000'000.
  struct Case {
    Time in;
    int64_t stored;
    Time out;
  } cases[] = {
      {MutedForever, -1, MutedForever},
      {Time{}, 0, Time{}},
      // A peer's mute end beyond the clock arrives clamped and reads back as it was stored.
      {TimeFromUnixMilli(INT64_MAX), INT64_MAX / 1'000'000, TimeFromUnix(INT64_MAX / 1'000'000)},
      {TimeFromUnixMilli(1'700'000'000'750), 1'700'000'000, TimeFromUnix(1'700'000'000)},
  };
  for (const auto& c : cases) {
    ASSERT_TRUE(s.PutMutedUntil(f.ctx, chat, c.in).ok());
    EXPECT_EQ(f.count("SELECT muted_until FROM waclient_chat_settings"), c.stored);
    auto got = s.GetChatSettings(f.ctx, chat).value;
    EXPECT_EQ(got.MutedUntil, c.out) << c.stored;
    // The pin set before the loop survives each mute write, which shows that PutMutedUntil leaves
    // the pinned column alone.
    EXPECT_TRUE(got.Pinned);
  }
  ASSERT_TRUE(s.PutArchived(f.ctx, chat, true).ok());
  ASSERT_TRUE(s.PutWASARootSecretID(f.ctx, chat, "root-1").ok());
  EXPECT_EQ(s.GetWASARootSecretID(f.ctx, chat).value, "root-1");
  EXPECT_EQ(s.GetChatSettings(f.ctx, chat).value,
            (LocalChatSettings{true, TimeFromUnix(1'700'000'000), true, true}));
  // A row written by anything else: a count beyond the clock reads back clamped.
  ASSERT_TRUE(f.db->Exec(f.ctx, "UPDATE waclient_chat_settings SET muted_until=$1", {Int(INT64_MAX)}).ok());
  EXPECT_EQ(s.GetChatSettings(f.ctx, chat).value.MutedUntil, TimeFromUnix(INT64_MAX));
}

}  // namespace
}  // namespace wa::store::sql
