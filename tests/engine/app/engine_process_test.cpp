// Drives the real kvt-backend over its standard input and output, as the shell does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "base/db.h"
#include "fake_shell.h"

namespace fs = std::filesystem;
using nlohmann::json;
using kvt::testing::FakeShell;

namespace {

// The process id and a counter make each path unique, so test programs running side by side and
// tests within one program don't share a folder. Leftovers of an earlier process with the same id
// are removed. The folder itself is not created: the engine has to do that, and CommandLine relies
// on it being absent.
fs::path freshProcDir() {
  static int n = 0;
  fs::path d = fs::temp_directory_path() / ("kvt-proc-" + std::to_string(getpid()) + "-" + std::to_string(n++));
  fs::remove_all(d);
  return d;
}

// Asks the sqlite3 program instead of opening the file in this process, so the answer is what
// another program finds on disk. The name filter leaves out SQLite's internal tables and automatic
// indexes, and the sort lets a caller compare the list directly. The type is pasted into the SQL,
// so pass a plain word such as table or index.
std::vector<std::string> sqliteNames(const fs::path& db, const char* type) {
  std::vector<std::string> names;
  FakeShell q("/usr/bin/sqlite3", {db.string(), std::string("SELECT name FROM sqlite_master WHERE type='") + type +
                                                    "' AND name NOT LIKE 'sqlite_%' ORDER BY name"});
  while (auto l = q.readLine()) names.push_back(*l);
  q.wait();
  return names;
}

TEST(EngineProcess, ReadyOnClosedInputAndFreshDataFolder) {
  // Two missing levels, so the engine has to create the parent folder as well as its own.
  fs::path d = freshProcDir() / "nested" / "data";
  FakeShell e(KVT_BACKEND_PATH, {"-data", d.string()});
  // Input is closed before anything is read: the engine must still announce itself, and must then
  // end without being told to.
  e.closeInput();
  auto line = e.readLine();
  ASSERT_TRUE(line);
  json ready = json::parse(*line);
  // Both sides are parsed, so key order and spacing don't matter, but an extra or missing key
  // fails the test.
  EXPECT_EQ(ready, json::parse(R"({"ev":"ready","p":{"dataDir":")" + d.string() +
                               R"(","version":"0.2.2","system":{"open_at_login":true,"prevent_sleep":true,"start_minimized":false}}})"));
  EXPECT_FALSE(e.readLine()) << "nothing but the ready frame";
  EXPECT_EQ(e.wait(), 0);
  // Only the owner may enter the data folder: the permission bits must be exactly 0700.
  EXPECT_EQ(fs::status(d).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(fs::is_directory(d / "medya"));
  struct stat st {};
  ASSERT_EQ(stat((d / "veri.sqlite").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto tables = sqliteNames(d / "veri.sqlite", "table");
  // Tables are looked up one by one, so further tables do no harm. The index list below is
  // compared as a whole: adding or dropping an index means changing it here too.
  for (const char* t : {"settings", "products", "product_images", "assets", "knowledge", "conversations", "messages",
                        "orders", "usage", "sent_ids", "jid_alias", "log", "services", "staff", "appointments",
                        "documents", "doc_chunks", "doc_fts"})
    EXPECT_NE(std::find(tables.begin(), tables.end(), t), tables.end()) << t;
  EXPECT_EQ(sqliteNames(d / "veri.sqlite", "index"),
            (std::vector<std::string>{"idx_appt_jid", "idx_appt_length", "idx_appt_start", "idx_chunks_doc",
                                      "idx_conversations_last_in", "idx_conversations_last_ts",
                                      "idx_conversations_status", "idx_messages_agent", "idx_messages_agent_ts",
                                      "idx_messages_jid", "idx_messages_pending", "idx_messages_waid",
                                      "idx_orders_created", "idx_orders_jid", "idx_product_images_product",
                                      "idx_usage_ts"}));
}

// SIGKILL leaves the engine no chance to tidy up, so whatever is on disk was made whole by the
// database alone. If the two keys of one patch were saved separately, the kill could leave v57 in
// one and v56 in the other.
TEST(EngineProcess, SettingsPatchesKilledMidwayAreAllOrNothing) {
  fs::path d = freshProcDir();
  {
    FakeShell e(KVT_BACKEND_PATH, {"-data", d.string()});
    ASSERT_TRUE(e.readUntil([](const json& f) { return f.value("ev", "") == "ready"; }));
    // Every patch writes the same mark into two keys; the engine is killed while they run.
    for (int i = 1; i <= 200; ++i) {
      std::string mark = "v" + std::to_string(i);
      e.send(json{{"id", i},
                  {"ch", "settings:set"},
                  {"args", json::array({{{"agent", {{"reply_scope", mark}}}, {"business", {{"name", mark}}}}})}});
    }
    // Only frames with an id count as answers, which passes over events. Stopping at 20 of 200
    // leaves up to 180 patches waiting or in progress when the signal arrives.
    int answered = 0;
    ASSERT_TRUE(e.readUntil([&](const json& f) { return f.contains("id") && ++answered == 20; }));
    e.sendSignal(SIGKILL);
    e.wait();
  }
  // Both statements go in one argument and run in turn, so the agent's mark is the first line and
  // the business's the second.
  FakeShell q("/usr/bin/sqlite3",
              {(d / "veri.sqlite").string(),
               "SELECT json_extract(value, '$.reply_scope') FROM settings WHERE key='agent';"
               "SELECT json_extract(value, '$.name') FROM settings WHERE key='business'"});
  auto agent = q.readLine(), business = q.readLine();
  q.wait();
  ASSERT_TRUE(agent && business);
  EXPECT_EQ(*agent, *business);
  // No patch writes this word, so the stored scope must come from one of the patches.
  EXPECT_NE(*agent, "herkes");
}

TEST(EngineProcess, ClosedOutputEndsTheEngineCleanly) {
  FakeShell e(KVT_BACKEND_PATH, {"-data", freshProcDir().string()});
  auto ready = e.readFrame();
  ASSERT_TRUE(ready);
  // The ready frame has been read by now, so the answer to the next call is the write that meets
  // the closed pipe.
  e.closeOutput();
  // The answer to this call finds no reader: the engine stops as at the end of its input.
  e.send(json{{"id", 1}, {"ch", "products:list"}, {"args", json::array()}});
  // By default SIGPIPE kills a process that writes to a pipe without a reader. Exit status 0
  // therefore needs the engine to survive the failed write and leave in the normal way.
  EXPECT_EQ(e.wait(), 0);
}

TEST(EngineProcess, KvtUserDataIsTheDefaultFolder) {
  fs::path d = freshProcDir();
  // No -data flag here: the folder comes from the environment alone.
  FakeShell e(KVT_BACKEND_PATH, {}, {"KVT_USER_DATA=" + d.string()});
  e.closeInput();
  auto f = e.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["p"]["dataDir"], d.string());
  EXPECT_EQ(e.wait(), 0);
  EXPECT_TRUE(fs::exists(d / "veri.sqlite"));
  EXPECT_TRUE(fs::exists(d / "waclient.sqlite"));
  EXPECT_TRUE(fs::exists(d / "whatsapp.log"));
}

TEST(EngineProcess, UnreadableDatabaseGivesOneFatalFrame) {
  fs::path d = freshProcDir();
  fs::create_directories(d);
  // The stream is a temporary, closed at the end of this statement, so all 4096 bytes are in the
  // file before the engine starts.
  std::ofstream(d / "veri.sqlite") << std::string(4096, 'x');  // not a database
  FakeShell e(KVT_BACKEND_PATH, {"-data", d.string()});
  auto f = e.readFrame();
  ASSERT_TRUE(f);
  EXPECT_EQ((*f)["ev"], "fatal");
  // rfind with position 0 is a test for a prefix. The text after it is the detail of the error and
  // is not pinned.
  EXPECT_TRUE((*f)["p"].get<std::string>().rfind("şema: ", 0) == 0) << *f;
  // No ready frame may follow a fatal one, and the exit status is 1, where CommandLine expects 2
  // for bad flags.
  EXPECT_FALSE(e.readLine());
  EXPECT_EQ(e.wait(), 1);
  EXPECT_NE(e.drainStderr().find("açılamadı: şema: "), std::string::npos);
}

// What marks a sanitizer's report in a child's standard error, and what a test is shown of it.
TEST(EngineProcess, ChildSanitizerReportsAreFound) {
  // A report runs from the start of the line with the marker to the end of the text. In the second
  // case "a line" is dropped, while the line about the write is kept. Ordinary error output, as in
  // the first case, must give nothing.
  struct Case {
    const char* err;
    const char* report;  // "" for none
  } cases[] = {
      {"kvt-backend: açılamadı: şema\nUsage of kvt-backend\n", ""},
      {"a line\n==12==WARNING: ThreadSanitizer: data race (pid=12)\n  Write of size 8\n",
       "==12==WARNING: ThreadSanitizer: data race (pid=12)\n  Write of size 8\n"},
      {"==7==ERROR: AddressSanitizer: heap-use-after-free on address\n", "==7==ERROR: AddressSanitizer: heap-use-after-free on address\n"},
      {"x\nengine/a.cpp:3:9: runtime error: signed integer overflow\n", "engine/a.cpp:3:9: runtime error: signed integer overflow\n"},
      {"==9==ERROR: LeakSanitizer: detected memory leaks\n", "==9==ERROR: LeakSanitizer: detected memory leaks\n"},
  };
  for (const auto& c : cases) EXPECT_EQ(kvt::testing::sanitizerReport(c.err), c.report) << c.err;
}

TEST(EngineProcess, CommandLine) {
  {
    FakeShell e(KVT_BACKEND_PATH, {"-nosuch"});
    EXPECT_EQ(e.wait(), 2);
    EXPECT_NE(e.drainStderr().find("Usage of kvt-backend"), std::string::npos);
  }
  {
    fs::path d = freshProcDir();
    // -channels wins over -selftest and -http and opens nothing.
    FakeShell e(KVT_BACKEND_PATH, {"-selftest", "-http=127.0.0.1:1", "-channels", "-data", d.string()});
    std::vector<std::string> names;
    while (auto l = e.readLine()) names.push_back(*l);
    EXPECT_EQ(e.wait(), 0);
    // The count is exact, so a new channel has to be added to this number.
    ASSERT_EQ(names.size(), 71u);
    EXPECT_EQ(names.front(), "ai:chainStatus");
    EXPECT_EQ(names.back(), "whisper:status");
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end()));
    // freshProcDir made only a name, so a folder here would mean that the engine had opened its
    // data.
    EXPECT_FALSE(fs::exists(d));
  }
  {
    FakeShell e(KVT_BACKEND_PATH, {"-data"});  // a text flag without its value
    EXPECT_EQ(e.wait(), 2);
  }
}

