// The agent's tools: their declarations, their execution, and saving an order from a live chat.
#include <algorithm>

#include "agent/agent.h"
#include "appointments/appointments.h"
#include "base/args.h"
#include "base/db.h"
#include "base/i18n.h"
#include "shop/docs.h"

namespace kvt {

namespace {

// Wraps the properties in the JSON Schema object that a tool declaration expects; a tool without
// parameters passes an empty object and an empty array.
json schema(json properties, json required) {
  return json{{"type", "object"}, {"properties", std::move(properties)}, {"required", std::move(required)}};
}

ToolDef def(const char* name, const char* desc, json params) {
  ToolDef d;
  d.Name = name;
  d.Description = desc;
  d.Parameters = std::move(params);
  return d;
}

// The common shape of a refusal. Since "ok" is false here, execTool does not mark the action as
// done.
json fail(const std::string& text) { return json{{"ok", false}, {"error", text}}; }

// A customer can make the model ask for anything, many times in one answer: what changes
// something takes effect once a turn, and a turn sends a bounded number of pictures.
constexpr const char* kAlreadyDone = "Bu işlem bu turda zaten yapıldı; bir turda bir kez yapılır.";
constexpr const char* kPicturesFull = "Bir turda en çok 10 görsel gönderilir; kalanlar gönderilmedi.";
static_assert(kTurnImageMax == 10, "kPicturesFull names the bound");

// Lists the actions that change something lasting. Sending pictures is absent because it is
// bounded by a count instead. A new tool that writes or books belongs in this list, or the model
// could repeat it within one turn.
bool oncePerTurn(std::string_view name) {
  return name == "save_order" || name == "book_appointment" || name == "reschedule_appointment" ||
         name == "cancel_appointment" || name == "handover_to_human";
}

}  // namespace

// Builds the list by mode: product pictures unless "kapali", save_order just in "siparis", price
// list and handover in every mode. Appointment and document search tools are not declared here,
// though runTool executes them; they come from extraSections.
std::vector<ToolDef> toolDefs(const Settings& s) {
  std::vector<ToolDef> out;
  if (s.Agent.Mode != "kapali")
    out.push_back(def("send_product_images",
                      "Müşteriye katalogdaki ürünlerin görsellerini gönderir. Ürün numaraları katalogdaki [#id] "
                      "değerleridir.",
                      schema({{"product_ids",
                               {{"type", "array"}, {"items", {{"type", "integer"}}}, {"description", "Ürün numaraları"}}},
                              {"caption", {{"type", "string"}, {"description", "İsteğe bağlı kısa açıklama"}}}},
                             {"product_ids"})));
  out.push_back(def("send_price_list", "Müşteriye fiyat listesi görselini gönderir.",
                    schema(json::object(), json::array())));
  out.push_back(def("handover_to_human",
                    "Konuşmayı insan ekip arkadaşına devreder ve temsilciyi bu konuşmada susturur.",
                    schema({{"reason", {{"type", "string"}, {"description", "Kısa sebep"}}}}, {"reason"})));
  if (s.Agent.Mode == "siparis") {
    // The size is described but not required, as a product may have no options.
    json item = {{"type", "object"},
                 {"properties",
                  {{"product", {{"type", "string"}}},
                   {"size", {{"type", "string"}, {"description", "Seçenek: ölçü, beden, renk, kapasite vb."}}},
                   {"quantity", {{"type", "integer"}}}}},
                 {"required", {"product", "quantity"}}};
    out.push_back(def("save_order", "Müşteri özeti onayladıktan sonra siparişi kaydeder.",
                      schema({{"items", {{"type", "array"}, {"items", item}}},
                              {"customer_name", {{"type", "string"}}},
                              {"phone", {{"type", "string"}}},
                              {"address", {{"type", "string"}}},
                              {"payment", {{"type", "string"}, {"description", "Ödeme şekli"}}},
                              {"total", {{"type", "string"}, {"description", "Toplam tutar (biliniyorsa)"}}},
                              {"note", {{"type", "string"}}}},
                             {"items", "customer_name", "phone", "address", "payment"})));
  }
  return out;
}

// Writes the order as the owner reads it, with items like "• Gömlek — M × 2". The arguments come
// from the model, so entries that are not objects are skipped, and a missing or zero quantity is
// shown as 1. Total and WhatsApp lines appear when there is a value for them.
std::string formatOrder(int64_t id, const json& args, const Conversation& c) {
  std::string lines;
  if (args.contains("items") && args["items"].is_array()) {
    for (const auto& it : args["items"]) {
      if (!it.is_object()) continue;
      std::string qty = argStr(it, "quantity");
      if (qty.empty() || qty == "0") qty = "1";
      std::string size = argStr(it, "size");
      std::string line = format("• %s%s × %s", argStr(it, "product"), size.empty() ? "" : " — " + size, qty);
      if (!lines.empty()) lines += "\n";
      lines += line;
    }
  }
  std::string out = Lf("🛒 Yeni sipariş #%d\n%s\nAd: %s\nTel: %s\nAdres: %s\nÖdeme: %s", id, lines,
                       argStr(args, "customer_name"), argStr(args, "phone"), argStr(args, "address"),
                       argStr(args, "payment"));
  if (!argStr(args, "total").empty()) out += L("\nToplam: ") + argStr(args, "total");
  if (!c.Phone.empty()) out += "\nWhatsApp: +" + c.Phone;
  return out;
}

// Stores the order first, and just after that succeeds sets the chat's status, adds a system line
// to the chat, emits the event and informs the owner. An error returned from encoding or from the
// insert therefore leaves none of these behind.
Result<int64_t> Agent::saveOrderLive(const std::string& jid, const json& args, TurnNotices* notices) {
  Conversation c = getConv(jid);
  // Missing or null items are stored as an empty array, so the column holds valid JSON.
  json items = args.contains("items") && !args["items"].is_null() ? args["items"] : json::array();
  auto itemsText = encodeJson(items);
  if (!itemsText.ok()) return itemsText.err;
  std::string name = argStr(args, "customer_name"), phone = argStr(args, "phone");
  // The conversation's own name and number fill in what the model left empty.
  if (name.empty()) name = c.Name;
  if (phone.empty()) phone = c.Phone;
  auto r = qRun("INSERT INTO orders(jid, customer_name, phone, address, items, payment, total, note, created_at) "
                "VALUES(?,?,?,?,?,?,?,?,?)",
                {jid, name, phone, argStr(args, "address"), itemsText.value, argStr(args, "payment"),
                 argStr(args, "total"), argStr(args, "note"), now()});
  if (!r.ok()) return r.err;
  int64_t id = r.value.lastInsertRowid;
  mustRun("UPDATE conversations SET status='siparis' WHERE jid=?", {jid});
  addMessage(jid, "", "out", "sistem", "text", format("Sipariş #%d kaydedildi", id), "", true, now());
  emit("order", json{{"id", id}});
  if (getSettings().Notify.OnOrder) {
    // With a collector the notice is put there instead of being sent at once; without one it goes
    // straight to the owner.
    if (notices) notices->add("siparis", formatOrder(id, args, c));
    else notifyOwner(formatOrder(id, args, c));
  }
  return id;
}

// Wraps runTool with the once-per-turn rule. An action is recorded in res.Done just when its
// result says "ok": true, so a failed save_order can be tried again in the same turn, while a
// second one after a success is refused without running.
json Agent::execTool(const std::string& callId, const std::string& name, const json& args, TurnResult& res,
                     const TurnCtx& ctx) {
  if (oncePerTurn(name) && res.Done.count(name)) return fail(kAlreadyDone);
  json out = runTool(callId, name, args, res, ctx);
  if (oncePerTurn(name) && member(out, "ok") == json(true)) res.Done.insert(name);
  return out;
}

// Runs one tool and answers with JSON for the model. Failures are turned into an "ok": false
// result, and the catch blocks do the same for exceptions, so one bad argument does not break off
// the turn.
json Agent::runTool(const std::string& callId, const std::string& name, const json& args, TurnResult& res,
                    const TurnCtx& ctx) {
  try {
    // Logs the failure under the tool's name and also hands its message back as the tool's result.
    auto hookFailed = [&](const Error& err) {
      logf("error", "araç hatası %s: %v", name, err);
      return fail(err.message());
    };
    // Appointment tools are carried out elsewhere; the turn object gives them the chat, the
    // customer's details, the clock and the callbacks they need.
    if (isApptTool(name)) {
      ToolCall call;
      call.ID = callId;
      call.Name = name;
      call.Args = args;
      Conversation c = getConv(ctx.Jid);
      ApptTurn t;
      t.jid = ctx.Jid;
      t.sandbox = ctx.Sandbox;
      t.purpose = ctx.Purpose;
      t.customerName = c.Name;
      t.phone = c.Phone;
      t.emit = d_.emit;
      t.now = d_.now;
      // The collector pointer is copied into the lambda, so the callback does not depend on ctx
      // itself. Notices follow the same choice as in saveOrderLive.
      t.notifyOwner = [this, notices = ctx.Notices](const std::string& text) {
        if (notices) notices->add("randevu", text);
        else notifyOwner(text);
      };
      t.addNote = [this](const std::string& jid, const std::string& text) {
        addMessage(jid, "", "out", "sistem", "text", text, "", true, now());
      };
      return execApptTool(call, t);
    }
    if (name == "send_product_images") {
      std::vector<int64_t> ids;
      if (args.contains("product_ids") && args["product_ids"].is_array())
        for (const auto& e : args["product_ids"]) {
          int64_t id = anyToInt(e);
          // Takes at most 12 ids; entries that read as 0 are dropped and do not use up a place.
          if (id != 0 && ids.size() < 12) ids.push_back(id);
        }
      json missing = json::array();
      int64_t sent = 0;
      bool full = false;
      for (int64_t id : ids) {
        if (full) break;
        auto prod = qAll("SELECT * FROM products WHERE id=?", {id});
        if (prod.empty()) {
          missing.push_back(id);
          continue;
        }
        bool first = true;
        for (const auto& img : qAll("SELECT * FROM product_images WHERE product_id=? ORDER BY sort, id", {id})) {
          // The count lives in res, so earlier calls and the price list share the limit. With 8
          // already sent and a product of 3 pictures, 2 go out, the third sets full, and the outer
          // loop stops as well. Reaching exactly 10 with nothing left to send does not set it.
          if (res.ImageCount >= kTurnImageMax) {
            full = true;
            break;
          }
          std::string caption;
          // The name goes under the first picture of a product; its other pictures follow without
          // a caption.
          if (first) caption = prod[0].Str("name") + (prod[0].Int("out_of_stock") != 0 ? " (tükendi)" : "");
          first = false;
          std::string file = img.Str("file");
          // A failed send ends the whole call. The reply list and the count are updated after a
          // success, so they match what really went out.
          if (auto err = ctx.SendImage(file, caption)) return hookFailed(err);
          res.Replies.push_back(json{{"type", "image"}, {"file", file}, {"text", caption}});
          ++sent;
          ++res.ImageCount;
          // Spaces out the pictures in a real chat: a rand() of 0.5 waits 700 + 400 = 1100 ms. A
          // sandbox turn skips the wait.
          if (!ctx.Sandbox) d_.clock->sleep(Millis(static_cast<int64_t>(700 + 800 * d_.rand())));
        }
      }
      if (sent > 0) res.ImagesSent = true;
      json out = {{"ok", sent > 0}, {"sent_images", sent}, {"missing_product_ids", missing}};
      // If some pictures went out the limit is a note beside "ok": true; if none did, it is the
      // error that explains "ok": false.
      if (full) out[sent > 0 ? "note" : "error"] = kPicturesFull;
      return out;
    }
    if (name == "send_price_list") {
      auto rows = qAll("SELECT file FROM assets WHERE key='price_list'");
      if (rows.empty()) return fail("Fiyat listesi görseli yok; fiyatları yazıyla ver.");
      // The price list counts as a picture too, so it is refused once the turn's limit is used up.
      if (res.ImageCount >= kTurnImageMax) return fail(kPicturesFull);
      std::string file = rows[0].Str("file");
      if (auto err = ctx.SendImage(file, "")) return hookFailed(err);
      res.Replies.push_back(json{{"type", "image"}, {"file", file}, {"text", "Fiyat listesi"}});
      ++res.ImageCount;
      return json{{"ok", true}};
    }
    if (name == "handover_to_human") {
      std::string reason = args.contains("reason") && args["reason"].is_string() ? args["reason"].get<std::string>() : "";
      // The flag is set after the hook succeeds, so a failed handover is not reported as done. A
      // reason that is not a string is passed on as empty.
      if (auto err = ctx.Handover(reason)) return hookFailed(err);
      res.HandedOver = true;
      return json{{"ok", true}, {"note", "Konuşma ekip arkadaşına devredildi. Müşteriye ayrıca bir şey yazma."}};
    }
    if (name == "save_order") {
      // SaveOrder is a callable that may be unset; calling it empty would throw, so this case is
      // answered with an error first.
      if (!ctx.SaveOrder) return hookFailed(Error("sipariş kaydedilemedi"));
      auto id = ctx.SaveOrder(args);
      if (!id.ok()) return hookFailed(id.err);
      return json{{"ok", true},
                  {"order_id", id.value},
                  {"note", "Sipariş kaydedildi. Müşteriye kısaca teşekkür et ve siparişin alındığını söyle."}};
    }
    if (name == "search_documents") return searchDocumentsTool(argStr(args, "query"));
    return fail("bilinmeyen araç");
  } catch (const std::exception& e) {
    return fail(e.what());
  } catch (...) {
    return fail("bilinmeyen hata");
  }
}

}  // namespace kvt
