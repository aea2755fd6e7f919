/*
 * Calls the app's channels in-process, through App::Handle on a fresh data folder, and checks both
 * the answers and the rows left in the database. Tests seed tables directly with SQL where no
 * channel would write such rows, then compare a channel's answer with fixed values or with a
 * slower query that serves as the reference. Several tests watch SQLite itself, counting
 * statements or virtual machine steps, so that a page's cost is held without measuring time. The
 * SQL helpers and the channels work on the same engine database, so each test builds its own
 * environment first.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <cmath>

#include "app/app.h"
#include "base/db.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "test_env.h"

namespace kvt {
namespace {

// The order of members matters: the app is declared last and so destroyed first, while the clock
// it was given a pointer to and its data folder still exist.
struct ShopEnv {
  testing::TempDataDir dir;
  FakeClock clock;
  std::shared_ptr<App> app;
  ShopEnv() {
    app = newApp(dir.path, std::make_shared<memSecrets>(), std::make_shared<noDialogs>(), nullptr,
                 [](std::string_view, const json&) {}, &clock)
              .value;
  }
  // For calls that should succeed: a failure is recorded with its channel and message, but the
  // test goes on. Tests that expect a refusal use app->Handle directly. The answer is decoded to
  // plain JSON so that callers can index into it.
  json call(const std::string& ch, std::vector<json> args = {}) {
    auto r = app->Handle(ch, args);
    EXPECT_TRUE(r.ok()) << ch << ": " << r.err.message();
    return decodePreEncoded(r.value);
  }
};

TEST(ShopChannels, IdsThatAreNoRecordNumberAreRefused) {
  ShopEnv env;
  int64_t id = env.call("products:save", {json{{"name", "Elbise"}}});
  // The values are out of range, negative, fractional, not a number or of the wrong type.
  // 9223372036854775808 is 2^63, one more than int64_t holds, and appears both as a real and as an
  // unsigned integer, since the two take different paths in a conversion.
  const json bad[] = {json(1e300), json(-1e300), json(9223372036854775808.0), json(-1), json(2.5),
                      json(std::nan("")), json("1e300"), json("-3"), json("abc"), json(true),
                      json::array({1}), json(uint64_t(1) << 63)};
  // Every channel that names a record by its number.
  const char* byArg[] = {"products:delete", "products:removeImage", "products:addImages", "products:describe",
                         "knowledge:delete", "orders:setStatus",    "orders:delete",      "docs:setActive",
                         "docs:delete",      "docs:text",           "appt:setStatus",     "appt:delete",
                         "services:delete",  "staff:delete"};
  const char* byMember[] = {"products:save", "knowledge:save", "services:save", "staff:save", "appt:save"};
  for (const auto& v : bad) {
    for (const char* ch : byArg) {
      // Each channel gets the same second argument, whether it needs one or not. The expected
      // message is the one about the id, so that check has to come before any complaint about the
      // picture path.
      auto r = env.app->Handle(ch, {v, json::array({"/yok.png"})});
      EXPECT_EQ(r.err.message(), "geçersiz kayıt numarası") << ch << " " << v.dump();
    }
    for (const char* ch : byMember) {
      // One object carries the fields of all five channels, so a missing name or date can't be
      // what is reported.
      auto r = env.app->Handle(ch, {json{{"id", v}, {"name", "Ad"}, {"date", "2030-01-02"}, {"time", "10:00"}}});
      EXPECT_EQ(r.err.message(), "geçersiz kayıt numarası") << ch << " " << v.dump();
    }
    // a window older than no message at all is refused, not read as the newest
    auto older = env.app->Handle("conv:messages", {json("a@s"), json{{"limit", 5}, {"before", v}}});
    EXPECT_EQ(older.err.message(), "geçersiz kayıt numarası") << v.dump();
  }
  auto rows = qAll("SELECT id, name FROM products");
  ASSERT_EQ(rows.size(), 1u) << "nothing saved under a broken id";
  EXPECT_EQ(rows[0].Int("id"), id);
  // Other whole numbers of a record are held within their range.
  for (double sort : {1e300, -1e300}) {
    // A plain cast of 1e300 to int64_t is undefined in C++, so the value has to be limited first.
    // The second pass overwrites the first, which is why only the lower limit is read back below.
    int64_t saved = env.call("products:save", {json{{"id", id}, {"name", "Elbise"}, {"sort", sort}}});
    EXPECT_EQ(saved, id);
  }
  EXPECT_EQ(qAll("SELECT sort FROM products WHERE id=?", {id})[0].Int("sort"), INT64_MIN);
  EXPECT_TRUE(qAll("SELECT * FROM knowledge").empty());
}

TEST(ShopChannels, ProductsAndKnowledge) {
  ShopEnv env;
  int64_t id = env.call("products:save", {json{{"name", "Elbise"}, {"price", 500}, {"out_of_stock", "false"}}});
  EXPECT_GT(id, 0);
  // Text ids update; a zero id inserts; unknown ids answer themselves.
  EXPECT_EQ(env.call("products:save", {json{{"id", std::to_string(id)}, {"name", "Uzun Elbise"}, {"out_of_stock", "0"}}}), id);
  int64_t other = env.call("products:save", {json{{"id", 0.0}, {"name", "Etek"}, {"out_of_stock", false}}});
  EXPECT_NE(other, id);
  // No row has this id: the update changes nothing and adds nothing, as the list of two products
  // below confirms.
  EXPECT_EQ(env.call("products:save", {json{{"id", 999}, {"name", "Yok"}}}), 999);
  // The rows go in with b.jpg first but with the higher sort value, so a list in insertion order
  // would fail below.
  mustRun("INSERT INTO product_images(product_id, file, sort) VALUES(?, 'b.jpg', 1), (?, 'a.jpg', 0)", {id, id});
  json list = env.call("products:list");
  ASSERT_EQ(list.size(), 2u);
  json first = list[0]["id"] == id ? list[0] : list[1];
  EXPECT_EQ(first["name"], "Uzun Elbise");
  EXPECT_EQ(first["price"], "");  // the update wrote every column
  EXPECT_EQ(first["out_of_stock"], 0);
  ASSERT_EQ(first["images"].size(), 2u);
  EXPECT_EQ(first["images"][0]["file"], "a.jpg");
  // The count covers the product alone, although its two pictures go with it.
  json del = env.call("products:delete", {json(id)});
  EXPECT_EQ(del["changes"], 1);
  EXPECT_TRUE(qAll("SELECT * FROM product_images").empty());

  EXPECT_EQ(env.call("products:save", {json{{"name", "Şal"}, {"out_of_stock", "false"}}}).is_number(), true);
  // The text "false" is stored as 1, while the text "0" in the update above gave 0. Callers that
  // mean false have to send a real false or a zero.
  EXPECT_EQ(qAll("SELECT out_of_stock FROM products WHERE name='Şal'")[0].Int("out_of_stock"), 1);

  env.call("knowledge:save", {json{{"kind", "sss"}, {"content", "a"}, {"active", false}}});
  env.call("knowledge:save", {json{{"kind", "bilgi"}, {"content", "b"}}});
  env.call("knowledge:save", {json{{"kind", "bilgi"}, {"content", "c"}}});
  json k = env.call("knowledge:list");
  ASSERT_EQ(k.size(), 3u);
  // Entries are grouped by kind, and within a kind the newest comes first: c before b, then the
  // one of kind sss.
  EXPECT_EQ(k[0]["content"], "c");
  EXPECT_EQ(k[2]["kind"], "sss");
  EXPECT_EQ(k[2]["active"], 1) << "a new entry is always active";
}

// Callback for sqlite3_trace_v2. With the statement mask used below it runs as a statement starts,
// and the context pointer is the test's own counter.
int countListStatement(unsigned, void* n, void*, void*) {
  ++*static_cast<int*>(n);
  return 0;
}

// The catalogue list in one statement, the same as a product query followed by one picture query
// per product: categories, sort keys that disagree with the ids, products without pictures.
TEST(ShopChannels, ProductsListIsOneQueryWithTheSameAnswer) {
  ShopEnv env;
  // By category, sort and id the products must come out as Ürün 2, 4, 5, 3, 1. The pictures of the
  // first come out as b, a, c: b has the lowest sort value, and a and c tie, so their ids decide.
  struct P {
    const char* category;
    int sort;
    std::vector<std::pair<const char*, int>> images;  // file, sort
  } products[] = {{"Elbise", 2, {{"a.jpg", 1}, {"b.jpg", 0}, {"c.jpg", 1}}},
                  {"", 0, {}},
                  {"Elbise", 1, {{"d.jpg", 5}}},
                  {"Ayakkabı", 0, {}},
                  {"Ayakkabı", 0, {{"e.jpg", 0}, {"f.jpg", 0}}}};
  int n = 0;
  for (const auto& p : products) {
    int64_t id = env.call("products:save", {json{{"name", "Ürün " + std::to_string(++n)}, {"category", p.category},
                                                 {"sort", p.sort}, {"out_of_stock", "false"}}});
    for (const auto& [file, sort] : p.images)
      mustRun("INSERT INTO product_images(product_id, file, dhash, sort) VALUES(?, ?, 'h', ?)", {id, file, sort});
  }
  // The reference answer, built the slow way with one picture query for each product.
  json want = json::array();
  for (const auto& p : qAll("SELECT * FROM products ORDER BY category, sort, id")) {
    json o = p.toJson();
    o["images"] = rowsToJson(qAll("SELECT * FROM product_images WHERE product_id=? ORDER BY sort, id", {p.Int("id")}));
    want.push_back(std::move(o));
  }
  auto db = engineDb();
  int statements = 0;
  {
    // The lock guards only the switching of the trace. It is released before the call, which has
    // to use the same connection itself.
    std::lock_guard lk(db->mutex());
    sqlite3_trace_v2(db->raw(), SQLITE_TRACE_STMT, countListStatement, &statements);
  }
  json got = env.call("products:list");
  {
    std::lock_guard lk(db->mutex());
    // The hook holds a pointer to a local counter, so it is removed before the reference goes out
    // of scope, and before other statements could add to the count.
    sqlite3_trace_v2(db->raw(), 0, nullptr, nullptr);
  }
  // The slow way would take six here: one for the products and one for each of the five.
  EXPECT_EQ(statements, 1);
  EXPECT_EQ(got, want);
  // In nlohmann's comparison 1 equals 1.0. The text comparison catches a number that changed its
  // type.
  EXPECT_EQ(got.dump(), want.dump());
  // This compares the answer before decoding, so the bytes that callers receive are checked as
  // well.
  EXPECT_EQ(encodeJson(env.app->Handle("products:list", {}).value).value, encodeJson(want).value);
}

// The orders' answer is their rows with `items` decoded, to the byte: keys in order, texts
// escaped, reals and broken texts as the rows' own encoding gives them.
TEST(ShopChannels, OrdersListIsTheRowsWithTheirItemsDecoded) {
  ShopEnv env;
  // A list with reals and an escaped letter, text that is no JSON, a JSON null, a bare string, an
  // object that has the key a twice, and an empty list.
  const char* items[] = {R"([{"qty":2.0,"product":"Ürün \u00e7","size":"M","price":2.5}])",
                         "bozuk",
                         "null",
                         R"("tek satır")",
                         R"({"b":1,"a":[1,{"z":null,"y":true}],"a":2})",
                         "[]"};
  // Quotes, a backslash, a newline, a tab and a control character all need escaping in JSON, so a
  // writer that copies the text as it is would fail.
  for (const char* it : items)
    mustRun("INSERT INTO orders(jid, customer_name, address, items, total, created_at) VALUES(?, ?, ?, ?, 12.5, 3)",
            {"a@s", "Ad \"tırnak\" \\", "satır\nsekme\t\x01", it});
  // These rows hold what SQL allows but the app's own orders would hardly contain: a blob as a
  // name, no items at all, a negative zero and a huge total.
  mustRun("INSERT INTO orders(jid, customer_name, items, total, created_at) VALUES('b@s', x'ff41', NULL, 7.0, -0.0)");
  mustRun("INSERT INTO orders(jid, items, total) VALUES('c@s', 5, 1e300)");
  mustRun("INSERT INTO orders(jid, items) VALUES('d@s', x'5b315d')");
  // The reference reads the table anew each time it is called, so it follows the update in the
  // loop below. Numbers stay as they are, text that decodes to something other than null is
  // replaced by its value, and the rest becomes an empty list. So "bozuk", "null" and a missing
  // value all give [].
  auto want = [] {
    json rows = rowsToJson(qAll("SELECT * FROM orders ORDER BY id DESC"));
    for (auto& o : rows) {
      json& v = o["items"];
      if (v.is_number()) continue;
      json list = json::array();
      if (v.is_string())
        if (auto parsed = decodeJson(v.get_ref<const std::string&>()); parsed.ok() && !parsed.value.is_null())
          list = std::move(parsed.value);
      v = std::move(list);
    }
    return encodeJson(rows).value;
  };
  // Twice (the second call finds the lines decoded before), then with lines changed.
  for (const char* change : {"", "", "UPDATE orders SET items = '[{\"qty\":3}]' WHERE id = 1"}) {
    // On the third pass the items of order 1 differ from those decoded before, so an answer kept
    // from the earlier passes no longer matches the reference.
    if (*change) mustRun(change);
    auto got = env.app->Handle("orders:list", {});
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(encodeJson(got.value).value, want()) << change;
    // Six orders from the array and the three inserted singly.
    EXPECT_EQ(decodePreEncoded(got.value).size(), std::size(items) + 3);
  }
}

TEST(ShopChannels, ConversationsOrdersAndCounters) {
  ShopEnv env;
  mustRun("INSERT INTO conversations(jid, status, paused_until) VALUES('a@s', 'siparis', 0), ('b@s', 'devredildi', -1)");
  env.call("conv:pause", {json("a@s"), json(3)});
  int64_t until = qAll("SELECT paused_until FROM conversations WHERE jid='a@s'")[0].Int("paused_until");
  // Three hours are 10800000 ms. The clock is read again after the call, hence the five seconds of
  // tolerance.
  EXPECT_NEAR(static_cast<double>(until - nowMs()), 3 * 3600000.0, 5000);
  // -1 is a mark and is stored as it stands. It is not counted as one hour ago, unlike -2 in
  // PauseHoursAreClampedOrRefused.
  env.call("conv:pause", {json("a@s"), json(-1)});
  EXPECT_EQ(qAll("SELECT paused_until FROM conversations WHERE jid='a@s'")[0].Int("paused_until"), -1);
  env.call("conv:resume", {json("a@s")});
  env.call("conv:resume", {json("b@s")});
  auto rows = qAll("SELECT jid, status, paused_until, paused_reason FROM conversations ORDER BY jid");
  // Resuming clears the pause of both chats but reopens only the one that was handed over. A chat
  // in the order state keeps that state.
  EXPECT_EQ(rows[0].Str("status"), "siparis");
  EXPECT_EQ(rows[0].Int("paused_until"), 0);
  EXPECT_EQ(rows[1].Str("status"), "acik");

  auto sent = env.app->Handle("conv:send", {json("a@s"), json("merhaba")});
  EXPECT_EQ(sent.err.message(), "WhatsApp bağlı değil");
  // A refused send must leave no trace in the chat.
  EXPECT_TRUE(qAll("SELECT * FROM messages").empty());

  mustRun("INSERT INTO orders(jid, items, created_at) VALUES('a@s', '[{\"product\":\"x\"}]', 1), ('b@s', 'bozuk', 2)");
  json orders = env.call("orders:list");
  ASSERT_EQ(orders.size(), 2u);
  // The newest order comes first. Its items are not JSON and read as an empty list, without
  // spoiling the rest of the answer.
  EXPECT_EQ(orders[0]["items"], json::array());
  EXPECT_EQ(orders[1]["items"][0]["product"], "x");
  env.call("orders:setStatus", {json(1), json("başka")});
  EXPECT_EQ(qAll("SELECT status FROM orders WHERE id=1")[0].Str("status"), "başka");

  json stats = env.call("stats:home");
  // The size is exact, so a new figure on the home page has to be counted here. No handover is
  // open because b@s was resumed above.
  EXPECT_EQ(stats.size(), 9u);
  EXPECT_EQ(stats["handoversOpen"], 0);
  EXPECT_EQ(stats["products"], 0);

  setSettings(json{{"ai", {{"usd_try", 35}, {"profiles", {{{"id", "p1"}, {"type", "gemini"}, {"name", "Ana"}}}}}}});
  int64_t now = nowMs();
  mustRun("INSERT INTO usage(profile_id, provider, model, input_tokens, output_tokens, ms, cost_usd, ts) VALUES"
          "('p1','gemini','m1',10,5,100,0.5,?), ('gone','gemini','m2',1,1,50,0.1,?)",
          {now, now});
  // The cost of 0.5 dollars at a rate of 35 gives 17.5. The second row belongs to a profile that
  // is not in the settings, so it is shown under its model's name instead.
  json usage = env.call("usage:summary");
  ASSERT_EQ(usage["today"].size(), 2u);
  EXPECT_EQ(usage["today"][0]["name"], "Ana");
  EXPECT_DOUBLE_EQ(usage["today"][0]["try"].get<double>(), 17.5);
  EXPECT_EQ(usage["today"][1]["name"], "m2");
  EXPECT_EQ(usage["usd_try"], 35);
}

// SQLite's virtual machine steps, in hundreds, that one call takes.
int64_t shopCallSteps(ShopEnv& env, const std::string& ch, std::vector<json> args) {
  // SQLite calls the handler after about every 100 steps, and its 0 means carry on, since another
  // value would interrupt the query. Steps, unlike time, don't depend on how busy the machine is.
  // The handler is taken off before returning, as it points to this local counter.
  int64_t n = 0;
  sqlite3* h = engineDb()->raw();
  sqlite3_progress_handler(
      h, 100,
      [](void* p) {
        ++*static_cast<int64_t*>(p);
        return 0;
      },
      &n);
  env.call(ch, std::move(args));
  sqlite3_progress_handler(h, 0, nullptr, nullptr);
  return n;
}

// A page call's work follows what it shows: history it does not show (older days, months and
// weeks, orders of chats that are gone) grown tenfold leaves its cost nearly as it was.
TEST(ShopChannels, PageCallsReadWhatTheyShowNotTheWholeHistory) {
  ShopEnv env;
  const int64_t now = nowMs(), day = 86400000LL;
  // Despite the names, the range starts at today's midnight and runs for seven days.
  const int64_t weekStart = localMidnightMs(now), weekEnd = weekStart + 7 * day;
  // What the pages show: a few chats of today, each with a reply, an order, an appointment
  // this week and a model call.
  for (int i = 0; i < 20; ++i) {
    std::string jid = "shown" + std::to_string(i) + "@s";
    mustRun("INSERT INTO conversations(jid, status, last_in_at, created_at) VALUES(?, 'acik', ?, ?)", {jid, now, now});
    mustRun("INSERT INTO messages(jid, direction, author, text, ts) VALUES(?, 'out', 'temsilci', 'x', ?)", {jid, now});
    mustRun("INSERT INTO orders(jid, customer_name, address, created_at) VALUES(?, 'Ad', 'Adres', ?)", {jid, now});
    // One appointment on each hour from midnight, half an hour long: the last runs from 19:00 to
    // 19:30, so none overlap and all fall in the range.
    mustRun("INSERT INTO appointments(jid, start_at, end_at) VALUES(?, ?, ?)",
            {jid, weekStart + i * 3600000LL, weekStart + i * 3600000LL + 1800000});
    mustRun("INSERT INTO usage(profile_id, provider, model, cost_usd, ts) VALUES('p', 'gemini', 'm', 0.1, ?)", {now});
  }
  // Counts the rows added so far, so that a second call goes on with new names: old0 to old599
  // first, then old600 to old6599.
  int64_t added = 0;
  auto addHistory = [&](int64_t rows) {
    auto db = engineDb();
    // One transaction for the whole batch, since a commit for each insert would be slow. An Error
    // that tests as true means failure, and returning it from the function hands it to the
    // assertion.
    ASSERT_FALSE(db->tx([&]() -> Error {
      for (int64_t i = added; i < added + rows; ++i) {
        std::string jid = "old" + std::to_string(i) + "@s";
        const int64_t ts = 1000 + i;  // long ago
        // All five inserts run, in this order, before the loop looks at the first result. The
        // order's jid starts with "gone" and has no conversation row, which makes it an order of a
        // chat that no longer exists.
        for (auto r : {db->run("INSERT INTO conversations(jid, status, last_in_at) VALUES(?, 'kapali', ?)", {jid, ts}),
                       db->run("INSERT INTO messages(jid, direction, author, text, ts) VALUES(?, 'out', 'temsilci', "
                               "'x', ?)",
                               {jid, ts}),
                       db->run("INSERT INTO orders(jid, customer_name, address, created_at) VALUES(?, 'Ad', 'A', ?)",
                               {"gone" + std::to_string(i) + "@s", ts}),
                       db->run("INSERT INTO appointments(jid, start_at, end_at) VALUES(?, ?, ?)", {jid, ts, ts + 1800000}),
                       db->run("INSERT INTO usage(profile_id, provider, model, cost_usd, ts) VALUES('p', 'gemini', "
                               "'m', 0.1, ?)",
                               {ts})})
          if (!r.ok()) return r.err;
      }
      return {};
    }));
    added += rows;
  };
  struct Case {
    const char* ch;
    std::vector<json> args;
  } cases[] = {
      {"stats:home", {}},
      {"usage:summary", {}},
      {"appt:list", {json(weekStart), json(weekEnd)}},
  };
  // The baseline already has some history, and enough chats to fill the 500 of the chats' page.
  // Without that, the page itself would grow and its cost with it.
  addHistory(600);
  std::vector<int64_t> before;
  for (const auto& c : cases) before.push_back(shopCallSteps(env, c.ch, c.args));
  // The chats' page shows the 500 newest chats, already a full page here.
  const int64_t chatsBefore = shopCallSteps(env, "conv:list", {});
  // The customers page lists every chat, old ones too; the orders of chats that are gone are
  // its hidden history.
  const int64_t customersBefore = shopCallSteps(env, "customers:list", {});
  addHistory(6000);
  // Half as much again, plus 20 units (2000 steps) for small baselines. A call that took 40 units
  // may take 80 now, while one that read the whole history, grown from 600 to 6600 rows, would
  // need far more.
  EXPECT_LE(shopCallSteps(env, "conv:list", {}), chatsBefore * 3 / 2 + 20) << "conv:list";
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_LE(shopCallSteps(env, cases[i].ch, cases[i].args), before[i] * 3 / 2 + 20) << cases[i].ch;
  // Eleven times the chats: about eleven times the work, not that times the orders as well.
  EXPECT_LE(shopCallSteps(env, "customers:list", {}), customersBefore * 11 * 3 / 2) << "customers:list";
}

// The customers page shows each chat's message count and first and last times: more messages in
// the same chats leave its work as it was.
TEST(ShopChannels, CustomersListDoesNotWalkTheChatsMessages) {
  ShopEnv env;
  for (int i = 0; i < 50; ++i)
    mustRun("INSERT INTO conversations(jid, created_at) VALUES(?, 1)", {"c" + std::to_string(i) + "@s"});
  // Writes the same number of messages to each of the 50 chats. An assertion inside a lambda
  // leaves only the lambda, but the message count checked at the end would show a failed batch.
  auto addMessages = [](int perChat) {
    ASSERT_FALSE(engineDb()->tx([&]() -> Error {
      for (int i = 0; i < 50; ++i)
        for (int k = 0; k < perChat; ++k)
          if (auto r = engineDb()->run("INSERT INTO messages(jid, direction, author, text, ts) VALUES(?, 'in', "
                                       "'musteri', 'x', ?)",
                                       {"c" + std::to_string(i) + "@s", 1000 + k});
              !r.ok())
            return r.err;
      return {};
    }));
  };
  addMessages(2);
  const int64_t before = shopCallSteps(env, "customers:list", {});
  // From 100 messages to 5100 in the same 50 chats: a call that read them all would take many
  // times the steps allowed below.
  addMessages(100);
  EXPECT_LE(shopCallSteps(env, "customers:list", {}), before * 3 / 2 + 20);
  json list = env.call("customers:list");
  ASSERT_EQ(list.size(), 50u);
  // The two messages of the first batch and the hundred of the second: the count must be right as
  // well as cheap.
  EXPECT_EQ(list[0]["msg_count"], 102);
}

TEST(ShopChannels, PauseHoursAreClampedOrRefused) {
  ShopEnv env;
  mustRun("INSERT INTO conversations(jid) VALUES('a@s')");
  // A year of exactly 365 days, without leap days. The tolerance is only five seconds, so the
  // engine's limit of a hundred years has to be reckoned in the same way.
  const double year = 365.0 * 24 * 3600000;
  // 9e15 hours are 3.24e22 ms, beyond the 9.2e18 that int64_t holds, so the limit has to be
  // applied before the conversion. Text is read as a number too, with a comma as decimal sign in
  // "1,5". An infinity goes to the nearest limit, but "nan" has no nearest limit and is refused.
  struct Case {
    json hours;
    double fromNow;  // expected paused_until - now in ms, within a few seconds; NAN: left as it was
  } cases[] = {
      {3, 3 * 3600000.0},   {0, 0},           {-2, -2 * 3600000.0}, {1e300, 100 * year}, {9e15, 100 * year},
      {"inf", 100 * year},  {"-inf", -100 * year}, {"nan", NAN},  {"1,5", 1.5 * 3600000.0},
  };
  for (const auto& c : cases) {
    // Puts a known value back before each case, so that a refused call can be seen to have changed
    // nothing.
    mustRun("UPDATE conversations SET paused_until=12345");
    auto r = env.app->Handle("conv:pause", {json("a@s"), c.hours});
    int64_t until = qAll("SELECT paused_until FROM conversations")[0].Int("paused_until");
    if (std::isnan(c.fromNow)) {
      EXPECT_FALSE(r.ok()) << c.hours;
      EXPECT_EQ(until, 12345) << c.hours;
      continue;
    }
    ASSERT_TRUE(r.ok()) << c.hours << ": " << r.err.message();
    EXPECT_NEAR(static_cast<double>(until - nowMs()), c.fromNow, 5000) << c.hours;
  }
}

TEST(ShopChannels, ConversationListAndChatControls) {
  ShopEnv env;
  // A profile is active during this test, and the block texts expected below come from the state
  // of each chat.
  ASSERT_TRUE(setSettings(json::parse(R"({"ai":{"active_profile":"p1","chain":["p1"],"profiles":[{"id":"p1","type":"gemini","name":"Test","model":"gemini-test","caps":{"text":true,"tools":true}}]}})")).ok());
  mustRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
          "INSERT INTO conversations(jid, unread) SELECT 'c' || i || '@s', 2 FROM n");
  // Times rise with the number in the jid, from 1001 to 1600, so c600@s is the newest chat.
  mustRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
          "INSERT INTO messages(jid, direction, author, kind, text, processed, ts) "
          "SELECT 'c' || i || '@s', 'in', 'musteri', 'text', 'm' || i, 1, 1000 + i FROM n");
  mustRun("INSERT INTO conversations(jid) VALUES('bos@s')");
  // Same time as the newest message: the later row wins.
  mustRun("INSERT INTO messages(jid, direction, author, kind, text, processed, ts) "
          "VALUES('c600@s', 'out', 'temsilci', 'text', 'son', 1, 1600), ('c600@s', 'in', 'musteri', 'text', 'ilk', 1, 5)");
  env.call("conv:setAi", {json("c599@s"), json(false)});

  json list = env.call("conv:list");
  // 601 chats exist, and the list stops at 500. Counting down from c600@s, the last one shown is
  // c101@s.
  ASSERT_EQ(list.size(), 500u);
  EXPECT_EQ(list[0]["jid"], "c600@s");
  EXPECT_EQ(list[0]["last_text"], "son");
  EXPECT_EQ(list[0]["last_ts"], 1600);
  EXPECT_EQ(list[0]["block"], "");
  EXPECT_EQ(list[1]["jid"], "c599@s");
  EXPECT_EQ(list[1]["ai_enabled"], 0);
  EXPECT_EQ(list[1]["block"], "Bu kişi için temsilci kapalı");
  EXPECT_EQ(list[499]["jid"], "c101@s");

  // With two chats left, the one without messages gets onto the page, where its place and its
  // nulls can be checked.
  mustRun("DELETE FROM conversations WHERE jid NOT IN ('c600@s', 'bos@s')");
  list = env.call("conv:list");
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[1]["jid"], "bos@s") << "a chat without messages comes last";
  EXPECT_TRUE(list[1]["last_text"].is_null());
  EXPECT_TRUE(list[1]["last_ts"].is_null());

  mustRun("INSERT INTO conversations(jid, ai_enabled) VALUES('x@s', 0)");
  json set = env.call("conv:setAi", {json("x@s"), json(true)});
  EXPECT_EQ(set["changes"], 1);
  EXPECT_EQ(qAll("SELECT ai_enabled FROM conversations WHERE jid='x@s'")[0].Int("ai_enabled"), 1);

  json msgs = env.call("conv:messages", {json("c600@s")});
  std::vector<std::string> texts;
  for (const auto& m : msgs) texts.push_back(m["text"]);
  // Oldest first by time, with the id settling the tie at 1600. Reading the chat also sets its
  // unread count, which was 2, to zero.
  EXPECT_EQ(texts, (std::vector<std::string>{"ilk", "m600", "son"}));
  EXPECT_EQ(qAll("SELECT unread FROM conversations WHERE jid='c600@s'")[0].Int("unread"), 0);

  // The call answers nothing. Its effect shows in the stored status and reason, and then in the
  // block text of the list.
  EXPECT_TRUE(env.call("conv:handover", {json("c600@s")}).is_null());
  Row c = qAll("SELECT status, paused_reason FROM conversations WHERE jid='c600@s'")[0];
  EXPECT_EQ(c.Str("status"), "devredildi");
  EXPECT_EQ(c.Str("paused_reason"), "panelden devralındı");
  EXPECT_EQ(env.call("conv:list")[0]["block"], "Konuşma insana devredildi");
}


// A chat outside the 500 newest is found by its jid or by a text; the badge's count comes alone.
TEST(ShopChannels, ConversationLookupSearchAndUnreadCount) {
  ShopEnv env;
  // Every third chat is unread, which makes 200 of 600.
  mustRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
          "INSERT INTO conversations(jid, name, unread) SELECT 'c' || i || '@s', 'Kişi ' || i, i % 3 = 0 FROM n");
  mustRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600) "
          "INSERT INTO messages(jid, direction, author, kind, text, processed, ts) "
          "SELECT 'c' || i || '@s', 'in', 'musteri', 'text', 'mesaj ' || i, 1, 1000 + i FROM n");
  mustRun("UPDATE conversations SET name='Ayşe 50%', phone='905551112233' WHERE jid='c7@s'");
  mustRun("UPDATE conversations SET name='İBRAHİM IŞIK' WHERE jid='c9@s'");
  // This text is older than the chat's newest message, so a search that looked only at last
  // messages would miss it.
  mustRun("INSERT INTO messages(jid, direction, author, kind, text, processed, ts) "
          "VALUES('c8@s', 'in', 'musteri', 'text', 'keten elbise_M', 1, 900)");

  // c7@s is far outside the 500 newest, so the lookup by jid can't be a filter on that page. An
  // unknown jid gives an empty list and no error.
  json one = env.call("conv:list", {json{{"jid", "c7@s"}}});
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one[0]["name"], "Ayşe 50%");
  EXPECT_EQ(one[0]["last_text"], "mesaj 7");
  EXPECT_TRUE(one[0].contains("block"));
  EXPECT_TRUE(env.call("conv:list", {json{{"jid", "yok@s"}}}).empty());

  struct Case {
    const char* q;
    std::vector<std::string> jids;
  };
  // Dotted and dotless i count as the same letter, in either case. The signs % and _ are plain
  // characters: as wildcards, "n_e" would match "keten elbise" and "0%" would match Kişi 10. "kişi
  // 59" finds 590 to 599 as well as 59, newest first.
  for (const Case& c : std::vector<Case>{{"ayşe", {"c7@s"}},
                                         {"AYŞE", {"c7@s"}},
                                         {"ibrahim ışık", {"c9@s"}},
                                         {"Ibrahım", {"c9@s"}},
                                         {"50%", {"c7@s"}},
                                         {"0%", {"c7@s"}},
                                         {"5551112", {"c7@s"}},
                                         {"ELBISE_m", {"c8@s"}},
                                         {"n_e", {}},
                                         {"kişi 59", {"c599@s", "c598@s", "c597@s", "c596@s", "c595@s", "c594@s",
                                                      "c593@s", "c592@s", "c591@s", "c590@s", "c59@s"}}}) {
    std::vector<std::string> got;
    for (const auto& r : env.call("conv:list", {json{{"q", c.q}}})) got.push_back(r["jid"]);
    EXPECT_EQ(got, c.jids) << c.q;
  }
  // All 600 chats have a message with this word, yet a search is held to 500 like the plain list.
  // An empty search text acts as no search.
  EXPECT_EQ(env.call("conv:list", {json{{"q", "mesaj"}}}).size(), 500u);
  EXPECT_EQ(env.call("conv:list", {json{{"q", ""}}}).size(), 500u);

  EXPECT_EQ(env.call("conv:unread"), 200);
  // Opening an unread chat takes exactly one off the badge's count.
  env.call("conv:messages", {json("c3@s")});
  EXPECT_EQ(env.call("conv:unread"), 199);
}

// The largest chat comes a window at a time, newest first, each window oldest first.
TEST(ShopChannels, ConversationMessagesInWindows) {
  ShopEnv env;
  mustRun("INSERT INTO conversations(jid, unread) VALUES('big@s', 4)");
  // ts 1..250, and three rows sharing ts 100 (ordered by id)
  mustRun("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<250) "
          "INSERT INTO messages(jid, direction, author, kind, text, processed, ts) "
          "SELECT 'big@s', 'in', 'musteri', 'text', 't' || i, 1, i FROM n");
  mustRun("INSERT INTO messages(jid, direction, author, kind, text, processed, ts) "
          "VALUES('big@s', 'in', 'musteri', 'text', 'a100', 1, 100), ('big@s', 'in', 'musteri', 'text', 'b100', 1, 100),"
          " ('other@s', 'in', 'musteri', 'text', 'x', 1, 50)");
  // Reduces rows to their texts in the order received, so the checks cover which messages come and
  // in what order.
  auto texts = [](const json& rows) {
    std::vector<std::string> out;
    for (const auto& r : rows) out.push_back(r["text"]);
    return out;
  };

  EXPECT_EQ(env.call("conv:messages", {json("big@s")}).size(), 252u) << "no window: every message";
  EXPECT_EQ(qAll("SELECT unread FROM conversations WHERE jid='big@s'")[0].Int("unread"), 0);

  // The first window is the newest. The id of its oldest row then leads to the next one, and that
  // row itself is not repeated.
  json newest = env.call("conv:messages", {json("big@s"), json{{"limit", 3}}});
  EXPECT_EQ(texts(newest), (std::vector<std::string>{"t248", "t249", "t250"}));
  json older = env.call("conv:messages", {json("big@s"), json{{"limit", 3}, {"before", newest[0]["id"]}}});
  EXPECT_EQ(texts(older), (std::vector<std::string>{"t245", "t246", "t247"}));

  // a100 and b100 were inserted after t101, so their ids are higher although they are older.
  // Comparing ids alone would lose them; the window has to go by time first and by id within the
  // same time.
  int64_t at101 = qAll("SELECT id FROM messages WHERE text='t101'")[0].Int("id");
  EXPECT_EQ(texts(env.call("conv:messages", {json("big@s"), json{{"limit", 4}, {"before", at101}}})),
            (std::vector<std::string>{"t99", "t100", "a100", "b100"}));
  // Here the boundary lies inside the tie: of the three rows at time 100, only the two with lower
  // ids come before b100.
  int64_t atB = qAll("SELECT id FROM messages WHERE text='b100'")[0].Int("id");
  EXPECT_EQ(texts(env.call("conv:messages", {json("big@s"), json{{"limit", 2}, {"before", atB}}})),
            (std::vector<std::string>{"t100", "a100"}));
  // One message is left before this one, so the window is shorter than its limit.
  int64_t at2 = qAll("SELECT id FROM messages WHERE text='t2'")[0].Int("id");
  EXPECT_EQ(texts(env.call("conv:messages", {json("big@s"), json{{"limit", 50}, {"before", at2}}})),
            (std::vector<std::string>{"t1"}));
  // A huge limit is accepted and returns what there is, while a limit of 0 still gives one
  // message.
  EXPECT_EQ(env.call("conv:messages", {json("big@s"), json{{"limit", 1e9}}}).size(), 252u);
  EXPECT_EQ(env.call("conv:messages", {json("big@s"), json{{"limit", 0}}}).size(), 1u);
  EXPECT_EQ(env.call("conv:messages", {json("big@s"), json{{"limit", 5000}}}).size(), 252u);
}

}  // namespace
}  // namespace kvt
