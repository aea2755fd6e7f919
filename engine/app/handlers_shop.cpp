// Catalogue, knowledge, conversation, order, usage and statistics channels.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <unordered_map>

#include "agent/agent.h"
#include "agent/rules.h"
#include "app/app.h"
#include "base/args.h"
#include "base/db.h"
#include "base/settings.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "shop/catalog.h"
#include "shop/media.h"
#include "shop/products_excel.h"

namespace kvt {

// Local midnight in milliseconds, the lower bound for the "today" figures of usage:summary and
// stats:home.
int64_t startOfToday() { return localMidnightMs(nowMs()); }

// A text matched literally by LIKE, its wildcards escaped with a backslash.
static std::string likeEscape(std::string_view s) {
  // The backslash is escaped too, or it would act on the character after it: 50%_a becomes
  // 50\%\_a. The result only works in a LIKE that names the backslash with ESCAPE.
  std::string out;
  for (char ch : s) {
    if (ch == '%' || ch == '_' || ch == '\\') out += '\\';
    out += ch;
  }
  return out;
}

namespace {

// A row's columns as the keys of one object, each key's name written once.
struct ObjectKeys {
  std::vector<std::pair<std::string, int>> keys;  // the encoded "name": and its column
  // The map hands the names over sorted, and that is the order of the keys in the output. A column
  // of -1 marks a key that has no column behind it; the row loops treat it specially.
  void set(const std::map<std::string, int>& order) {
    keys.clear();
    for (const auto& [name, col] : order) {
      std::string key;
      appendJsonString(key, name);
      key += ':';
      keys.emplace_back(std::move(key), col);
    }
  }
};

}  // namespace

// Builds the JSON text directly. For the columns category, id and name, `out` gets
// {"category":…,"id":…,"images":[ and `tail` gets ,"name":…; the pictures are then appended to
// `out`, and the product is closed with ], the tail and }.
Result<json> listProducts() {
  // One query for the catalogue and its pictures: a product's columns, a marker column, then
  // its picture's columns (null for a product without pictures), one row per picture. The
  // answer is written as the rows come: a product's keys after "images" wait in `tail` until
  // its last picture is written.
  auto db = engineDb();
  if (!db) return preEncodedJson("[]");
  // -1 means not found yet; the positions are only known once the first row arrives.
  int split = -1, productId = -1, imageId = -1;
  int64_t lastId = 0;
  ObjectKeys productKeys, imageKeys;
  std::string out = "[", tail;
  bool open = false, firstImage = true;
  // Holds an encoding failure from inside the callback. The callback returns nothing and so cannot
  // stop the query; after a failure it skips the remaining rows.
  Error bad;
  Error err = db->eachRow(
      "SELECT p.*, NULL AS \"#\", i.* FROM products p LEFT JOIN product_images i ON "
      "i.product_id = p.id ORDER BY p.category, p.sort, p.id, i.sort, i.id",
      {}, [&](const RowCursor& r) {
        if (bad) return;
        // Runs on the first row only. Both tables have an `id` column, so the marker "#" decides:
        // the first id before it is the product's, the first one after it the picture's. A split
        // equal to r.size() means that no marker has been seen.
        if (split < 0) {
          split = r.size();
          for (int i = 0; i < r.size() && split == r.size(); ++i)
            if (r.name(i) == "#") split = i;
          for (int i = 0; i < split && productId < 0; ++i)
            if (r.name(i) == "id") productId = i;
          for (int i = split + 1; i < r.size() && imageId < 0; ++i)
            if (r.name(i) == "id") imageId = i;
          auto order = r.objectOrder(0, split);
          // Assignment, not emplace: a product column that happened to be called "images" would
          // give way to the picture list.
          order["images"] = -1;
          productKeys.set(order);
          imageKeys.set(r.objectOrder(split + 1, r.size()));
        }
        const int64_t id = productId < 0 ? 0 : r.integer(productId);
        // A change of id starts a new product. This relies on the ORDER BY, which keeps a
        // product's rows together by sorting on p.id before the picture's columns. `open` is
        // tested as well because the first product's id could equal the initial lastId of 0.
        if (!open || id != lastId) {
          if (open) out += "]" + tail + "}";
          if (open) out += ',';
          out += '{';
          tail.clear();
          std::string* to = &out;
          bool first = true;
          for (const auto& [key, col] : productKeys.keys) {
            if (!first) *to += ',';
            first = false;
            *to += key;
            // The only key without a column is "images": its bracket stays open in `out`, and
            // later keys go to `tail`. `first` is already false by then, so the tail starts with
            // the comma it needs.
            if (col < 0) {
              *to += '[';
              to = &tail;
              continue;
            }
            if ((bad = r.writeJson(col, *to))) return;
          }
          open = true;
          firstImage = true;
          lastId = id;
        }
        // The LEFT JOIN gives a product without pictures one row of nulls; leaving here keeps its
        // list as [].
        if (imageId < 0 || r.isNull(imageId)) return;
        if (!firstImage) out += ',';
        firstImage = false;
        out += '{';
        bool first = true;
        for (const auto& [key, col] : imageKeys.keys) {
          if (!first) out += ',';
          first = false;
          out += key;
          if ((bad = r.writeJson(col, out))) return;
        }
        out += '}';
      });
  // A failed query is logged and answered with an empty list, dropping what was already written. A
  // value that could not be encoded is returned as an error instead.
  if (err) {
    logf("error", "sql: %v (ürünler)", err);
    return preEncodedJson("[]");
  }
  if (bad) return bad;
  // A product is closed when the next one starts, so the last one has to be closed here.
  if (open) out += "]" + tail + "}";
  out += ']';
  return preEncodedJson(out);
}

namespace {

// The encodings of orders' `items` texts by text: decoding them is most of the orders' list's
// cost, and an order's lines rarely change, so each distinct text is decoded once. Bounded in
// bytes; when full it starts again empty.
struct ItemsMemo {
  // 16 << 20 is 16,777,216 bytes, or 16 MiB.
  static constexpr size_t kMaxBytes = 16 << 20;
  std::mutex mu;
  std::unordered_map<std::string, std::string> encoded;
  // The sum of the sizes that appendItems reckons for its entries. It has to be reset together
  // with the map.
  size_t bytes = 0;
};

// The static is built on first use, which C++ guards against concurrent callers, and is then
// shared by later listings.
ItemsMemo& itemsMemo() {
  static ItemsMemo memo;
  return memo;
}

// Appends the encoding of an order's `items` text: its decoded value, or an empty list for a
// text that is no JSON (or JSON null). The memo's lock is held by the caller.
Error appendItems(ItemsMemo& memo, std::string_view text, std::string& out) {
  if (auto it = memo.encoded.find(std::string(text)); it != memo.encoded.end()) {
    out += it->second;
    return {};
  }
  std::string enc;
  if (auto parsed = decodeJson(text); parsed.ok() && !parsed.value.is_null()) {
    // Returning here leaves both `out` and the memo untouched, so a failed encoding is not
    // remembered.
    if (auto err = appendJson(enc, parsed.value)) return err;
  } else {
    enc = "[]";
  }
  // Has to come before the emplace below, which moves `enc` away.
  out += enc;
  // An entry counts its text, its encoding and a flat 64 bytes: a text of 200 bytes with an
  // encoding of 180 counts as 444.
  const size_t size = text.size() + enc.size() + 64;
  if (memo.bytes + size > ItemsMemo::kMaxBytes) {
    memo.encoded.clear();
    memo.bytes = 0;
  }
  // The lookup above has missed and the lock is held, so the emplace does insert and the size is
  // counted once.
  memo.bytes += size;
  memo.encoded.emplace(std::string(text), std::move(enc));
  return {};
}

}  // namespace

Result<json> listOrders() {
  // Written as the rows come; `items` holds the order's lines as JSON text, given decoded (a
  // text that is no JSON as an empty list).
  auto db = engineDb();
  if (!db) return preEncodedJson("[]");
  ObjectKeys keys;
  int items = -1;
  std::string out = "[";
  Error bad;
  ItemsMemo& memo = itemsMemo();
  // Held for the whole query, since appendItems expects its caller to hold it. Two listings at
  // once therefore run one after the other.
  std::lock_guard memoLock(memo.mu);
  Error err = db->eachRow("SELECT * FROM orders ORDER BY id DESC", {}, [&](const RowCursor& r) {
    if (bad) return;
    if (keys.keys.empty()) {
      auto order = r.objectOrder(0, r.size());
      // emplace leaves an existing entry alone: with an `items` column its number is kept, without
      // one the key is added as -1 and each order gets an empty list.
      order.emplace("items", -1);
      items = order["items"];
      keys.set(order);
    }
    // Anything longer than the opening bracket means that an order has already been written.
    if (out.size() > 1) out += ',';
    out += '{';
    bool first = true;
    for (const auto& [key, col] : keys.keys) {
      if (!first) out += ',';
      first = false;
      out += key;
      // Ordinary columns are written as they are, and so is an `items` value stored as a number.
      // Only a text, a null or a missing `items` column goes on to the lines below.
      if (col != items || (col >= 0 && r.isNumber(col))) {
        if ((bad = r.writeJson(col, out))) return;
        continue;
      }
      if (col < 0 || r.isNull(col)) out += "[]";
      else if ((bad = appendItems(memo, r.text(col), out))) return;
    }
    out += '}';
  });
  if (err) {
    logf("error", "sql: %v (%s)", err, "SELECT * FROM orders ORDER BY id DESC");
    return preEncodedJson("[]");
  }
  if (bad) return bad;
  out += ']';
  return preEncodedJson(out);
}

namespace {

json usageRows(int64_t since, const Settings& s) {
  // Maps profile ids to their present names, so a renamed profile shows its new name on old usage
  // too.
  std::map<std::string, std::string> names;
  for (const auto& p : s.AI.Profiles) names[p.ID] = p.Name;
  double rate = s.AI.UsdTry.v;
  json rows = json::array();
  // One row for each pair of profile and model, the dearest first. The provider is not part of the
  // grouping, so MAX picks one value for the group.
  for (const auto& r : qAll("SELECT profile_id, MAX(provider) AS provider, model, COUNT(*) AS calls, "
                            "SUM(input_tokens) AS inp, SUM(cached_tokens) AS cached, SUM(output_tokens) AS outp, "
                            "SUM(cost_usd) AS usd, AVG(ms) AS avg_ms FROM usage WHERE ts > ? "
                            "GROUP BY profile_id, model ORDER BY usd DESC",
                            {since})) {
    json o = r.toJson();
    const SqlValue* usd = r.get("usd");
    // SQLite's SUM gives an integer when its inputs are integers, a real when one of them is not,
    // and NULL when there is nothing to add. NULL leaves the cost at 0.
    double u = 0;
    if (auto* d = std::get_if<double>(usd)) u = *d;
    else if (auto* i = std::get_if<int64_t>(usd)) u = static_cast<double>(*i);
    // A rate of 0 means there is nothing to convert with, so the answer is null and not a cost of
    // zero. With a rate of 40, 0.5 dollars give 20.
    o["try"] = rate == 0 ? json(nullptr) : json(u * rate);
    auto it = names.find(r.Str("profile_id"));
    // Usage of a profile that was deleted or has no name is shown under its model.
    o["name"] = it != names.end() && !it->second.empty() ? it->second : r.Str("model");
    rows.push_back(std::move(o));
  }
  return rows;
}

// The query has to name its result column `n`.
int64_t count(std::string_view sql, const SqlParams& params = {}) {
  auto rows = qAll(sql, params);
  return rows.empty() ? 0 : rows[0].Int("n");
}

}  // namespace

// Runs one agent turn for a trial chat. The context's callbacks record what the agent does as
// events and report success, so the turn goes on as if it had been delivered. The exchange is
// remembered per sandbox and profile, which lets the next call continue the conversation.
Result<json> App::testSend(const std::string& sandbox, const std::string& profileId, const std::string& text,
                           const std::string& imagePath, const std::string& audioPath) {
  Settings s = getSettings();
  const Profile* found = nullptr;
  for (const auto& p : s.AI.Profiles)
    if (!profileId.empty() && p.ID == profileId) found = &p;
  if (!found) return Error("Bağlantı bulunamadı");
  Profile profile = *found;
  // The sandbox comes first so that test:reset can find its chats by prefix, whatever the profile.
  std::string key = sandbox + ":" + profileId;
  std::vector<Msg> history;
  {
    // The lock covers the copy only. The model call below can take long and must not hold up other
    // trial chats.
    std::lock_guard lk(sbMu);
    if (auto it = sandboxes.find(key); it != sandboxes.end()) history = it->second;
  }
  std::vector<TurnItem> items;
  if (!text.empty()) items.push_back(TurnItem{"text", text, "", 0});
  for (const auto& [kind, path] : {std::pair<std::string, std::string>{"image", imagePath}, {"audio", audioPath}}) {
    if (path.empty()) continue;
    // Binary mode keeps the bytes of pictures and sound unchanged on platforms that translate line
    // ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Error("open " + path + ": dosya okunamadı");
    std::stringstream ss;
    ss << in.rdbuf();
    items.push_back(TurnItem{kind, "", ss.str(), 0});
  }
  auto prepared = agent->prepareTurn(items, "deneme", profile);
  if (!prepared.ok()) return prepared.err;
  json events = json::array();
  TurnCtx ctx;
  ctx.Jid = "deneme:" + sandbox;
  ctx.Sandbox = true;
  ctx.Purpose = "deneme";
  // This and the following callbacks hold references to `events`, so `ctx` must not be used after
  // the function returns.
  ctx.Send = [&](const std::string& t) -> Error {
    events.push_back(json{{"type", "text"}, {"text", t}});
    return {};
  };
  ctx.SendImage = [&](const std::string& f, const std::string& c) -> Error {
    events.push_back(json{{"type", "image"}, {"file", f}, {"text", c}});
    return {};
  };
  ctx.Handover = [&](const std::string& r) -> Error {
    events.push_back(json{{"type", "handover"}, {"text", r}});
    return {};
  };
  // Writes no order here and reports the id 0 to the agent.
  ctx.SaveOrder = [&](const json& o) -> Result<int64_t> {
    events.push_back(json{{"type", "order"}, {"order", o}});
    return int64_t(0);
  };
  // Taken after prepareTurn, so the reported `ms` leaves out the time spent on preparing pictures
  // and sound.
  auto start = std::chrono::steady_clock::now();
  // A handover found during preparation is listed first; the agent's turn still runs after it.
  if (!prepared.value.HandoverReason.empty())
    events.push_back(json{{"type", "handover"}, {"text", prepared.value.HandoverReason}});
  auto turn = agent->runTurn(history, profile, prepared.value.User, ctx, s);
  // Leaves before the history is extended, so a failed turn does not change the stored
  // conversation. The new message was handed to runTurn apart from the history.
  if (!turn.ok()) return turn.err;
  // Condenses the events into the text remembered as the assistant's reply. The text "Merhaba"
  // followed by a picture captioned "Mavi" becomes two lines: Merhaba and [görsel gönderildi:
  // Mavi].
  std::string summary;
  for (const auto& e : events) {
    std::string type = e["type"], line;
    if (type == "text") line = e["text"];
    else if (type == "image") line = format("[görsel gönderildi: %s]", e["text"].get<std::string>());
    else if (type == "handover") line = "[insana devredildi]";
    else line = "[sipariş kaydedildi]";
    summary += (summary.empty() ? "" : "\n") + line;
  }
  Msg u;
  u.Role = "user";
  u.Text = prepared.value.User.Text;
  Msg a;
  a.Role = "assistant";
  // A turn without events still gets a short reply, so user and assistant messages keep
  // alternating without an empty one.
  a.Text = summary.empty() ? "…" : summary;
  history.push_back(u);
  history.push_back(a);
  {
    std::lock_guard lk(sbMu);
    sandboxes[key] = std::move(history);
  }
  json tools = json::array();
  for (const auto& t : turn.value.ToolsUsed) tools.push_back(t["name"]);
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
  return json{{"events", events},
              {"usage", {{"input", turn.value.Usage.Input}, {"output", turn.value.Usage.Output}, {"cached", turn.value.Usage.Cached}}},
              {"ms", ms},
              {"tools", tools}};
}

// The handlers that need the application hold it by reference, so it has to outlive them.
void registerShopChannels(App& app) {
  app.on("test:send", [&app](const Args& a) -> Result<json> {
    return app.testSend(a.str(0), a.str(1), a.str(2), a.str(3), a.str(4));
  });
  app.on("test:reset", [&app](const Args& a) -> Result<json> {
    // The colon ends the sandbox's name: "s1:" matches "s1:p2" but not "s10:p2".
    std::string prefix = a.str(0) + ":";
    std::lock_guard lk(app.sbMu);
    // The step is made in the body because erase already returns the next element; a ++ in the
    // header would skip one or run past the end.
    for (auto it = app.sandboxes.begin(); it != app.sandboxes.end();) {
      if (it->first.compare(0, prefix.size(), prefix) == 0) it = app.sandboxes.erase(it);
      else ++it;
    }
    return json(nullptr);
  });
  // ---- catalogue
  app.on("products:list", [](const Args&) { return listProducts(); });
  app.on("products:save", [](const Args& a) -> Result<json> {
    auto r = saveProduct(a.obj(0));
    if (!r.ok()) return r.err;
    return json(r.value);
  });
  app.on("products:delete", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    return runResult(qRun("DELETE FROM products WHERE id=?", {id.value}));
  });
  app.on("products:removeImage", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    return runResult(qRun("DELETE FROM product_images WHERE id=?", {id.value}));
  });
  app.on("products:exportTemplate", [&app](const Args&) -> Result<json> {
    auto path = app.dialogs->Save("urun-listesi.xlsx", {FileFilter{"Excel", {"xlsx"}}});
    if (!path.ok()) return path.err;
    // An empty path means that nothing was chosen; no file is written and the answer is null.
    if (path.value.empty()) return json(nullptr);
    if (auto err = exportProductTemplate(path.value)) return err;
    return json(path.value);
  });
  app.on("products:importExcel", [&app](const Args& a) -> Result<json> {
    // A given path skips the dialog.
    std::string path = a.str(0);
    if (path.empty()) {
      auto picked = app.dialogs->Open(false, {FileFilter{"Excel / CSV", {"xlsx", "xls", "csv"}}});
      if (!picked.ok()) return picked.err;
      if (picked.value.empty()) return json(nullptr);
      path = picked.value[0];
    }
    // attachImage is read when the import runs, not at registration, so it may be assigned further
    // down.
    auto res = importProducts(path, app.attachImage);
    if (!res.ok()) return res.err;
    return json(res.value);
  });
  // Fits addImages, which takes a list of paths, to the importer's call for one file, and keeps
  // only its error.
  app.attachImage = [](int64_t id, const std::filesystem::path& file) -> Error {
    return addImages(id, {file.string()}).err;
  };
  registerCatalogChannels(app, app.chain);
  app.on("assets:get", [](const Args&) -> Result<json> { return rowsToJson(qAll("SELECT key, file FROM assets")); });
  app.on("assets:remove", [](const Args& a) -> Result<json> {
    return runResult(qRun("DELETE FROM assets WHERE key=?", {a.str(0)}));
  });

  // ---- knowledge
  app.on("knowledge:list", [](const Args&) -> Result<json> {
    return rowsToJson(qAll("SELECT * FROM knowledge ORDER BY kind ASC, id DESC"));
  });
  app.on("knowledge:save", [](const Args& a) -> Result<json> {
    json e = a.obj(0);
    auto recId = memberId(e, "id");
    if (!recId.ok()) return recId.err;
    int64_t id = recId.value;
    std::string kind = argStr(e, "kind"), title = argStr(e, "title"), content = argStr(e, "content");
    // An id other than 0 updates that entry, and a missing `active` then switches it off. With id
    // 0 a new entry is inserted, which starts active.
    if (id != 0) {
      int64_t active = e.contains("active") && truthy(e["active"]) ? 1 : 0;
      return runResult(qRun("UPDATE knowledge SET kind=?, title=?, content=?, active=? WHERE id=?",
                            {kind, title, content, active, id}));
    }
    return runResult(qRun("INSERT INTO knowledge(kind, title, content, active, created_at) VALUES(?,?,?,1,?)",
                          {kind, title, content, nowMs()}));
  });
  app.on("knowledge:delete", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    return runResult(qRun("DELETE FROM knowledge WHERE id=?", {id.value}));
  });

  // ---- conversations
  app.on("conv:list", [](const Args& a) -> Result<json> {
    // No argument: the 500 newest chats. {"jid"}: that chat alone, however old. {"q"}: the 500
    // newest chats whose name, number or any message holds the text.
    json f = a.obj(0);
    // `where` is joined into the statement and has to be fixed SQL; what the user typed travels in
    // `params`.
    auto listed = [](std::string_view where, const SqlParams& params) {
      // Chats without messages have no last_ts and come last: NULL is the smallest value. The
      // newest chats are read from the end of last_ts's index, not from every chat.
      return qAll(std::string("SELECT c.*, (SELECT m.text FROM messages m WHERE m.jid=c.jid ORDER BY m.ts DESC, m.id DESC"
                              " LIMIT 1) AS last_text FROM conversations c") +
                      std::string(where) + " ORDER BY c.last_ts DESC LIMIT 500",
                  params);
    };
    std::vector<Row> rows;
    std::string q = argStr(f, "q");
    // A jid wins over a search text when both are given.
    if (f.contains("jid")) {
      rows = listed(" WHERE c.jid=?", {argStr(f, "jid")});
    } else if (!q.empty()) {
      // Names and numbers folded the Turkish way (İ, I, ı and i are one letter); message texts
      // through LIKE, which ignores the case of ASCII letters only.
      std::string fq = trFold(q);
      // The matching chats are bound as one JSON array that json_each expands, so the statement
      // does not need a placeholder for each of them.
      json named = json::array();
      for (const auto& r : qAll("SELECT jid, name, phone FROM conversations")) {
        std::string jid = r.Str("jid");
        if (trFold(r.Str("name")).find(fq) != std::string::npos || r.Str("phone").find(q) != std::string::npos ||
            jid.find(q) != std::string::npos)
          named.push_back(std::move(jid));
      }
      rows = listed(" WHERE c.jid IN (SELECT value FROM json_each(?1))"
                    " OR EXISTS(SELECT 1 FROM messages s WHERE s.jid=c.jid AND s.text LIKE ?2 ESCAPE '\\')",
                    {named.dump(), "%" + likeEscape(q) + "%"});
    } else {
      rows = listed("", {});
    }
    // Read once and used for each row, so the whole list is judged by the same settings.
    Settings s = getSettings();
    json out = json::array();
    for (const auto& r : rows) {
      json o = r.toJson();
      o["block"] = replyBlockReason(convFromRow(r), s);
      out.push_back(std::move(o));
    }
    return out;
  });
  // The badge's count without the list: chats with unread messages.
  app.on("conv:unread", [](const Args&) -> Result<json> {
    auto rows = qAll("SELECT COUNT(*) AS n FROM conversations WHERE unread<>0");
    return json(rows.empty() ? 0 : rows[0].Int("n"));
  });
  app.on("conv:handover", [&app](const Args& a) -> Result<json> {
    app.agent->handover(a.str(0), "panelden devralındı");
    return json(nullptr);
  });
  app.on("assets:set", [&app](const Args& a) -> Result<json> {
    std::string key = a.str(0);
    auto picked = app.dialogs->Open(false, {FileFilter{"Görseller", {"jpg", "jpeg", "png", "webp"}}});
    if (!picked.ok()) return picked.err;
    if (picked.value.empty()) return json(nullptr);
    // The picture is imported before the row is touched: a failed import leaves the key's present
    // picture in place.
    auto name = importFile(picked.value[0]);
    if (!name.ok()) return name.err;
    mustRun("INSERT INTO assets(key, file) VALUES(?, ?) ON CONFLICT(key) DO UPDATE SET file=excluded.file",
            {key, name.value});
    return json(name.value);
  });
  app.on("conv:messages", [](const Args& a) -> Result<json> {
    std::string jid = a.str(0);
    // Runs on each call, so fetching an older page marks the chat as read as well.
    mustRun("UPDATE conversations SET unread=0 WHERE jid=?", {jid});
    // Without a window every message; with {"limit", "before"} the newest `limit` (at most
    // 1,000) older than the message whose id is `before` (none: the newest), oldest first.
    json w = a.obj(1);
    if (!w.contains("limit")) return rowsToJson(qAll("SELECT * FROM messages WHERE jid=? ORDER BY ts, id", {jid}));
    // A limit of 0 becomes 1, and 5000 becomes 1000.
    int64_t limit = std::clamp<int64_t>(truncId(mNum(w, "limit")), 1, 1000);
    // A `before` that names no message is refused: read as "the newest", a caller adding the
    // answer above what it shows would show messages twice.
    auto beforeId = memberId(w, "before");
    if (!beforeId.ok()) return beforeId.err;
    int64_t before = beforeId.value;
    // The inner query takes the newest rows in descending order and the outer one turns them
    // round. With messages 1 to 5 in order of time and a limit of 2, it picks 5 and 4 and returns
    // 4, 5.
    if (before == 0)
      return rowsToJson(qAll("SELECT * FROM (SELECT * FROM messages WHERE jid=? ORDER BY ts DESC, id DESC LIMIT ?)"
                             " ORDER BY ts, id",
                             {jid, limit}));
    // Messages with the same time are told apart by id, so a page border between them neither
    // loses nor repeats one. With messages 1 to 5, a limit of 2 and `before` 4, the answer is 2,
    // 3.
    return rowsToJson(qAll("SELECT * FROM (SELECT m.* FROM messages m, messages b WHERE b.id=?2 AND m.jid=?1"
                           " AND (m.ts<b.ts OR (m.ts=b.ts AND m.id<b.id)) ORDER BY m.ts DESC, m.id DESC LIMIT ?3)"
                           " ORDER BY ts, id",
                           {jid, before, limit}));
  });
  app.on("conv:setAi", [](const Args& a) -> Result<json> {
    return runResult(qRun("UPDATE conversations SET ai_enabled=? WHERE jid=?", {a.boolean(1) ? 1 : 0, a.str(0)}));
  });
  app.on("conv:pause", [](const Args& a) -> Result<json> {
    double hours = a.num(1);
    auto end = pauseEnd(nowMs(), hours);
    if (!end) return Error("geçersiz süre");
    // -1 hours is stored as the marker -1 and not as a time; conv:send below leaves that marker in
    // place.
    int64_t until = hours == -1 ? -1 : *end;
    return runResult(
        qRun("UPDATE conversations SET paused_until=?, paused_reason='elle durduruldu' WHERE jid=?", {until, a.str(0)}));
  });
  app.on("conv:resume", [](const Args& a) -> Result<json> {
    // Lifts the pause and reopens a chat that had been handed over; any other status is kept.
    return runResult(qRun("UPDATE conversations SET paused_until=0, paused_reason='', "
                          "status=CASE WHEN status='devredildi' THEN 'acik' ELSE status END WHERE jid=?",
                          {a.str(0)}));
  });
  app.on("conv:send", [&app](const Args& a) -> Result<json> {
    std::string jid = a.str(0), text = a.str(1);
    // Sending comes first: if it fails, no message is recorded and the chat's pause stays as it
    // was.
    auto sent = app.messenger->SendText(jid, text);
    if (!sent.ok()) return sent.err;
    int64_t now = nowMs();
    mustRun("INSERT INTO messages(jid, wa_id, direction, author, kind, text, processed, ts) "
            "VALUES(?,?,'out','insan','text',?,1,?)",
            {jid, sent.value, text, now});
    Settings s = getSettings();
    // Counted from the same `now` as the message's own time.
    int64_t pause = now + hoursToMillis(s.Agent.HumanPauseHours.v);
    // A person's message pauses the chat for the configured hours, except that a pause of -1
    // stays. The placeholders are filled in order: last_human_at, the new end, then the jid.
    mustRun("UPDATE conversations SET last_human_at=?, "
            "paused_until=CASE WHEN paused_until=-1 THEN -1 ELSE ? END, paused_reason='panelden yazıldı' WHERE jid=?",
            {now, pause, jid});
    return json(true);
  });

  // ---- orders, usage, counters
  app.on("orders:list", [](const Args&) { return listOrders(); });
  app.on("orders:setStatus", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    return runResult(qRun("UPDATE orders SET status=? WHERE id=?", {a.str(1), id.value}));
  });
  app.on("orders:delete", [](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    return runResult(qRun("DELETE FROM orders WHERE id=?", {id.value}));
  });
  app.on("usage:summary", [](const Args&) -> Result<json> {
    Settings s = getSettings();
    int64_t now = nowMs();
    // Today starts at local midnight, while the other two windows slide with the clock:
    // 604,800,000 ms are 7 days and 2,592,000,000 ms are 30 days.
    return json{{"today", usageRows(startOfToday(), s)},
                {"week", usageRows(now - 604800000LL, s)},
                {"month", usageRows(now - 2592000000LL, s)},
                {"usd_try", s.AI.UsdTry}};
  });
  app.on("stats:home", [](const Args&) -> Result<json> {
    // Both times are taken once, so the day's counters share one lower bound.
    int64_t t = startOfToday(), n = nowMs();
    // Today's appointments lie in the half-open range from midnight to 86,400,000 ms later, so one
    // at the closing instant belongs to the next day. A confirmed appointment later today counts
    // both there and as upcoming.
    return json{
        {"convsToday", count("SELECT COUNT(*) AS n FROM conversations WHERE last_in_at > ?", {t})},
        {"repliesToday", count("SELECT COUNT(*) AS n FROM messages WHERE author='temsilci' AND ts > ?", {t})},
        {"ordersToday", count("SELECT COUNT(*) AS n FROM orders WHERE created_at > ?", {t})},
        {"handoversOpen", count("SELECT COUNT(*) AS n FROM conversations WHERE status='devredildi'")},
        {"products", count("SELECT COUNT(*) AS n FROM products")},
        {"knowledge", count("SELECT COUNT(*) AS n FROM knowledge")},
        {"apptsToday", count("SELECT COUNT(*) AS n FROM appointments WHERE status IN ('onayli','geldi') "
                             "AND start_at >= ? AND start_at < ?",
                             {t, t + 86400000LL})},
        {"apptsUpcoming", count("SELECT COUNT(*) AS n FROM appointments WHERE status='onayli' AND start_at > ?", {n})},
        {"documents", count("SELECT COUNT(*) AS n FROM documents WHERE active=1")},
    };
  });
}

}  // namespace kvt
