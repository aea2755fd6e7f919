/*
 * Tests for exporting the app's data to a zip archive and restoring it. Most tests build a Shop, a
 * filled app on a temporary folder, export it, change the live data or the archive, then restore
 * and compare tables, media files, secrets and events. Bad archives are made by copying a good
 * export and replacing entries in the copy, or by running SQL on its database first. A refused
 * restore must leave the live state as it was, so many tests add a product after the export: its
 * survival shows that nothing was replaced. The last test runs the same round against the backend
 * as a separate process, with the test playing the shell that owns dialogs and secrets.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>
#include <atomic>
#include <chrono>

#include "app/app.h"
#include "app/backup.h"
#include "base/db.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "export_fakes.h"
#include "fake_shell.h"
#include "test_env.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using testing::ChosenDialogs;
using testing::CountingSecrets;
using testing::ExportEvents;
using testing::TempDataDir;
using testing::zipNames;
using testing::zipRead;

// Long enough for the six-character minimum that the backup:export channel sets.
constexpr const char* kPw = "gizli-parola";

// Replaces the file if it exists. The stream is a temporary, so it is flushed and closed when the
// statement ends and the next line can read the file. The folder must exist already.
void put(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }

// The query must name its count column n. No row at all gives -1, which can't be mistaken for a
// count of zero.
int64_t countRows(const char* sql) { return qAll(sql).empty() ? -1 : qAll(sql)[0].Int("n"); }

// Members are destroyed in reverse order, so app, declared last, gives up its reference before the
// events, fakes and folder it was built on go away.
struct Shop {
  TempDataDir dir;
  std::shared_ptr<CountingSecrets> secrets = std::make_shared<CountingSecrets>();
  std::shared_ptr<ChosenDialogs> dialogs = std::make_shared<ChosenDialogs>();
  ExportEvents events;
  std::shared_ptr<App> app;
  fs::path media() const { return dir.path / "medya"; }

  Shop() {
    // This app runs on the real clock, unlike one built on a fake clock, and its dialogs answer
    // with paths that a test sets beforehand.
    auto made = newApp(dir.path, secrets, dialogs, nullptr, events.fn(), &RealClock::instance());
    EXPECT_TRUE(made.ok()) << made.err.message();
    app = made.value;
  }

  // Two AI profiles, one of them with a stored key; a product with an image, a chat, a
  // full-text entry, media files and a sub-folder that the backup leaves out.
  void fill() {
    auto doc = setSettings(json{{"ai", {{"profiles", json::array({{{"id", "p1"}, {"type", "gemini"}, {"name", "A"}, {"model", "m"}},
                                                                 {{"id", "p2"}, {"type", "gemini"}, {"name", "B"}, {"model", "m"}}})}}}});
    ASSERT_TRUE(doc.ok()) << doc.err.message();
    // Only p1 gets a key; p2 has none, so an export must seal one key and not two.
    ASSERT_FALSE(secrets->inner.Set("profile:p1", "KEY-ONE"));
    // The id is fixed so that later queries can find this product again, before and after a
    // restore.
    mustRun("INSERT INTO products (id, name, visual_notes) VALUES (7, 'Çay', 'yeşil kutu')");
    mustRun("INSERT INTO product_images (product_id, file) VALUES (7, 'a.jpg')");
    mustRun("INSERT INTO conversations (jid, name, created_at) VALUES ('a@s', 'Ali', 1)");
    mustRun("INSERT INTO doc_fts (rowid, body) VALUES (42, 'kargo iade')");
    // Written in the opposite order to the one expected in the archive, where a.jpg comes before
    // b.png.
    put(media() / "b.png", "png-bytes");
    put(media() / "a.jpg", "jpg-bytes");
    fs::create_directories(media() / "musteri");
    put(media() / "musteri" / "x.jpg", "left out");
  }
};

// Copies an archive and edits the copy.
fs::path edited(const fs::path& src, const fs::path& dst, const std::function<void(zip_t*)>& edit) {
  fs::copy_file(src, dst, fs::copy_options::overwrite_existing);
  // Flags of 0 open the existing copy for changes; nothing reaches the disk until zip_close.
  zip_t* za = zip_open(dst.c_str(), 0, nullptr);
  EXPECT_TRUE(za);
  edit(za);
  // zip_close does the writing and reads the queued sources only now, so buffers and files handed
  // over in edit must last until here. When it fails, za is still open and can name the error.
  EXPECT_EQ(zip_close(za), 0) << zip_strerror(za);
  return dst;
}

void addText(zip_t* za, const std::string& name, const std::string& text) {
  // libzip frees the copy once the archive is written (it never takes an empty one).
  void* copy = text.empty() ? nullptr : std::malloc(text.size());
  if (copy) std::memcpy(copy, text.data(), text.size());
  // The last argument passes ownership to libzip, which releases the buffer with free; hence
  // malloc and not new. It is 0 for an empty text, where there is nothing to free.
  zip_source_t* s = zip_source_buffer(za, copy, text.size(), copy != nullptr);
  // With the overwrite flag an entry of the same name is replaced, which is how the tests swap a
  // manifest or a database; otherwise a new one is added.
  ASSERT_GE(zip_file_add(za, name.c_str(), s, ZIP_FL_OVERWRITE), 0);
}

TEST(BackupKeys, SealAndOpen) {
  auto sealed = sealKeys(R"({"p1":"KEY"})", kPw);
  ASSERT_TRUE(sealed.ok()) << sealed.err.message();
  EXPECT_EQ(sealed.value.salt.size(), 16u);
  EXPECT_EQ(sealed.value.nonce.size(), 12u);
  // Sealing adds sixteen bytes: the 12 characters of {"p1":"KEY"} become 28.
  EXPECT_EQ(sealed.value.data.size(), std::string(R"({"p1":"KEY"})").size() + 16);
  auto opened = openKeys(sealed.value, kPw);
  ASSERT_TRUE(opened.ok());
  EXPECT_EQ(opened.value, R"({"p1":"KEY"})");
  // The wrong password is noticed on opening and gives an error, not garbled text.
  EXPECT_EQ(openKeys(sealed.value, "baska-parola").err.message(), "yedek parolası yanlış");

  // A nonce that is not twelve bytes does not decode at all.
  EncKeys back;
  // encKeysJson and decodeEncKeys must undo each other; the same JSON is then spoiled one field at
  // a time.
  json j = encKeysJson(sealed.value);
  EXPECT_TRUE(decodeEncKeys(j, back));
  EXPECT_EQ(back.data, sealed.value.data);
  j["nonce"] = "AAAAAAAAAAAAAAA=";  // 11 bytes
  EXPECT_FALSE(decodeEncKeys(j, back));
  // Not base64 at all, as opposed to the case above, which decodes but to the wrong length.
  j["nonce"] = "%%%";
  EXPECT_FALSE(decodeEncKeys(j, back));
}

TEST(Backup, ExportWritesTheArchiveInOrderWithTheManifestLast) {
  Shop shop;
  shop.fill();
  fs::path out = shop.dir.path / "yedek.zip";
  shop.dialogs->savePath = out.string();
  // The umask belongs to the whole process, so it is set just around this one call and put back
  // before any assertion can leave the test.
  mode_t old = ::umask(077);
  auto res = shop.app->Handle("backup:export", {kPw});
  ::umask(old);
  ASSERT_FALSE(res.err) << res.err.message();
  // media is 2 and not 3 because the picture in the musteri sub-folder is not part of a backup.
  EXPECT_EQ(res.value, (json{{"path", out.string()}, {"media", 2}, {"keys", true}}));
  EXPECT_EQ(shop.dialogs->saveDefaults[0].rfind("whatsapp-asistani-yedek-", 0), 0u);
  EXPECT_EQ(shop.dialogs->filters[0][0].Name, "Yedek");
  // Masking with perms::all drops the special bits, leaving the plain rw------- to compare.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Both the set and the order count: the database first, the pictures sorted by name, the sealed
  // keys, and the manifest at the end.
  EXPECT_EQ(zipNames(out.string()),
            (std::vector<std::string>{"veri.sqlite", "medya/a.jpg", "medya/b.png", "anahtarlar.enc", "yedek.json"}));
  zip_t* za = zip_open(out.c_str(), ZIP_RDONLY, nullptr);
  ASSERT_TRUE(za);
  // Pictures are compressed already and go in stored; the rest is deflated.
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    ASSERT_EQ(zip_stat_index(za, i, 0, &st), 0);
    bool picture = std::string(st.name).rfind("medya/", 0) == 0;
    EXPECT_EQ(st.comp_method, picture ? ZIP_CM_STORE : ZIP_CM_DEFLATE) << st.name;
  }
  // Closes the archive without writing anything, which suits one that was only read.
  zip_discard(za);

  std::string manifest = zipRead(out.string(), "yedek.json");
  auto m = json::parse(manifest);
  EXPECT_EQ(m["format"], "riviziv-wa-yedek-1");
  EXPECT_EQ(m["version"], "0.2.2");
  EXPECT_EQ(m["keys"], true);
  EXPECT_EQ(m["media"], 2);
  EXPECT_EQ(manifest.rfind("{\n  \"format\": ", 0), 0u);  // two-blank indent, keys in their order
  // Order is checked in the raw text, since looking members up by key in the parsed object would
  // not show it.
  EXPECT_LT(manifest.find("\"created\""), manifest.find("\"version\""));
  EXPECT_LT(manifest.find("\"keys\""), manifest.find("\"media\""));
  EXPECT_EQ(zipRead(out.string(), "medya/a.jpg"), "jpg-bytes");

  // Only the profile with a stored key is sealed, with the password.
  EncKeys enc;
  ASSERT_TRUE(decodeEncKeys(json::parse(zipRead(out.string(), "anahtarlar.enc")), enc));
  auto plain = openKeys(enc, kPw);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(plain.value, R"({"p1":"KEY-ONE"})");

  // The database entry is a real copy.
  fs::path copy = shop.dir.path / "copy.sqlite";
  // SQLite opens files, so the entry's bytes are first written out to one.
  put(copy, zipRead(out.string(), "veri.sqlite"));
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(copy.c_str(), &c), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(c, "SELECT name FROM products WHERE id = 7", -1, &st, nullptr), SQLITE_OK);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)), "Çay");
  // The statement has to be finalized before the close, which otherwise refuses with SQLITE_BUSY
  // and leaves the connection open.
  sqlite3_finalize(st);
  sqlite3_close(c);

  // Without a password: no sealed keys.
  auto plainExport = exportBackup(*shop.app, shop.dir.path / "acik.zip", "");
  ASSERT_TRUE(plainExport.ok()) << plainExport.err.message();
  // An empty password is a valid choice that means "leave the keys out"; the archive then has no
  // anahtarlar.enc entry.
  EXPECT_FALSE(plainExport.value.keys);
  EXPECT_EQ(zipNames((shop.dir.path / "acik.zip").string()),
            (std::vector<std::string>{"veri.sqlite", "medya/a.jpg", "medya/b.png", "yedek.json"}));

  // Cancelled, refused and short-password calls.
  shop.dialogs->savePath.clear();
  // No chosen path means the user cancelled, which answers null and not an error.
  EXPECT_TRUE(shop.app->Handle("backup:export", {""}).value.is_null());
  // A password that is given but has only four characters is refused, while the empty one above is
  // not.
  EXPECT_EQ(shop.app->Handle("backup:export", {"kisa"}).err.message(), "Parola en az 6 karakter olmalı");
}

TEST(Backup, FailedExportLeavesTheOlderFile) {
  Shop shop;
  shop.fill();
  fs::path out = shop.dir.path / "yedek.zip";
  put(out, "older backup");
  // A media entry that cannot be read stops the export while the archive is being written.
  fs::create_symlink("/proc/self/mem", shop.media() / "c.bin");
  auto res = exportBackup(*shop.app, out, "");
  // Reading /proc/self/mem from offset 0 fails, as no memory is mapped there, though opening it
  // can succeed. That puts the failure in the middle of the export and not at its start.
  EXPECT_TRUE(res.err);
  EXPECT_EQ(slurp(out), "older backup");
  int files = 0;
  // Counts each name that contains yedek.zip, so a temporary with something added before or after
  // the name would be counted too.
  for (const auto& e : fs::directory_iterator(shop.dir.path)) files += e.path().filename().string().find("yedek.zip") != std::string::npos;
  EXPECT_EQ(files, 1);  // no temporary left beside it
}

TEST(Backup, WrongPasswordChangesNothing) {
  Shop shop;
  shop.fill();
  fs::path out = shop.dir.path / "yedek.zip";
  ASSERT_TRUE(exportBackup(*shop.app, out, kPw).ok());
  // Makes two live products against one in the archive. A count of 2 after the failed import
  // proves that the products table was not replaced.
  mustRun("INSERT INTO products (name) VALUES ('sonradan')");
  shop.secrets->sets.clear();

  // The second argument is the archive's path, so this call needs no dialog.
  auto res = shop.app->Handle("backup:import", {"yanlis-parola", out.string()});
  EXPECT_EQ(res.err.message(), "yedek parolası yanlış");
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM products"), 2);
  // Either state is fine, no folder or an empty one; what must not exist is a safety copy made for
  // a restore that never began.
  EXPECT_TRUE(!fs::exists(shop.dir.path / "yedekler") || fs::is_empty(shop.dir.path / "yedekler"));
  EXPECT_TRUE(shop.secrets->sets.empty());
  EXPECT_TRUE(shop.events.got.empty());
}

TEST(Backup, RestoreReplacesTablesMediaAndKeys) {
  Shop shop;
  shop.fill();
  fs::path out = shop.dir.path / "yedek.zip";
  ASSERT_TRUE(exportBackup(*shop.app, out, kPw).ok());

  // Changes after the backup: what the restore must replace and what it must keep.
  mustRun("INSERT INTO products (name) VALUES ('sonradan')");
  mustRun("DELETE FROM conversations");
  mustRun("DELETE FROM doc_fts");
  // sent_ids was empty at the time of the backup. The row must still be there afterwards, so this
  // table is one that a restore leaves alone.
  mustRun("INSERT INTO sent_ids (wa_id, ts) VALUES ('W1', 1)");
  int64_t logs = countRows("SELECT COUNT(*) AS n FROM log");
  // One picture is removed, one altered and one added, to cover the three things a restore can
  // meet in the media folder.
  fs::remove(shop.media() / "a.jpg");
  put(shop.media() / "b.png", "changed");
  put(shop.media() / "yeni.jpg", "kept");
  ASSERT_TRUE(setSettings(json{{"business", {{"name", "Sonraki"}}}}).ok());
  // Clears earlier records, so the exact comparison below sees only the writes made by the
  // restore.
  shop.secrets->sets.clear();

  // This time only the password is passed, so the path comes from the open dialog.
  shop.dialogs->openPath = out.string();
  auto res = shop.app->Handle("backup:import", {kPw});
  ASSERT_FALSE(res.err) << res.err.message();
  // The number of tables copied back; it has to follow when a restorable table is added or
  // removed.
  EXPECT_EQ(res.value["tables"], 17);
  EXPECT_EQ(res.value["media"], 2);
  EXPECT_EQ(res.value["keys"], 1);
  // Before it replaces anything the restore saves the current state to this file, readable by its
  // owner alone.
  std::string safety = res.value["safety"];
  EXPECT_EQ(fs::path(safety).parent_path(), shop.dir.path / "yedekler");
  EXPECT_EQ(fs::path(safety).filename().string().rfind("geri-yukleme-oncesi-", 0), 0u);
  EXPECT_EQ(fs::status(safety).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto safetyNames = zipNames(safety);
  // The safety copy is made without sealed keys.
  EXPECT_EQ(std::count(safetyNames.begin(), safetyNames.end(), "anahtarlar.enc"), 0);
  EXPECT_EQ(shop.dialogs->filters.back()[0].Name, "Yedek");

  // One secret write per sealed key, and the "settings" event with a null payload.
  EXPECT_EQ(shop.secrets->sets, (std::vector<std::pair<std::string, std::string>>{{"profile:p1", "KEY-ONE"}}));
  ASSERT_EQ(shop.events.got.size(), 1u);
  EXPECT_EQ(shop.events.got[0].first, "settings");
  EXPECT_TRUE(shop.events.got[0].second.is_null());

  // Back to the single product of the backup; the one added later is gone.
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM products"), 1);
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM product_images"), 1);
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM conversations"), 1);
  // Checks the row number as well as the match, so the text is searchable again and still tied to
  // id 42.
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM doc_fts WHERE rowid = 42 AND doc_fts MATCH 'kargo'"), 1);
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM sent_ids"), 1);
  // Not an exact number, because the log is not taken from the backup and may have grown
  // meanwhile.
  EXPECT_GE(countRows("SELECT COUNT(*) AS n FROM log"), logs);
  EXPECT_NE(getSettings().Business.Name, "Sonraki");
  EXPECT_EQ(slurp(shop.media() / "a.jpg"), "jpg-bytes");
  EXPECT_EQ(slurp(shop.media() / "b.png"), "png-bytes");
  // The restore adds and overwrites pictures but does not delete those the backup doesn't know.
  EXPECT_EQ(slurp(shop.media() / "yeni.jpg"), "kept");

  // Without a password the sealed keys are skipped and the rest is restored.
  shop.secrets->sets.clear();
  auto noKeys = importBackup(*shop.app, out, "");
  ASSERT_TRUE(noKeys.ok()) << noKeys.err.message();
  EXPECT_EQ(noKeys.value.keys, 0);
  EXPECT_NE(noKeys.value.safety, safety);  // a second safety copy in the same second keeps the first
  EXPECT_TRUE(shop.secrets->sets.empty());

  shop.dialogs->openPath.clear();
  EXPECT_TRUE(shop.app->Handle("backup:import", {""}).value.is_null());
}

TEST(Backup, RestoreRefusesBadArchivesBeforeChangingAnything) {
  Shop shop;
  shop.fill();
  // An archive that claims sealed keys; its cases fail before any key derivation.
  fs::path plain = shop.dir.path / "acik.zip";
  // Exported without a password, so no key is sealed here and the false claim is added by hand
  // below.
  ASSERT_TRUE(exportBackup(*shop.app, plain, "").ok());
  fs::path d = shop.dir.path;
  // The manifest says there are keys, but their entry is an empty object that can't be decoded.
  // With an empty password that entry is not looked at; with any password it must be refused.
  fs::path good = edited(plain, d / "yedek.zip", [](zip_t* z) {
    addText(z, "yedek.json", R"({"format":"riviziv-wa-yedek-1","keys":true,"media":2})");
    addText(z, "anahtarlar.enc", "{}");
  });
  put(d / "bos.zip", "this is not a zip file");

  struct Case {
    const char* name;
    fs::path file;
    const char* pw;
    std::string want;  // the whole text, or its beginning when it ends in ": "
  } cases[] = {
      {"not a zip", d / "bos.zip", "", "yedek dosyası açılamadı (bozuk veya yedek değil)"},
      {"missing file", d / "yok.zip", "", "yedek dosyası açılamadı (bozuk veya yedek değil)"},
      {"other format",
       edited(good, d / "f.zip", [](zip_t* z) { addText(z, "yedek.json", R"({"format":"baska-1","keys":false})"); }), "",
       "bu dosya bu uygulamanın yedeği değil"},
      {"no manifest", edited(good, d / "m.zip", [](zip_t* z) { zip_delete(z, zip_name_locate(z, "yedek.json", 0)); }), "",
       "bu dosya bu uygulamanın yedeği değil"},
      {"huge manifest", edited(good, d / "h.zip", [](zip_t* z) {
         // The JSON at the front is valid and its format is right. Only the 2,097,152 blanks
         // behind it can be the reason for the refusal.
         addText(z, "yedek.json", R"({"format":"riviziv-wa-yedek-1","keys":false})" + std::string(2 << 20, ' '));
       }), "", "bu dosya bu uygulamanın yedeği değil"},
      {"no database", edited(good, d / "v.zip", [](zip_t* z) { zip_delete(z, zip_name_locate(z, "veri.sqlite", 0)); }),
       "", "bu dosya bu uygulamanın yedeği değil"},
      {"unreadable sealed keys", good, kPw, "yedekteki anahtarlar okunamadı"},
      {"no sealed keys",
       edited(good, d / "k.zip", [](zip_t* z) { zip_delete(z, zip_name_locate(z, "anahtarlar.enc", 0)); }), kPw,
       "yedekteki anahtarlar okunamadı"},
      {"short nonce", edited(good, d / "n.zip", [](zip_t* z) {
         // Salt and data are proper base64; the nonce alone is wrong, with eleven bytes in place
         // of twelve.
         addText(z, "anahtarlar.enc", R"({"salt":"AAAA","nonce":"AAAAAAAAAAAAAAA=","data":"AAAA"})");
       }), kPw, "yedekteki anahtarlar okunamadı"},
      {"short password opens too", good, "kisa", "yedekteki anahtarlar okunamadı"},
  };
  for (const auto& c : cases) {
    // A four-character password gets the same answer as a long one, so the import does not apply
    // the minimum length that the export does.
    auto res = importBackup(*shop.app, c.file, c.pw);
    EXPECT_EQ(res.err.message(), c.want) << c.name;
  }
  // One check after the loop covers every case: none of them got as far as writing a safety copy.
  EXPECT_FALSE(fs::exists(d / "yedekler"));

  // A damaged database copy is refused before the safety copy and before any table changes.
  mustRun("INSERT INTO products (name) VALUES ('sonradan')");
  auto res = importBackup(*shop.app, edited(good, d / "d.zip", [](zip_t* z) {
                            // Looks like a SQLite file for 15 characters, but the real signature
                            // ends in a zero byte and here an x follows, so SQLite can't read it
                            // as a database.
                            addText(z, "veri.sqlite", "SQLite format 3" + std::string(8192, 'x'));
                          }), "");
  // Only the beginning is compared, since the rest of the text is SQLite's own message.
  EXPECT_EQ(res.err.message().rfind("yedek veritabanı açılamadı: ", 0), 0u) << res.err.message();
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM products"), 2);
  EXPECT_TRUE(res.value.safety.empty());
  // The engine's connection is usable and has no schema left attached.
  EXPECT_TRUE(qAll("SELECT name FROM pragma_database_list WHERE name = 'yedek'").empty());
  // This setting belongs to the connection, so a restore that switched it off and failed would
  // leave it off for all later work.
  EXPECT_EQ(qAll("PRAGMA trusted_schema")[0].Int("trusted_schema"), 1);
}

TEST(Backup, RestoreOfAnOlderSchemaAndOddMediaNames) {
  Shop shop;
  shop.fill();
  // The later time is inserted first, so first_ts = 30 and last_ts = 40 can only come from the
  // smallest and largest value, not from the order of the rows.
  mustRun("INSERT INTO messages (jid, direction, author, ts) VALUES ('a@s', 'in', 'musteri', 40), ('a@s', 'in', 'musteri', 30)");
  fs::path good = shop.dir.path / "yedek.zip";
  ASSERT_TRUE(exportBackup(*shop.app, good, "").ok());

  // The backup predates products.visual_notes and the chats' message counts and times.
  fs::path old = shop.dir.path / "eski.sqlite";
  put(old, zipRead(good.string(), "veri.sqlite"));
  sqlite3* c = nullptr;
  ASSERT_EQ(sqlite3_open(old.c_str(), &c), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(c, "ALTER TABLE products DROP COLUMN visual_notes", nullptr, nullptr, nullptr), SQLITE_OK);
  // SQLite refuses to drop a column that a trigger still mentions, so the triggers go first.
  for (const char* t : {"trg_messages_chat_insert", "trg_messages_chat_delete", "trg_messages_chat_update",
                        "trg_conversations_chat_insert", "trg_conversations_chat_jid"})
    ASSERT_EQ(sqlite3_exec(c, ("DROP TRIGGER " + std::string(t)).c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << t;
  // The index on last_ts has to go before its column for the same reason.
  ASSERT_EQ(sqlite3_exec(c,
                         "DROP INDEX idx_conversations_last_ts; ALTER TABLE conversations DROP COLUMN last_ts;"
                         "ALTER TABLE conversations DROP COLUMN first_ts; ALTER TABLE conversations DROP COLUMN msg_count",
                         nullptr, nullptr, nullptr),
            SQLITE_OK);
  // Closed before the file is zipped, so that the whole schema change is in it.
  sqlite3_close(c);

  // The odd names cover how an entry is turned into a file: only the last element of its path is
  // used, a name with two dots in it is refused, and one that ends in a slash is passed over.
  fs::path arch = edited(good, shop.dir.path / "o.zip", [&](zip_t* z) {
    ASSERT_GE(zip_file_add(z, "veri.sqlite", zip_source_file(z, old.c_str(), 0, -1), ZIP_FL_OVERWRITE), 0);
    addText(z, "medya/alt/klasor.jpg", "from a sub-folder");
    addText(z, "medya/a..b.jpg", "refused");
    addText(z, "medya/..", "refused");
    addText(z, "medya/../kacak.jpg", "last element only");
    addText(z, "medya/bos/", "");
  });
  // Gives the column a live value that the backup knows nothing about. It must read as empty
  // afterwards, so the old row really replaces this one.
  mustRun("UPDATE products SET visual_notes = 'sonradan' WHERE id = 7");
  auto res = importBackup(*shop.app, arch, "");
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(qAll("SELECT visual_notes FROM products WHERE id = 7")[0].Str("visual_notes"), "");
  // The backup lacks these three columns, so the restore has to work them out from the two
  // messages.
  auto chat = qAll("SELECT msg_count, first_ts, last_ts FROM conversations WHERE jid = 'a@s'");
  EXPECT_EQ(chat.at(0).Int("msg_count"), 2);
  EXPECT_EQ(chat.at(0).Int("first_ts"), 30);
  EXPECT_EQ(chat.at(0).Int("last_ts"), 40);
  // Four of the entries become files; the sub-folder picture and the one with dots in its path are
  // counted under their last names.
  EXPECT_EQ(res.value.media, 4);  // a.jpg, b.png, klasor.jpg, kacak.jpg
  EXPECT_EQ(slurp(shop.media() / "klasor.jpg"), "from a sub-folder");
  EXPECT_EQ(slurp(shop.media() / "kacak.jpg"), "last element only");
  EXPECT_FALSE(fs::exists(shop.media() / "a..b.jpg"));
  // Where medya/../kacak.jpg would land if its path were followed as written.
  EXPECT_FALSE(fs::exists(shop.dir.path / "kacak.jpg"));
  EXPECT_EQ(fs::status(shop.media() / "klasor.jpg").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(Backup, RestoreRefusesDeeplyNestedOrUnreadableStoredJson) {
  Shop shop;
  shop.fill();
  ASSERT_TRUE(setSettings(json{{"business", {{"name", "Önceki"}}}}).ok());
  // 150,000 arrays inside each other, 300,000 characters in all: short for a text, but far beyond
  // the 64 levels allowed.
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  // value is bound to the question mark in sql. want is compared as a beginning, because the
  // unreadable case goes on with the parser's own text.
  struct Case {
    const char* what;
    std::string sql, value, want;
  } cases[] = {
      {"deep settings value", "INSERT OR REPLACE INTO settings(key, value) VALUES('business', ?)", deep,
       "yedekteki settings kaydı okunamadı: JSON en çok 64 düzey iç içe olabilir"},
      {"unreadable settings value", "INSERT OR REPLACE INTO settings(key, value) VALUES('agent', ?)", "{yarım",
       "yedekteki settings kaydı okunamadı: "},
      {"deep order items", "INSERT INTO orders(jid, items) VALUES('a@s', ?)", deep,
       "yedekteki orders kaydı okunamadı: JSON en çok 64 düzey iç içe olabilir"},
  };
  // Numbers the files of each round; it is raised at its last use, in the name of the bad archive.
  int n = 0;
  for (const auto& c : cases) {
    fs::path good = shop.dir.path / ("iyi" + std::to_string(n) + ".zip");
    ASSERT_TRUE(exportBackup(*shop.app, good, "").ok());
    fs::path copy = shop.dir.path / ("kopya" + std::to_string(n) + ".sqlite");
    put(copy, zipRead(good.string(), "veri.sqlite"));
    {
      // The block closes the database before its file is read into the archive.
      auto db = Db::open(copy);
      ASSERT_TRUE(db.ok()) << db.err.message();
      ASSERT_TRUE(db.value->run(c.sql, {c.value}).ok()) << c.what;
    }
    fs::path arch = edited(good, shop.dir.path / ("kotu" + std::to_string(n++) + ".zip"), [&](zip_t* z) {
      ASSERT_GE(zip_file_add(z, "veri.sqlite", zip_source_file(z, copy.c_str(), 0, -1), ZIP_FL_OVERWRITE), 0);
    });
    // Each round exports first and adds a product second, so the live count is always one above
    // the backup's: 2 against 1 in the first round, 3 against 2 in the next. A restore that went
    // through would show.
    mustRun("INSERT INTO products (name) VALUES ('sonradan')");
    int64_t products = countRows("SELECT COUNT(*) AS n FROM products");
    auto res = importBackup(*shop.app, arch, "");
    EXPECT_EQ(res.err.message().rfind(c.want, 0), 0u) << c.what << ": " << res.err.message();
    EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM products"), products) << c.what << ": nothing restored";
    EXPECT_EQ(getSettings().Business.Name, "Önceki") << c.what;
  }
}

// An exported archive whose database copy went through sql first.
fs::path archiveAfterSql(Shop& shop, const std::string& tag, const std::string& sql, const SqlParams& params = {}) {
  // The tag keeps the files of several calls in one test apart.
  fs::path good = shop.dir.path / ("iyi-" + tag + ".zip");
  EXPECT_TRUE(exportBackup(*shop.app, good, "").ok());
  fs::path copy = shop.dir.path / ("kopya-" + tag + ".sqlite");
  put(copy, zipRead(good.string(), "veri.sqlite"));
  {
    // Closed at the end of this block, before zip_source_file reads the copy.
    auto db = Db::open(copy);
    EXPECT_TRUE(db.ok()) << db.err.message();
    // Without foreign keys, so the copy can hold what the engine's own writes never would.
    if (db.ok()) EXPECT_TRUE(db.value->run("PRAGMA foreign_keys = OFF").ok() && db.value->run(sql, params).ok()) << tag;
  }
  // The entry's bytes are read from the copy when edited closes the archive, so the copy stays in
  // place until then.
  return edited(good, shop.dir.path / ("kotu-" + tag + ".zip"), [&](zip_t* z) {
    ASSERT_GE(zip_file_add(z, "veri.sqlite", zip_source_file(z, copy.c_str(), 0, -1), ZIP_FL_OVERWRITE), 0);
  });
}

// Rewrites the uncompressed size an entry declares, in its local and central headers.
void declareSize(const fs::path& zipFile, const std::string& entry, uint32_t size) {
  std::string b = slurp(zipFile);
  // Zip headers store numbers with the low byte first.
  auto le16 = [&](size_t at) { return size_t(uint8_t(b[at])) | size_t(uint8_t(b[at + 1])) << 8; };
  // Finds each header with this signature, checks that the length and the text of its name are
  // those of entry, and overwrites four bytes at sizeAt. The name check also skips a signature
  // that turns up by chance inside packed data.
  auto patch = [&](const char* sig, size_t nameLenAt, size_t nameAt, size_t sizeAt) {
    for (size_t p = b.find(sig, 0, 4); p != std::string::npos; p = b.find(sig, p + 1, 4))
      if (p + nameAt + entry.size() <= b.size() && le16(p + nameLenAt) == entry.size() &&
          b.compare(p + nameAt, entry.size(), entry) == 0)
        for (int i = 0; i < 4; ++i) b[p + sizeAt + i] = char((size >> (8 * i)) & 0xff);
  };
  // In a local header the size is at byte 22, the name's length at 26 and the name at 30. A size
  // of 16 is written as the bytes 16, 0, 0, 0.
  patch("PK\3\4", 26, 30, 22);
  // The central directory repeats the size with its own offsets, and both places must agree for
  // the archive to tell one story.
  patch("PK\1\2", 28, 46, 24);
  put(zipFile, b);
}

// What a refused restore must leave as it was.
struct Untouched {
  // Refers to the shop and does not own it. The product count and the shop name below are read the
  // moment the object is made, so make it right before the restore under test.
  Shop& shop;
  int64_t products = countRows("SELECT COUNT(*) AS n FROM products");
  std::string name = getSettings().Business.Name;
  std::vector<std::string> media;
  explicit Untouched(Shop& s) : shop(s) {
    // A folder listing comes in no fixed order, so the names are sorted here and again in
    // expectSame. Only names are compared, not contents.
    for (const auto& e : fs::directory_iterator(s.media())) media.push_back(e.path().filename().string());
    std::sort(media.begin(), media.end());
    // Starts the record of secret writes afresh, so that anything found in it later was written by
    // the restore.
    s.secrets->sets.clear();
  }
  void expectSame(const std::string& what) const {
    EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM products"), products) << what;
    EXPECT_EQ(getSettings().Business.Name, name) << what;
    std::vector<std::string> now;
    for (const auto& e : fs::directory_iterator(shop.media())) now.push_back(e.path().filename().string());
    std::sort(now.begin(), now.end());
    EXPECT_EQ(now, media) << what;
    EXPECT_TRUE(shop.secrets->sets.empty()) << what;
    // Holds only while no restore has succeeded in this shop, because a successful one leaves a
    // safety copy here.
    EXPECT_TRUE(!fs::exists(shop.dir.path / "yedekler") || fs::is_empty(shop.dir.path / "yedekler")) << what;
  }
};

TEST(BackupRestoreBounds, ArchivesPastTheBoundsAreRefusedBeforeAnythingChanges) {
  Shop shop;
  shop.fill();
  ASSERT_TRUE(setSettings(json{{"business", {{"name", "Önceki"}}}}).ok());
  fs::path good = shop.dir.path / "yedek.zip";
  ASSERT_TRUE(exportBackup(*shop.app, good, kPw).ok());
  // Four entries, among them a picture that inflates to far more than it says.
  fs::path lying = edited(good, shop.dir.path / "yalan.zip", [](zip_t* z) {
    addText(z, "medya/yalan.jpg", std::string(1 << 20, 'A'));
  });
  // The entry really holds 1,048,576 bytes but now declares 16. Adding up declared sizes would let
  // it pass, so the refusal has to come from counting while it is inflated.
  declareSize(lying, "medya/yalan.jpg", 16);
  uint64_t dbSize = zipRead(good.string(), "veri.sqlite").size();
  mustRun("INSERT INTO products (name) VALUES ('sonradan')");

  RestoreLimits few;
  // The good archive has five entries: the database, two pictures, the sealed keys and the
  // manifest. A limit of four is one too few.
  few.entries = 4;
  RestoreLimits small;
  small.totalBytes = dbSize;  // the database alone fits, not with the rest
  RestoreLimits fullDisk;
  // Replaces the question to the disk, so the folder seems to have 67,108,864 bytes free whatever
  // the machine really has.
  fullDisk.freeSpace = [](const fs::path&) { return uint64_t(64) << 20; };
  struct Case {
    const char* what;
    fs::path file;
    RestoreLimits limits;
    const char* want;
  } cases[] = {
      {"too many entries", good, few, "yedekte çok fazla dosya var"},
      {"too big inflated", good, small, "yedek açıldığında çok büyük"},
      {"no room on the disk", good, fullDisk, "yedeği geri yüklemek için diskte yeterli boş yer yok"},
      {"entry larger than declared", lying, RestoreLimits{}, "yedekteki bir dosya bildirdiğinden büyük"},
  };
  for (const auto& c : cases) {
    Untouched before(shop);
    auto res = importBackup(*shop.app, c.file, kPw, c.limits);
    EXPECT_EQ(res.err.message(), c.want) << c.what;
    before.expectSame(c.what);
  }
  // Within the bounds the same archive restores.
  RestoreLimits exact;
  // Five entries against a limit of five: the bound itself is still allowed.
  exact.entries = 5;
  auto ok = importBackup(*shop.app, good, kPw, exact);
  ASSERT_TRUE(ok.ok()) << ok.err.message();
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM products"), 1);
}

TEST(BackupRestoreBounds, EverySettingsValueIsTextWithinTheSettingsBounds) {
  Shop shop;
  shop.fill();
  ASSERT_TRUE(setSettings(json{{"business", {{"name", "Önceki"}}}}).ok());
  // One character over the bound of 200; the long text is likewise one over 20,000.
  const std::string longName = std::string(201, 'x');
  const std::string longText = std::string(20001, 'y');
  const std::string upd = "UPDATE settings SET value = ? WHERE key = 'business'";
  // Three cases store something other than text in the value column. The rest store valid JSON
  // that is too long, either in one text or as a whole: the last has a text of only 15,000
  // characters, within its bound, but 2 MiB of blanks after it.
  struct Case {
    const char* what;
    std::string sql;
    SqlParams params;
    std::string want;
  } cases[] = {
      {"value as a blob", "UPDATE settings SET value = CAST(value AS BLOB) WHERE key = 'business'", {},
       "yedekteki ayarlardan biri metin değil"},
      {"value as a blob of JSON", "INSERT OR REPLACE INTO settings(key, value) VALUES('agent', X'7B7D')", {},
       "yedekteki ayarlardan biri metin değil"},
      {"value null", "INSERT OR REPLACE INTO settings(key, value) VALUES('notify', NULL)", {},
       "yedekteki ayarlardan biri metin değil"},
      {"shop name of 201 characters", upd, {json{{"name", longName}}.dump()}, "yedekteki ayarlarda çok uzun bir metin var"},
      {"greeting of 20,001 characters", upd, {json{{"greeting", longText}}.dump()},
       "yedekteki ayarlarda çok uzun bir metin var"},
      {"payments of 20,001 characters", upd, {json{{"payments", longText}}.dump()},
       "yedekteki ayarlarda çok uzun bir metin var"},
      {"a profile name of 201 characters", "UPDATE settings SET value = ? WHERE key = 'ai'",
       {json{{"profiles", json::array({{{"id", "p1"}, {"name", longName}}})}}.dump()},
       "yedekteki ayarlarda çok uzun bir metin var"},
      {"value above 1 MiB", upd, {json{{"x", json::array({std::string(15000, 'z')})}}.dump() + std::string(2 << 20, ' ')},
       "yedekteki ayarlarda çok uzun bir metin var"},
  };
  int n = 0;
  for (const auto& c : cases) {
    // The export is taken from the live shop, which no case manages to change, so each round
    // starts from the same good data.
    fs::path arch = archiveAfterSql(shop, std::to_string(n++), c.sql, c.params);
    Untouched before(shop);
    auto res = importBackup(*shop.app, arch, "");
    EXPECT_EQ(res.err.message(), c.want) << c.what;
    before.expectSame(c.what);
  }
  // Texts at their bounds come back whole.
  std::string atBound = std::string(199, 'a') + "ş";
  // The name is 199 letters and one ş, so 200 characters but 201 bytes in UTF-8. That it is
  // accepted shows that the bound counts characters and not bytes.
  fs::path fits = archiveAfterSql(shop, "fits", upd, {json{{"name", atBound}, {"greeting", std::string(20000, 'g')}}.dump()});
  auto res = importBackup(*shop.app, fits, "");
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(getSettings().Business.Name, atBound);
  EXPECT_EQ(getSettings().Business.Greeting.size(), 20000u);
}

TEST(BackupRestoreBounds, KeysSealedWithAShortPasswordComeBack) {
  Shop shop;
  shop.fill();
  fs::path plain = shop.dir.path / "acik.zip";
  ASSERT_TRUE(exportBackup(*shop.app, plain, "").ok());
  // Sealed directly, because the export channel would refuse a password of three characters. The
  // import must still accept archives made with one.
  auto sealed = sealKeys(R"({"p2":"KISA-ANAHTAR"})", "abc");
  ASSERT_TRUE(sealed.ok());
  fs::path arch = edited(plain, shop.dir.path / "kisa.zip", [&](zip_t* z) {
    addText(z, "anahtarlar.enc", encKeysJson(sealed.value).dump());
    // The manifest of the plain export says there are no keys, so it has to be replaced along with
    // the added entry.
    addText(z, "yedek.json", R"({"format":"riviziv-wa-yedek-1","keys":true,"media":2})");
  });
  shop.secrets->sets.clear();
  auto res = shop.app->Handle("backup:import", {"abc", arch.string()});
  ASSERT_FALSE(res.err) << res.err.message();
  EXPECT_EQ(res.value["keys"], 1);
  // Only p2 is named in the sealed text, so only its secret is written.
  EXPECT_EQ(shop.secrets->sets, (std::vector<std::pair<std::string, std::string>>{{"profile:p2", "KISA-ANAHTAR"}}));
}

TEST(DurableWrite, TheFileIsSyncedBeforeTheRenameAndTheFolderAfter) {
  TempDataDir dir;
  fs::create_directories(dir.path);
  fs::path target = dir.path / "yedek.zip";
  std::vector<std::string> seen;
  // The observer is told of each sync with its kind and its path. It notes whether the target
  // exists by then and whether the path is the folder or a file in it.
  observeSyncs([&](std::string_view what, const fs::path& p) {
    // What the name points at when each sync is made tells its order against the rename.
    seen.push_back(std::string(what) + (fs::exists(target) ? " after" : " before") +
                   (p == target.parent_path() ? " folder" : p.parent_path() == target.parent_path() ? " beside" : " ?"));
  });
  Error err = writeFileViaTemp(target, "veri");
  // The observer refers to locals of this test, so it is removed before an assertion can end the
  // function.
  observeSyncs(nullptr);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(slurp(target), "veri");
  // First the temporary beside the target is synced while the target's name does not exist yet;
  // then, after the rename, the folder that holds the new name. The other way round, a crash could
  // leave the name without its contents.
  EXPECT_EQ(seen, (std::vector<std::string>{"file before beside", "folder after folder"}));
}

TEST(BackupRestoreAtomic, AFailedCopyLeavesTheOldData) {
  Shop shop;
  shop.fill();
  // A picture row whose product the backup does not have.
  fs::path arch = archiveAfterSql(shop, "orphan", "INSERT INTO product_images (product_id, file) VALUES (999, 'z.jpg')");
  // The product and the message exist only in the live data. Had tables copied before the failing
  // one stayed replaced, one of the counts below would be off.
  mustRun("INSERT INTO products (name) VALUES ('sonradan')");
  mustRun("INSERT INTO messages (jid, direction, author, ts) VALUES ('a@s', 'in', 'musteri', 5)");
  auto res = importBackup(*shop.app, arch, "");
  // The failing table is named, and the database's own message follows it.
  EXPECT_EQ(res.err.message().rfind("product_images geri yüklenemedi: ", 0), 0u) << res.err.message();
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM products"), 2);
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM messages"), 1);
  EXPECT_TRUE(qAll("SELECT name FROM pragma_database_list WHERE name IN ('yedek', 'yeni')").empty());
  // The connection still writes, with its foreign keys on.
  EXPECT_FALSE(engineDb()->run("INSERT INTO product_images (product_id, file) VALUES (12345, 'y.jpg')").ok());
}

TEST(BackupRestoreAtomic, TablesTheBackupLacksKeepTheirLiveRowsAndCountersGoOn) {
  Shop shop;
  shop.fill();
  // Message 50 is in both archives, since both are exported after this line.
  mustRun("INSERT INTO messages (id, jid, direction, author, ts) VALUES (50, 'a@s', 'in', 'musteri', 5)");
  fs::path arch = archiveAfterSql(shop, "eski", "DROP TABLE jid_alias");
  // Each archive lacks a different table, so the two imports below test a plain table and one
  // whose rows hang on another table.
  fs::path older = archiveAfterSql(shop, "eski2", "DROP TABLE media_pending");
  // After the backups: rows of tables the backups lack, one pointing at a message they have and
  // one at a message they do not have; and ids handed out since.
  mustRun("INSERT INTO jid_alias (alias, jid) VALUES ('x@lid', 'a@s')");
  mustRun("INSERT INTO messages (id, jid, direction, author, ts) VALUES (900, 'a@s', 'in', 'musteri', 6)");
  mustRun("INSERT INTO media_pending (msg_id, jid, kind, content) VALUES (50, 'a@s', 'image', 'k1')");
  mustRun("INSERT INTO media_pending (msg_id, jid, kind, content) VALUES (900, 'a@s', 'image', 'k2')");

  auto res = importBackup(*shop.app, arch, "");
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_EQ(qAll("SELECT jid FROM jid_alias WHERE alias = 'x@lid'").size(), 1u);
  // The messages table is in the backup and is replaced as a whole, so the later message 900 is
  // gone.
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM messages WHERE id = 900"), 0);

  // The first restore took away message 900 and both pending rows, as that archive has an empty
  // media_pending table. The same situation is set up again for the second archive, with 901 as
  // the message it doesn't have.
  mustRun("INSERT INTO messages (id, jid, direction, author, ts) VALUES (901, 'a@s', 'in', 'musteri', 6)");
  mustRun("INSERT INTO media_pending (msg_id, jid, kind, content) VALUES (50, 'a@s', 'image', 'k3')");
  mustRun("INSERT INTO media_pending (msg_id, jid, kind, content) VALUES (901, 'a@s', 'image', 'k4')");
  res = importBackup(*shop.app, older, "");
  ASSERT_TRUE(res.ok()) << res.err.message();
  // The row of a message the backup has stays; the one of a message it lacks goes with it.
  auto pending = qAll("SELECT content FROM media_pending");
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Str("content"), "k3");
  // A new message gets an id above every id handed out before the restore.
  auto r = engineDb()->run("INSERT INTO messages (jid, direction, author, ts) VALUES ('a@s', 'in', 'musteri', 7)");
  ASSERT_TRUE(r.ok());
  // The highest id in the backup is 50. Going on from there would hand out ids that other rows or
  // notes may still refer to, so the counter has to stay above 901.
  EXPECT_GT(r.value.lastInsertRowid, 901);
}

TEST(BackupRestoreWhileBusy, NoOtherCallWaitsLongWhileARestoreRuns) {
  Shop shop;
  shop.fill();
  // A middling shop: a million short messages.
  mustRun("INSERT INTO messages (jid, direction, author, text, ts) WITH RECURSIVE c(i) AS "
          "(SELECT 1 UNION ALL SELECT i + 1 FROM c WHERE i < 1000000) "
          "SELECT 'a@s', 'in', 'musteri', printf('%d fiyat nedir', i), i FROM c");
  fs::path arch = shop.dir.path / "orta.zip";
  ASSERT_TRUE(exportBackup(*shop.app, arch, "").ok());
  // Leaves ten messages, so the restore has to bring back the full million while the other thread
  // writes.
  mustRun("DELETE FROM messages WHERE id > 10");

  // Shared between the two threads: done stops the writer, the other two carry its results back.
  std::atomic<bool> done{false};
  std::atomic<int64_t> worstMs{0}, stored{0};
  std::thread customer([&] {
    auto db = engineDb();
    for (int64_t i = 0; !done.load(); ++i) {
      // The time is taken around the whole insert, so waiting for the database is part of it.
      auto t0 = std::chrono::steady_clock::now();
      auto r = db->run("INSERT INTO messages (jid, direction, author, text, ts) VALUES ('b@s', 'in', 'musteri', 'selam', ?)",
                       {i});
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
      if (r.ok()) ++stored;
      // Only this thread writes worstMs, so comparing first and storing afterwards loses nothing.
      if (ms > worstMs.load()) worstMs = ms;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));  // a customer's pace, not a busy loop
    }
  });
  auto res = importBackup(*shop.app, arch, "");
  done = true;
  // Joined before the first assertion: leaving the function with a running thread object would end
  // the whole program.
  customer.join();
  ASSERT_TRUE(res.ok()) << res.err.message();
  EXPECT_GT(stored.load(), 0);
  // One insert may wait for a short step of the restore, but not for the copying of a million
  // rows.
  EXPECT_LT(worstMs.load(), 3000) << "a message waited that long for the database";
  // The writer uses another chat, b@s, so its rows don't disturb this count.
  EXPECT_EQ(countRows("SELECT COUNT(*) AS n FROM messages WHERE jid = 'a@s'"), 1000000);
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

// The whole round over the shell link: the dialog and the keys are the shell's.
TEST(BackupOverLink, ExportAndRestoreThroughTheShell) {
  TempDataDir dir;
  // Starts the real backend program on the temporary folder. Nothing but frames passes between it
  // and the test, so wait for its ready frame before sending.
  testing::FakeShell e(KVT_BACKEND_PATH, {"-data", dir.path.string()});
  auto ready = e.readFrame();
  ASSERT_TRUE(ready && (*ready)["ev"] == "ready");
  fs::path out = dir.path / "yedek.zip";
  std::vector<json> secretSets, events;

  // Answers the shell's requests until the call's answer arrives.
  auto call = [&](int id, const std::string& ch, json args) -> json {
    // Three kinds of frame can come back before the answer: events are collected, requests are
    // answered at once because the backend waits for them, and a frame with this id ends the loop.
    e.send(json{{"id", id}, {"ch", ch}, {"args", std::move(args)}});
    for (;;) {
      auto f = e.readFrame(std::chrono::seconds(60));
      // No frame within a minute gives a reply with no ok member, so the caller's check fails
      // instead of the test hanging.
      if (!f) return json{{"lost", true}};
      if (f->contains("ev")) {
        events.push_back(*f);
      } else if (f->contains("req")) {
        json reply{{"rid", (*f)["rid"]}, {"ok", true}, {"out", nullptr}};
        std::string req = (*f)["req"];
        if (req == "dialog:save") reply["out"] = out.string();
        // Any profile other than p1 gets an empty text, which stands for no stored key.
        if (req == "secret:get") reply["out"] = (*f)["args"][0] == "profile:p1" ? "KEY-ONE" : "";
        if (req == "secret:set") secretSets.push_back((*f)["args"]);
        e.send(reply);
      } else if ((*f)["id"] == id) {
        return *f;
      }
    }
  };

  auto set = call(1, "settings:set",
                  json::array({{{"ai", {{"profiles", json::array({{{"id", "p1"}, {"type", "gemini"}, {"name", "A"}, {"model", "m"}}})}}}}}));
  ASSERT_EQ(set["ok"], true) << set.dump();
  auto exp = call(2, "backup:export", json::array({kPw}));
  ASSERT_EQ(exp["ok"], true) << exp.dump();
  // No media files were put in this folder, so the count is 0 and the archive holds just the
  // database, the keys and the manifest.
  EXPECT_EQ(exp["out"], (json{{"path", out.string()}, {"media", 0}, {"keys", true}}));
  EXPECT_EQ(zipNames(out.string()).back(), "yedek.json");

  auto wrong = call(3, "backup:import", json::array({"yanlis-parola", out.string()}));
  EXPECT_EQ(wrong, (json{{"id", 3}, {"ok", false}, {"error", "yedek parolası yanlış"}}));
  EXPECT_FALSE(fs::exists(dir.path / "yedekler"));

  // Drops the events of the earlier calls, so that exactly one is left to expect from the restore.
  events.clear();
  auto imp = call(4, "backup:import", json::array({kPw, out.string()}));
  ASSERT_EQ(imp["ok"], true) << imp.dump();
  EXPECT_EQ(imp["out"]["tables"], 17);
  EXPECT_EQ(imp["out"]["media"], 0);
  EXPECT_EQ(imp["out"]["keys"], 1);
  EXPECT_TRUE(fs::exists(imp["out"]["safety"].get<std::string>()));
  // The key went out to the shell as a single request with name and value, the same pair that
  // secret:get supplied for the export.
  EXPECT_EQ(secretSets, (std::vector<json>{json::array({"profile:p1", "KEY-ONE"})}));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], (json{{"ev", "settings"}, {"p", nullptr}}));

  // The end of its input tells the backend to stop, and it must do so with exit code 0.
  e.closeInput();
  EXPECT_EQ(e.wait(), 0);
}

}  // namespace
}  // namespace kvt