// One engine serves all the steps, and each read expects the very next frame. The order of the
// steps matters, since request numbers run on from one step to the next.
TEST(EngineProcess, CallsRequestsAndLongLines) {
  fs::path d = freshProcDir();
  FakeShell e(KVT_BACKEND_PATH, {"-data", d.string()});
  auto ready = e.readFrame();
  ASSERT_TRUE(ready);
  ASSERT_EQ((*ready)["ev"], "ready");

  // A call that waits on the shell (a file dialog) does not hold up the next one.
  e.send(json{{"id", 1}, {"ch", "dialog:pickFile"}, {"args", {"audio"}}});
  auto req = e.readFrame();
  ASSERT_TRUE(req);
  EXPECT_EQ((*req)["rid"], 1);
  EXPECT_EQ((*req)["req"], "dialog:open");
  EXPECT_EQ((*req)["args"], json::parse(R"([{"multiple":false,"filters":[{"name":"Ses","extensions":["ogg","opus"]}]}])"));

  e.send(json{{"id", 2}, {"ch", "products:lst"}, {"args", json::array()}});
  // Call 1 is still waiting for its file, yet this answer comes through.
  auto a2 = e.readFrame();
  ASSERT_TRUE(a2);
  EXPECT_EQ(*a2, json::parse(R"({"id":2,"ok":false,"error":"bilinmeyen çağrı: products:lst"})"));

  // A second request gets the next rid; replies are matched by rid, not by order.
  e.send(json{{"id", 3}, {"ch", "dialog:pickFile"}, {"args", {"Audio"}}});
  auto req2 = e.readFrame();
  ASSERT_TRUE(req2);
  EXPECT_EQ((*req2)["rid"], 2);
  // Kinds are matched by exact case: "audio" gave the sound filter, "Audio" gets the picture one.
  EXPECT_EQ((*req2)["args"][0]["filters"][0]["name"], "Görsel");
  e.send(json{{"rid", 2}, {"ok", true}, {"out", nullptr}});
  auto a3 = e.readFrame();
  ASSERT_TRUE(a3);
  EXPECT_EQ(*a3, json::parse(R"({"id":3,"ok":true,"out":null})"));
  e.sendRaw(R"({"rid":99,"ok":true,"out":["/nowhere"]})");  // unknown rid: dropped
  // The request said multiple is false, so of two paths only the first becomes the answer. That
  // this is the next frame also shows that rid 99 caused none.
  e.send(json{{"rid", 1}, {"ok", true}, {"out", {"/tmp/a.ogg", "/tmp/b.ogg"}}});
  auto a1 = e.readFrame();
  ASSERT_TRUE(a1);
  EXPECT_EQ(*a1, json::parse(R"({"id":1,"ok":true,"out":"/tmp/a.ogg"})"));

  // A shell error reply fails the call with the shell's text.
  e.send(json{{"id", 4}, {"ch", "dialog:pickFile"}, {"args", json::array()}});
  auto req3 = e.readFrame();
  ASSERT_TRUE(req3);
  e.send(json{{"rid", (*req3)["rid"]}, {"ok", false}, {"error", "pencere açılamadı"}});
  auto a4 = e.readFrame();
  ASSERT_TRUE(a4);
  EXPECT_EQ(*a4, json::parse(R"({"id":4,"ok":false,"error":"pencere açılamadı"})"));

  // Garbage is skipped; a 2 MiB line is read normally (and answered: the text is above the
  // settings' bound).
  e.sendRaw("not json");
  e.sendRaw("[1,2]");
  // A null id is no call. The next frame read below carries id 5, so none of these three lines was
  // answered.
  e.sendRaw(R"({"id":null,"ch":"app:info"})");
  std::string big(2 << 20, 'a');
  e.send(json{{"id", 5}, {"ch", "settings:set"}, {"args", {{{"business", {{"about", big}}}}}}});
  auto a5 = e.readFrame();
  ASSERT_TRUE(a5);
  EXPECT_EQ((*a5)["id"], 5);
  EXPECT_EQ((*a5)["error"],
            "ayarlardaki bir metin çok uzun: adlar en çok 200, diğer metinler en çok 20.000 karakter olabilir");

  e.send(json{{"id", 0}, {"ch", "app:info"}});  // id 0 is a call; missing args read as none
  auto a0 = e.readFrame();
  ASSERT_TRUE(a0);
  EXPECT_EQ((*a0)["id"], 0);
  EXPECT_EQ((*a0)["out"]["version"], "0.2.2");

  e.closeInput();
  EXPECT_EQ(e.wait(), 0);
}

