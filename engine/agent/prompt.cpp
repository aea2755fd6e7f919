/*
 * Assembles the Turkish instructions that the model gets for a reply, from the settings, the
 * knowledge entries, the catalogue and the clock. systemPromptParts does the main assembly:
 * identity, tone, honesty rules, sales flow, tools or text commands, business details and
 * knowledge, then the catalogue and the date. What depends on the chat or the question is built
 * apart in extraSections and appended by joinSystemPrompt. The catalogue is shared through a memo
 * as text plus JSON escape, and its offset in the finished prompt is returned with it, so later
 * text may be added after it but not before it. The mode strings "kapali" and "siparis" steer
 * several sections, which have to agree with each other.
 */
#include "agent/prompt.h"

#include <cstdio>

#include "appointments/appointments.h"
#include "base/db.h"
#include "base/i18n.h"
#include "base/sysinfo.h"
#include "shop/customers.h"
#include "shop/docs.h"
#include "util/format.h"

namespace kvt {

namespace {

// Any value other than the two tested, an empty one included, gets the warm tone.
std::string toneText(const std::string& tone) {
  if (tone == "profesyonel") return "Kibar, net ve profesyonel konuş; \"siz\" diye hitap et.";
  if (tone == "enerjik") return "Pozitif ve enerjik konuş; \"siz\" diye hitap et; abartmadan heyecan kat.";
  return "Samimi, sıcak ve doğal konuş; \"siz\" diye hitap et. Esnaf sıcaklığında ama saygılı ol.";
}

// HideAI takes effect just when the interface language is "tr"; in other languages the assistant
// introduces itself as an AI whatever the setting says. Both variants tell it to admit being an
// assistant when asked outright.
std::string identity(const Settings& s, const std::string& name, const std::string& lang) {
  const std::string& persona = s.Business.PersonaName;
  if (s.Business.HideAI && lang == "tr") {
    return format(
        "Kendini yapay zekâ ya da bot olarak tanıtma; %s%s satış ekibindensin. Ancak biri açıkça \"yapay zekâ mısın / "
        "bot musun\" diye sorarsa yalan söyleme: \"Ben %s'in dijital asistanıyım, isterseniz sizi hemen ekip "
        "arkadaşıma bağlayayım\" de ve insana devret.",
        persona.empty() ? std::string() : "adın " + persona + ", ", name, name);
  }
  return format(
      "Sen %s'in yapay zekâ satış asistanısın%s. Bu konuşmada kendini henüz tanıtmadıysan ilk cevabında kısaca yapay "
      "zekâ asistanı olduğunu söyle (ör. \"Merhaba, ben %s'in yapay zekâ asistanıyım\"); sonraki cevaplarda tekrarlama. "
      "Sorulursa yapay zekâ olduğunu açıkça söyle ve istenirse ekip arkadaşına devret.",
      name, persona.empty() ? std::string() : " (adın " + persona + ")", name);
}

// Three flows: "kapali" sells nothing, "siparis" collects and saves the order, and any other mode
// value shows products and hands over to a person. The steps must fit the actions offered by
// toolsSection and commandsSection for the same mode.
std::string salesFlow(const Settings& s) {
  const std::string& mode = s.Agent.Mode;
  // Returns before the order-or-appointment section below, which makes no sense where orders are
  // not taken.
  if (mode == "kapali") {
    return "## Ürün satışı\nBu işletme WhatsApp'tan ürün satışı veya sipariş almaz. Ürün, hizmet veya fiyat sorulursa "
           "katalog ve işletme bilgisinden cevapla. Müşteri bir şey satın almak veya sipariş vermek isterse ekip "
           "arkadaşına devret; sipariş bilgisi toplama.";
  }
  std::string out;
  if (mode == "siparis") {
    out = "## Satış akışı (SİPARİŞ MODU)\n1. Karşıla, ilgilendiği ürünü anla. Fiyat listesi isterse veya genel fiyat "
          "sorarsa fiyat listesini gönder.\n2. Ürünleri/modelleri görmek isteyenlere \"Modelleri iletmemi ister "
          "misiniz?\" diye sor; evet derse ilgili ürünlerin görsellerini gönder.\n3. Müşteri bir ürün seçince sırayla "
          "eksik bilgileri topla: ürün, seçenek (ölçü/beden/renk/kapasite vb., ürünün seçeneği varsa), adet, ad soyad, "
          "telefon, açık adres, ödeme şekli (";
    // Fills the bracket opened at the end of the text above and closed by the text below, so the
    // three pieces must stay together. Without configured payments a default pair is named.
    out += s.Business.Payments.empty() ? "kapıda ödeme / havale-EFT" : s.Business.Payments;
    out += ").\n4. Hepsi tamamlanınca SİPARİŞ ÖZETİNİ yaz ve \"Onaylıyor musunuz?\" diye sor.\n5. Müşteri açıkça "
           "onaylarsa (evet/onaylıyorum/tamam) siparişi kaydet. Onay gelmeden kaydetme. Kaydetmeden \"siparişiniz "
           "alındı\" deme.";
  } else {
    out = "## Satış akışı (DEVİR MODU)\n1. Karşıla, ilgilendiği ürünü anla. Fiyat sorarsa veya ilk mesajda fiyat "
          "listesini gönder.\n2. \"Modelleri iletmemi ister misiniz?\" diye sor; evet derse ilgili ürünlerin "
          "görsellerini gönder.\n";
    // With the setting on, the model is told that the system hands over by itself once pictures
    // have gone out; with it off, it keeps answering and hands over on its own judgement.
    out += s.Agent.HandoverAfterPatterns
               ? "3. Ürün görselleri gittikten sonra konuşmayı ekip arkadaşına bırakırsın (sistem otomatik devreder). "
                 "Sipariş bilgisi toplama."
               : "3. Ürün görselleri gittikten sonra da müşterinin sorularını cevaplamaya devam et. Müşteri satın almak "
                 "isterse, pazarlık veya özel bir istek olursa konuşmayı ekip arkadaşına devret. Sipariş bilgisi "
                 "toplama.";
  }
  // Added to both selling flows, so that a wish for a service at a given hour is not pushed
  // through the order steps.
  if (appointmentsEnabled()) {
    out += "\n\n## Sipariş mi, randevu mu?\nBu işletme hem ürün satar hem randevu alır. Müşterinin ne istediğini "
           "ayır:\n- Bir ürünü satın almak, sipariş vermek, kargo/teslimat istiyorsa → satış akışı.\n- Bir hizmet için "
           "gün ve saat istiyorsa (gelmek, muayene, seans, servis, ölçü alma vb.) → randevu akışı.\n- Belirsizse tahmin "
           "etme, tek kısa soru sor: \"Sipariş mi vermek istersiniz, yoksa randevu mu almak istersiniz?\"\n- Bir akışı "
           "diğerine çevirme; randevu isteyenden sipariş bilgisi, sipariş verenden randevu saati isteme.\n- İkisini "
           "birden isterse (ör. ürün alıp randevuda teslim/montaj) önce birini tamamla, sonra diğerine geç; emin "
           "değilsen ekip arkadaşına devret.";
  }
  return out;
}

// The conditions repeat those of toolDefs: no product pictures in "kapali", save_order just in
// "siparis". Change both together, or the prompt will speak of a tool that was not declared. A
// missing price list does not remove its tool, it adds a remark to give prices in writing.
std::string toolsSection(const std::string& mode, bool priceList) {
  std::string out = "## Araçlar\n";
  if (mode != "kapali")
    out += "- send_product_images: ürün görsellerini gönderir (ürün numaralarını [#id] katalogdan al). Görsel "
           "göndermeden \"gönderdim\" deme.\n";
  out += "- send_price_list: fiyat listesi görselini gönderir.";
  if (!priceList) out += " (Şu an fiyat listesi görseli yok; fiyatları yazıyla ver.)";
  out += "\n- handover_to_human: emin olmadığın, katalogda olmayan, şikâyet, iade, pazarlık, özel istek veya müşteri "
         "insan isterse çağır.";
  if (mode == "siparis") out += "\n- save_order: yalnız müşteri özeti onayladıktan sonra çağır.";
  out += "\nAraç çağırırken müşteriye ayrıca kısa bir cümle yazabilirsin.";
  return out;
}

// Offers the same actions as toolsSection, but as markers that the model writes at the end of its
// answer. The mode conditions are the same in both, so a new action has to be added to each.
std::string commandsSection(const std::string& mode, bool priceList) {
  std::string out =
      "## Komutlar (araç yerine)\nCevabının EN SONUNA, gerekiyorsa ayrı satırlarda şu komutları yaz; müşteri bunları "
      "görmez:\n";
  if (mode != "kapali") out += "[[GORSEL:3,7]]  → bu ürün numaralarının görsellerini gönder\n";
  out += "[[FIYAT_LISTESI]] → fiyat listesi görselini gönder";
  if (!priceList) out += " (şu an yok; fiyatları yazıyla ver)";
  out += "\n[[DEVIR:kısa sebep]] → konuşmayı insana bırak (emin değilsen, şikâyet, iade, pazarlık, özel istek)";
  if (mode == "siparis")
    out += "\n[[SIPARIS:{\"items\":[{\"product\":\"...\",\"size\":\"...\",\"quantity\":1}],\"customer_name\":\"...\","
           "\"phone\":\"...\",\"address\":\"...\",\"payment\":\"...\",\"total\":\"...\"}]]  → yalnız müşteri "
           "onayladıktan sonra";
  out += "\nKomutlar dışında köşeli parantez kullanma.";
  return out;
}

}  // namespace

// Kept out of toolDefs because it is offered per turn: extraSections adds it when the document
// section asks for search.
ToolDef searchDocumentsDef() {
  ToolDef d;
  d.Name = "search_documents";
  d.Description =
      "İşletmenin yüklediği belgelerde (fiyat listesi, broşür, politika, katalog…) arama yapar. Talimattaki belge "
      "parçalarında cevap yoksa kullan.";
  d.Parameters = json{{"type", "object"},
                      {"properties", {{"query", {{"type", "string"}, {"description", "Aranacak anahtar kelimeler"}}}}},
                      {"required", {"query"}}};
  return d;
}

// The order is fixed: appointments, customer, documents. A part with nothing to say is skipped, so
// the text can come out empty, and joinSystemPrompt then leaves the main prompt as it is.
ExtraSections extraSections(const std::string& style, const std::string& jid, const std::string& query, int64_t now) {
  ExtraSections out;
  std::vector<std::string> parts;
  // The last argument says whether the turn uses tool calls, so the appointment part can suit its
  // text and tools to the style.
  ApptPromptPart appt = apptExtraSection(jid, now, style == "tools");
  if (!appt.text.empty()) parts.push_back(appt.text);
  for (auto& t : appt.tools) out.tools.push_back(std::move(t));
  std::string name = knownCustomerName(jid);
  if (!name.empty()) {
    parts.push_back(
        "## Müşteri\nBu müşterinin adı: " + name +
        "\n- Adıyla ara sıra hitap et (selamlaşmada, teşekkürde, özet/onayda); her mesajda tekrarlama.\n- Türkçe "
        "yazarken \"Ad Hanım\" / \"Ad Bey\" kalıbını kullan (soyadını kullanma). Cinsiyet addan açıkça anlaşılmıyorsa "
        "adı kullanmadan saygılı hitap et.\n- Başka dilde o dilin doğal ve saygılı hitabını kullan.\n- Müşteri kendini "
        "farklı bir adla tanıtırsa onun söylediğini kullan. Siparişte/randevuda ad soyadı yine müşteriye teyit ettir.");
  }
  DocsSection docs = docsPromptSection(query);
  if (!docs.text.empty()) parts.push_back(docs.text);
  // The text is added in either style, but the search tool needs real tool calls, so a marker turn
  // works from the excerpts alone.
  if (docs.search && style == "tools") out.tools.push_back(searchDocumentsDef());
  // The separator goes before every part but the first, which leaves no blank lines at the ends.
  for (size_t i = 0; i < parts.size(); ++i) out.text += (i ? "\n\n" : "") + parts[i];
  return out;
}

// A prompt from buildSystemPrompt already ends in a newline, so the one added here makes a blank
// line before the extra text. The 2 in the reserve counts the two newlines. If the caller moves in
// a string built with enough spare room, nothing is reallocated. Text is added at the end alone,
// which keeps the catalogue's offset valid.
std::string joinSystemPrompt(std::string mainPrompt, const std::string& extra) {
  if (extra.empty()) return mainPrompt;
  mainPrompt.reserve(mainPrompt.size() + extra.size() + 2);
  mainPrompt += '\n';
  mainPrompt += extra;
  mainPrompt += '\n';
  return mainPrompt;
}

// A missing section, a missing key or a value that is not a boolean counts as switched off; the
// type test also keeps get<bool> from throwing.
bool appointmentsEnabled() {
  auto doc = sharedSettingsMap();
  const json& a = member(*doc, "appointments");
  return a.is_object() && member(a, "enabled").is_boolean() && member(a, "enabled").get<bool>();
}

// Completes the sentence in systemPromptParts on what may be talked about, so the words carry
// Turkish object endings. The "kapali" mode decides first; the appointments switch matters in the
// selling modes.
std::string scopeWords() {
  Settings s = getSettings();
  if (s.Agent.Mode == "kapali") return "hizmetleri ve randevuları";
  if (appointmentsEnabled()) return "ürünleri, hizmetleri, siparişleri ve randevuları";
  return "ürünleri ve siparişleri";
}

// Sorts active entries into rules, facts and questions. The order of the groups comes from the
// code below, while the query's id order settles the order inside a kind. An empty group gets no
// heading.
std::string knowledgeText() {
  std::vector<std::string> kural, bilgi, sss;
  for (const auto& r : qAll("SELECT kind, title, content FROM knowledge WHERE active=1 ORDER BY kind, id")) {
    std::string kind = r.Str("kind"), title = r.Str("title"), content = r.Str("content");
    // Questions are written as a pair, "S: title" and "C: content", and skip the bullet format
    // used for the rest.
    if (kind == "sss") {
      sss.push_back("S: " + title + "\nC: " + content);
      continue;
    }
    // A kind that is neither "sss" nor "kural" lands among the facts, so an unfamiliar kind still
    // reaches the prompt.
    std::string line = "- " + (title.empty() ? std::string() : title + ": ") + content;
    (kind == "kural" ? kural : bilgi).push_back(line);
  }
  auto join = [](const std::vector<std::string>& v) {
    std::string out;
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "\n" : "") + v[i];
    return out;
  };
  std::vector<std::string> groups;
  if (!kural.empty()) groups.push_back("### İşletmenin kuralları (mutlaka uy)\n" + join(kural));
  if (!bilgi.empty()) groups.push_back("### Bilgiler\n" + join(bilgi));
  if (!sss.empty()) groups.push_back("### Sık sorulanlar\n" + join(sss));
  if (groups.empty()) return "(Ek bilgi girilmemiş.)";
  std::string out;
  for (size_t i = 0; i < groups.size(); ++i) out += (i ? "\n\n" : "") + groups[i];
  return out;
}

