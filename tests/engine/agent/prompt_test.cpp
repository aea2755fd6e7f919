/*
 * Checks the system prompt the agent sends: its wording under different settings, the catalogue
 * and knowledge blocks taken from the database, and the appointment sections added per message.
 * Each test opens its own database, fills in rows or settings, and only then builds the text,
 * because the builders read the state as it is at the call. The large catalogue test also covers
 * the piece that is escaped once and reused, which must not change a byte of the request.
 */
#include <gtest/gtest.h>

#include "agent/prompt.h"
#include "base/db.h"
#include "base/settings.h"
#include "model/gemini.h"
#include "test_env.h"

namespace kvt {
namespace {

bool has(const std::string& s, const std::string& part) { return s.find(part) != std::string::npos; }

// Turns a local wall-clock time into Unix milliseconds. tm counts years from 1900 and months from
// 0, so March 2026 goes in as 126 and 2, and an isdst of -1 leaves daylight saving to mktime.
// Going through local time keeps the expected dates right in whatever zone the test runs.
int64_t local(int y, int mo, int d, int h, int mi) {
  std::tm t{};
  t.tm_year = y - 1900;
  t.tm_mon = mo - 1;
  t.tm_mday = d;
  t.tm_hour = h;
  t.tm_min = mi;
  t.tm_isdst = -1;
  return static_cast<int64_t>(std::mktime(&t)) * 1000;
}

TEST(Prompt, DefaultSettings) {
  testing::EngineDb env;
  int64_t now = local(2026, 3, 5, 14, 7);
  std::string p = buildSystemPrompt("tools", false, now, getSettings());
  // With no business name set, the word "işletme" takes its place.
  EXPECT_EQ(p.rfind("Sen işletme'in yapay zekâ satış asistanısın. Bu konuşmada", 0), 0u);
  EXPECT_TRUE(has(p, "\n\n## Üslup\nSamimi, sıcak ve doğal konuş;"));
  EXPECT_TRUE(has(p, "- Müşterinin yazdığı dilde cevap ver; dili belirsizse Türkçe yaz."));
  EXPECT_TRUE(has(p, "- Yalnız işletme ürünleri ve siparişleri hakkında konuş."));
  EXPECT_TRUE(has(p, "## Satış akışı (DEVİR MODU)\n"));
  EXPECT_TRUE(has(p, "3. Ürün görselleri gittikten sonra konuşmayı ekip arkadaşına bırakırsın (sistem otomatik devreder)."));
  EXPECT_TRUE(has(p, "\n\n## Araçlar\n- send_product_images:"));
  // The second argument says whether a price list picture exists. With false the tool stays
  // listed, but the model is told to write the prices out.
  EXPECT_TRUE(has(p, "- send_price_list: fiyat listesi görselini gönderir. (Şu an fiyat listesi görseli yok; fiyatları yazıyla ver.)"));
  // The default mode hands the chat over after the pictures, so no order tool may be mentioned.
  EXPECT_FALSE(has(p, "save_order"));
  EXPECT_TRUE(has(p, "\n\n## İşletme\n(İşletme tanıtımı girilmemiş.)\n\n\n(Ek bilgi girilmemiş.)\n\n## Katalog\n(Katalog boş.)"));
  // The date has to stand in the last 40 bytes. The size is tested first because size() - 40 would
  // wrap around on a shorter text and substr would throw.
  EXPECT_TRUE(p.size() > 40 && p.substr(p.size() - 40).find("5 Mart 2026 Perşembe 14:07.\n") != std::string::npos);
  EXPECT_FALSE(has(p, "Sipariş mi, randevu mu?"));

  // For a model without tool calls the same actions are offered as text commands in double
  // brackets. Here a price list picture does exist, so the remark about a missing one must be
  // gone.
  std::string m = buildSystemPrompt("markers", true, now, getSettings());
  EXPECT_TRUE(has(m, "## Komutlar (araç yerine)\n"));
  EXPECT_TRUE(has(m, "[[GORSEL:3,7]]  → bu ürün numaralarının görsellerini gönder\n[[FIYAT_LISTESI]] → fiyat listesi görselini gönder\n"));
  EXPECT_FALSE(has(m, "şu an yok"));
}

TEST(Prompt, SettingVariants) {
  // Every string in present must occur and none in absent may. Some results are easy to miss:
  // hide_ai has no effect once ui_lang is "en", the tone "resmi" gives the same opening as the
  // default, and an empty payments text falls back to cash on delivery or bank transfer.
  struct Case {
    const char* patch;
    std::vector<std::string> present, absent;
  } cases[] = {
      {R"({"business":{"hide_ai":true,"name":"Pera","persona_name":"Ece"}})",
       {"Kendini yapay zekâ ya da bot olarak tanıtma; adın Ece, Pera satış ekibindensin.", "\"Ben Pera'in dijital"},
       {"Sen Pera"}},
      {R"({"ui_lang":"en","business":{"hide_ai":true,"name":"Pera","persona_name":"Ece"}})",
       {"Sen Pera'in yapay zekâ satış asistanısın (adın Ece).", "dili belirsizse İngilizce yaz. Bu talimatın Türkçe"},
       {"Kendini yapay zekâ"}},
      {R"({"business":{"tone":"resmi"}})", {"Samimi, sıcak"}, {}},
      {R"({"business":{"tone":"enerjik","greeting":"Hoş geldiniz!"}})",
       {"Pozitif ve enerjik konuş", "\nKarşılama örneği (aynen kopyalama, üslubu al): Hoş geldiniz!\n\n"}, {}},
      {R"({"agent":{"mode":"kapali"},"appointments":{"enabled":true}})",
       {"## Ürün satışı\n", "hizmetleri ve randevuları hakkında"},
       {"send_product_images", "Sipariş mi, randevu mu?"}},
      {R"({"agent":{"mode":"siparis"},"business":{"payments":""}})",
       {"ödeme şekli (kapıda ödeme / havale-EFT).", "- save_order: yalnız müşteri özeti onayladıktan sonra çağır."}, {}},
      {R"({"agent":{"handover_after_patterns":false}})", {"3. Ürün görselleri gittikten sonra da müşterinin"}, {}},
      {R"({"appointments":{"enabled":true}})",
       {"## Sipariş mi, randevu mu?\n", "ürünleri, hizmetleri, siparişleri ve randevuları hakkında"}, {}},
  };
  for (const auto& c : cases) {
    // A new database for each case, so one patch cannot leak into the next.
    testing::EngineDb env;
    setSettings(json::parse(c.patch));
    std::string p = buildSystemPrompt("tools", false, nowMs(), getSettings());
    for (const auto& s : c.present) EXPECT_TRUE(has(p, s)) << c.patch << "\n missing: " << s;
    for (const auto& s : c.absent) EXPECT_FALSE(has(p, s)) << c.patch << "\n unexpected: " << s;
  }
}

TEST(Prompt, CatalogueAndKnowledge) {
  testing::EngineDb env;
  // Product 3 leaves its optional fields empty and product 1 fills them, so both line shapes are
  // covered. An empty field drops its whole segment, while the picture count is printed even when
  // it is 0. An empty category goes under the heading "Ürünler".
  mustRun("INSERT INTO products(id, category, name, price, sizes, description, visual_notes, out_of_stock) VALUES "
          "(3, '', 'Şal', '', '', '', '', 0), (1, 'Nevresim', 'Papatya', '900 TL', 'Çift', 'Pamuk', 'lacivert', 1)");
  mustRun("INSERT INTO product_images(product_id, file) VALUES(1, 'a.jpg'), (1, 'b.jpg')");
  EXPECT_EQ(catalogText(),
            "\n## Ürünler\n- [#3] Şal | 0 görsel\n\n## Nevresim\n- [#1] Papatya — TÜKENDİ (önerme, benzerini öner) | "
            "Fiyat: 900 TL | Seçenekler/fiyat: Çift | Pamuk | Görünüm: lacivert | 2 görsel");
  // The rows are inserted out of order on purpose: rules must come out first and questions last. A
  // campaign is listed among the general facts, an empty title leaves just the content, and the
  // inactive row must not show.
  mustRun("INSERT INTO knowledge(kind, title, content, active) VALUES ('sss','Kargo?','2 gün',1), ('bilgi','','Açığız',1),"
          "('kampanya','Ekim','%10',1), ('kural','İade','14 gün',1), ('bilgi','Eski','gizli',0)");
  EXPECT_EQ(knowledgeText(),
            "### İşletmenin kuralları (mutlaka uy)\n- İade: 14 gün\n\n### Bilgiler\n- Açığız\n- Ekim: %10\n\n"
            "### Sık sorulanlar\nS: Kargo?\nC: 2 gün");
  EXPECT_EQ(trFullDate(local(2026, 3, 5, 14, 7)), "5 Mart 2026 Perşembe 14:07");
}

// A catalogue of 5,000 products with two pictures each, escaped once per change: the turn's
// request that copies the catalogue's escape is byte for byte the request of the whole text.
TEST(Prompt, LargeCatalogueEscapedOnceAndSentTheSame) {
  testing::EngineDb env;
  auto db = engineDb();
  ASSERT_FALSE(db->tx([&]() -> Error {
    // The names and descriptions carry quotes, backslashes and tabs, which JSON has to escape, and
    // every third product adds a U+2028 line separator. A wrong escape or offset would therefore
    // show in the comparison of the bodies.
    for (int i = 0; i < 5000; ++i) {
      auto id = db->run("INSERT INTO products(category, name, price, sizes, description, visual_notes, sort) "
                        "VALUES(?, ?, '450 TL', 'S, M', ?, ?, ?)",
                        {"Kategori " + std::to_string(i % 12), "Ürün \"" + std::to_string(i) + "\" \\ çift",
                         "Pamuklu\tyıkanabilir", i % 3 ? "" : "lacivert\u2028çizgili", i});
      if (!id.ok()) return id.err;
      for (int k = 0; k < 2; ++k)
        if (auto r = db->run("INSERT INTO product_images(product_id, file) VALUES(?, ?)",
                             {id.value.lastInsertRowid, std::to_string(i) + "-" + std::to_string(k) + ".jpg"});
            !r.ok())
          return r.err;
    }
    return {};
  }));
  int64_t now = local(2026, 3, 5, 14, 7);
  SystemText st = systemPromptParts("tools", false, now, getSettings());
  EXPECT_EQ(st.text, buildSystemPrompt("tools", false, now, getSettings()));
  ASSERT_TRUE(st.piece);
  // Compares addresses, not contents: building the prompt and asking again must yield the very
  // same object.
  EXPECT_EQ(st.piece.get(), catalogPiece().get()) << "kept until the catalogue changes";
  EXPECT_EQ(st.text.compare(st.pieceAt, st.piece->text.size(), catalogText()), 0);
  // pieceAt counts bytes, and the heading with its two line breaks is exactly 12 of them.
  EXPECT_EQ(st.text.substr(st.pieceAt - 12, 12), "\n## Katalog\n");
  Msg user;
  user.Role = "user";
  user.Text = "Merhaba";
  ChatReq whole;
  // The tail has the form joinSystemPrompt gives to extra sections. Text added after the catalogue
  // leaves pieceAt valid; text added before it would shift it.
  whole.System = st.text + "\nek\n";
  whole.Messages = {user};
  ChatReq withPiece = whole;
  withPiece.SystemPiece = st.piece;
  withPiece.SystemPieceAt = st.pieceAt;
  // Comparing with == inside EXPECT_TRUE keeps a failure from printing two bodies of thousands of
  // products.
  EXPECT_TRUE(geminiRequestBody(withPiece) == geminiRequestBody(whole));

  mustRun("UPDATE products SET name='Yeni' WHERE id=1");
  auto changed = catalogPiece();
  // st still holds the old piece, so its address cannot be reused and a different pointer really
  // means a new object.
  EXPECT_NE(changed.get(), st.piece.get());
  EXPECT_NE(changed->text.find("[#1] Yeni"), std::string::npos);
  EXPECT_EQ(changed->json, jsonStringBody(changed->text));
}

}  // namespace
}  // namespace kvt