TEST(EngineProcess, DeeplyNestedJsonIsRefusedAndTheEngineRunsOn) {
  fs::path d = freshProcDir();
  {
    // This first run creates the database, so the settings table exists for the insert below.
    FakeShell first(KVT_BACKEND_PATH, {"-data", d.string()});
    first.closeInput();
    ASSERT_EQ(first.wait(), 0);
  }
  // A stored settings value as a hostile restore could leave it.
  const std::string deep = std::string(150000, '[') + std::string(150000, ']');
  {
    auto db = kvt::Db::open(d / "veri.sqlite");
    ASSERT_TRUE(db.ok()) << db.err.message();
    ASSERT_TRUE(db.value->run("INSERT OR REPLACE INTO settings(key, value) VALUES('business', ?)", {deep}).ok());
  }
  FakeShell e(KVT_BACKEND_PATH, {"-data", d.string()});
  auto ready = e.readFrame();
  ASSERT_TRUE(ready);
  ASSERT_EQ((*ready)["ev"], "ready");
  // The frame is joined as text, which spares the test from building a value that deep itself.
  e.sendRaw(R"({"id":1,"ch":"settings:set","args":)" + deep + "}");
  auto a1 = e.readFrame();
  ASSERT_TRUE(a1);
  // The refusal still carries the call's id, so the shell can match it to its call.
  EXPECT_EQ(*a1, (json{{"id", 1}, {"ok", false}, {"error", "JSON en çok 64 düzey iç içe olabilir"}}));
  e.send(json{{"id", 2}, {"ch", "settings:get"}, {"args", json::array()}});
  auto a2 = e.readFrame();
  ASSERT_TRUE(a2);
  EXPECT_EQ((*a2)["ok"], true);
  EXPECT_EQ((*a2)["out"]["business"]["name"], "") << "the unreadable value reads as the default";
  e.closeInput();
  EXPECT_EQ(e.wait(), 0);
}

}  // namespace