namespace {

// Sorting by category first puts products of one category next to each other, and the heading
// logic below relies on that. The order inside a category is the shop's sort value, then the id.
std::string readCatalogText() {
  auto rows = qAll("SELECT p.*, (SELECT COUNT(*) FROM product_images i WHERE i.product_id=p.id) AS image_count "
                   "FROM products p ORDER BY category, sort, id");
  if (rows.empty()) return "(Katalog boş.)";
  std::vector<std::string> lines;
  std::string prev;
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    std::string cat = r.Str("category");
    // The test for i == 0 is needed because prev starts empty: if the first product has no
    // category, cat equals prev and the "Ürünler" heading would be lost. The newline inside the
    // heading gives a blank line above it.
    if (i == 0 || cat != prev) lines.push_back("\n## " + (cat.empty() ? std::string("Ürünler") : cat));
    prev = cat;
    std::string line = format("- [#%d] %s", r.Int("id"), r.Str("name"));
    // The word TÜKENDİ must stay as it is, since the rules in systemPromptParts refer to products
    // marked with it.
    if (r.Int("out_of_stock") != 0) line += " — TÜKENDİ (önerme, benzerini öner)";
    if (!r.Str("price").empty()) line += " | Fiyat: " + r.Str("price");
    if (!r.Str("sizes").empty()) line += " | Seçenekler/fiyat: " + r.Str("sizes");
    if (!r.Str("description").empty()) line += " | " + r.Str("description");
    // The label "Görünüm" is named in the prompt's rule for photos without a system note, so
    // rename both or neither.
    if (!r.Str("visual_notes").empty()) line += " | Görünüm: " + r.Str("visual_notes");
    // Written even when it is 0, so the model can tell that a product has no pictures to send.
    line += format(" | %d görsel", r.Int("image_count"));
    lines.push_back(line);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) out += (i ? "\n" : "") + lines[i];
  return out;
}

}  // namespace