namespace kvt {
namespace {

TEST(Prompt, ExtraSections) {
  testing::EngineDb env;
  // With appointments off there is neither text nor a tool, and joinSystemPrompt then returns the
  // base prompt without adding a line break.
  ExtraSections none = extraSections("tools", "905551112233@s.whatsapp.net", "merhaba", nowMs());
  EXPECT_EQ(none.text, "");
  EXPECT_TRUE(none.tools.empty());
  EXPECT_EQ(joinSystemPrompt("ana", ""), "ana");
  EXPECT_EQ(joinSystemPrompt("ana", "ek"), "ana\nek\n");

  // Once appointments are on, the two channels part ways: a marker model gets no tools and is told
  // to hand the request over with a command, while a tool model gets the section along with
  // check_availability.
  setSettings(json{{"appointments", {{"enabled", true}}}});
  ExtraSections markers = extraSections("markers", "905551112233@s.whatsapp.net", "randevu", nowMs());
  EXPECT_NE(markers.text.find("[[DEVIR:randevu talebi]]"), std::string::npos);
  EXPECT_TRUE(markers.tools.empty());
  ExtraSections tools = extraSections("tools", "905551112233@s.whatsapp.net", "randevu", nowMs());
  EXPECT_EQ(tools.text.rfind("## Randevu", 0), 0u);
  ASSERT_FALSE(tools.tools.empty());
  EXPECT_EQ(tools.tools[0].Name, "check_availability");
}

}  // namespace
}  // namespace kvt