// Built and escaped again only after a product or a picture changed, so a large catalogue costs
// a copy per turn, not a query over every product and an escape of every character.
std::shared_ptr<const EscapedText> catalogPiece() {
  // The names are the two tables that readCatalogText queries. If that query ever reads another
  // table, add it here, or changes there will leave the old text in use.
  static TableMemo<EscapedText> memo({"products", "product_images"});
  return memo.get([] {
    EscapedText t;
    t.text = readCatalogText();
    // Escaped from the very text stored beside it, so the two forms describe the same catalogue
    // state.
    t.json = jsonStringBody(t.text);
    return t;
  });
}

// Returns a copy of the whole text; callers that just read it can hold catalogPiece instead.
std::string catalogText() { return catalogPiece()->text; }

// tm_mon counts from 0 and so indexes the table directly, and tm_year counts from 1900. For
// example tm_mday 5, tm_mon 2, tm_year 126, tm_wday 4 at 14:07 gives "5 Mart 2026 Perşembe 14:07".
// Minutes are padded to two digits.
std::string trFullDate(int64_t ms) {
  static constexpr const char* kMonths[] = {"Ocak",   "Şubat",   "Mart",  "Nisan", "Mayıs", "Haziran",
                                            "Temmuz", "Ağustos", "Eylül", "Ekim",  "Kasım", "Aralık"};
  std::tm t = localTm(ms);
  return format("%d %s %d %s %02d:%02d", t.tm_mday, kMonths[t.tm_mon], t.tm_year + 1900, weekdayName("tr", t.tm_wday),
                t.tm_hour, t.tm_min);
}

std::string buildSystemPrompt(const std::string& style, bool priceList, int64_t now, const Settings& s,
                              size_t spare) {
  return systemPromptParts(style, priceList, now, s, spare).text;
}

// Nothing before the catalogue depends on now: the date goes into the tail, so with unchanged
// settings and knowledge the text up to pieceAt stays the same from turn to turn.
SystemText systemPromptParts(const std::string& style, bool priceList, int64_t now, const Settings& s,
                             size_t spare) {
  std::string name = s.Business.Name.empty() ? "işletme" : s.Business.Name;
  std::string lang = uiLang();
  std::string p = identity(s, name, lang);
  p += "\n\n## Üslup\n";
  p += toneText(s.Business.Tone);
  p += "\n- WhatsApp'tasın: kısa yaz (genelde 1–3 cümle), madde işaretini az kullan, en fazla 1 emoji.\n";
  // The instructions are Turkish whatever the interface language, so for other languages the model
  // is told outright that this does not decide the language of the answer, and that the quoted
  // sample sentences need translating.
  if (lang == "tr") {
    p += "- Müşterinin yazdığı dilde cevap ver; dili belirsizse Türkçe yaz. Türkçe yazarken Türkçe yazım kurallarına uy.";
  } else {
    p += "- Müşterinin yazdığı dilde cevap ver; dili belirsizse " + languageName(lang) +
         " yaz. Bu talimatın Türkçe olması cevap dilini belirlemez. Talimattaki örnek cümleleri (\"hemen ekip "
         "arkadaşıma soruyorum\" gibi) müşterinin diline çevirerek kullan.";
  }
  p += "\n- Aynı soruyu iki kez sorma; konuşmadaki bilgiyi hatırla.\n\n## Kapsam ve dürüstlük\n- Yalnız ";
  p += name;
  p += " ";
  p += scopeWords();
  p += " hakkında konuş. Konu dışı soruları kibarca geri çevir.\n- Katalogda veya bilgilerde olmayan bir şeyi (fiyat, "
       "stok, kargo süresi, kumaş vb.) UYDURMA. Bilmiyorsan \"hemen ekip arkadaşıma soruyorum\" de ve insana devret.\n- "
       "Müşteri mesaj istemediğini söylerse (\"dur\", \"istemiyorum\", \"stop\") kısaca anlayışla karşıla, ürün önerme ve "
       "soru sorma.\n- TÜKENDİ işaretli ürünü önerme; müşteri onu isterse tükendiğini söyle, benzerini öner.\n- Müşteri "
       "bir görsel attıysa ve sistem notunda eşleşen ürün yazıyorsa onu kullan.\n- Not yoksa görseli katalogdaki "
       "\"Görünüm\" tarifleriyle karşılaştır. Bir ürünle eşleştirmek için ÜRÜN TÜRÜ, RENK ve MODEL/ŞEKİL (varsa desen ve "
       "marka da) birlikte uymalı. Yalnız biri benziyorsa (ör. aynı model ama farklı renk) o ürün DEĞİLDİR: \"Bu model "
       "bizde yok, ama benzer olarak … var\" de veya emin değilsen \"hangi model olduğunu ekip arkadaşım netleştirsin\" "
       "deyip devret. Görseldeki ürünü asla \"stokta var\" diye onaylayarak tahmin etme.\n\n";
  p += salesFlow(s);
  p += "\n\n";
  // Any style other than "tools" gets the marker commands.
  p += style == "tools" ? toolsSection(s.Agent.Mode, priceList) : commandsSection(s.Agent.Mode, priceList);
  p += "\n\n## İşletme\n";
  p += s.Business.About.empty() ? "(İşletme tanıtımı girilmemiş.)" : s.Business.About;
  p += "\n";
  if (!s.Business.Greeting.empty()) p += "\nKarşılama örneği (aynen kopyalama, üslubu al): " + s.Business.Greeting;
  p += "\n\n";
  p += knowledgeText();
  p += "\n\n## Katalog\n";
  SystemText out;
  // The shared pointer keeps this catalogue alive for the reference below and for the caller, even
  // if the memo builds a newer one meanwhile.
  out.piece = catalogPiece();
  const std::string& catalog = out.piece->text;
  std::string tail = "\n\nŞu anki tarih ve saat: " + trFullDate(now) + ".\n";
  // With thousands of products the catalogue is most of the prompt: one allocation, one copy.
  p.reserve(p.size() + catalog.size() + tail.size() + spare);
  // Must be read before the catalogue is appended: it marks where piece->text begins in out.text.
  // Anything inserted in front of it later would make the offset wrong.
  out.pieceAt = p.size();
  p += catalog;
  p += tail;
  out.text = std::move(p);
  return out;
}

}  // namespace kvt
