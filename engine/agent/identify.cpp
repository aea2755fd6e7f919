// Which catalogue product a customer's photo shows: first the shop's own pictures by their
// hashes (no model call), then, when the model can see, a description with the nearest
// candidate and a side-by-side comparison with that candidate's picture.
#include "agent/agent.h"
#include "base/db.h"
#include "base/text.h"
#include "shop/catalog.h"
#include "shop/media.h"
#include "util/format.h"

namespace kvt {

namespace {

// Starts with its own space and dash because it is placed straight after other text in a note; for
// a product in stock the same slot gets an empty string.
constexpr const char* kSoldOut = " — bu ürün TÜKENDİ";
constexpr const char* kNoVision = "Müşteri görsel gönderdi, seçili model görselleri anlamıyor";

constexpr const char* kDescribeSystem =
    "Bir ürün kataloğunda görsel eşleştirme yapıyorsun (her türlü ürün: giyim, ayakkabı, elektronik, ev eşyası, "
    "kozmetik, yedek parça, gıda vb.). Yalnız JSON yazarsın.";
constexpr const char* kDescribeAsk =
    "\n\nGörseldeki ürünü tek cümlede tarif et: ürün türü, renk(ler), model/şekil, varsa desen, marka/yazı/etiket ve "
    "ayırt edici ayrıntılar. Katalogdaki EN YAKIN ürünün numarasını ver (sonra ayrıca doğrulanacak). Görsel bir ürün "
    "değilse (ekran görüntüsü metni, adres, dekont, kargo fişi vb.) onu kısaca tarif et ve null ver.\n"
    "Yalnız şu JSON: {\"tarif\":\"...\",\"en_yakin\":<numara veya null>}";
constexpr const char* kCompareSystem = "İki görseli karşılaştırırsın. Yalnız JSON yazarsın.";
constexpr const char* kCompareAsk =
    "Birinci görsel müşterinin gönderdiği, ikinci görsel katalogdaki ürün. Işık, açı, arka plan ve kırpma farkını "
    "yok say. Ürün türü, renk, model/şekil, desen ve marka/yazı aynı mı, yani aynı ürün (aynı varyant) mı? Yalnız "
    "renk veya yalnız şekil benziyorsa false de. Yalnız şu JSON: {\"ayni\":true veya false,\"neden\":\"kısa\"}";

// One line per product that has at least one picture, such as "[#7] Ayakkabı — Bot: siyah,
// bağcıklı". Products without pictures are left out because the second step needs one to compare
// with. An empty category drops its dash, and empty notes read "(tarif yok)".
std::string candidateLines() {
  std::string out;
  for (const auto& r : qAll("SELECT p.id, p.name, p.category, p.visual_notes, p.out_of_stock FROM products p "
                            "WHERE EXISTS (SELECT 1 FROM product_images i WHERE i.product_id=p.id)")) {
    std::string cat = r.Str("category"), notes = r.Str("visual_notes");
    out += (out.empty() ? "" : "\n") + format("[#%d] %s%s: %s", r.Int("id"), cat.empty() ? "" : cat + " — ",
                                              r.Str("name"), notes.empty() ? "(tarif yok)" : notes);
  }
  return out;
}

}  // namespace

// Ends in one of three ways: a Note for the reply prompt, a HandoverReason when the model cannot
// see, or the error of a failed model call. A photo that matches nothing is still a success and
// yields a Note that says so.
Result<Agent::PhotoVerdict> Agent::identifyImage(const std::string& photo, const std::string& purpose,
                                                 const Profile& p) {
  PhotoVerdict out;
  // Runs before the vision check, so a model that cannot see still gets a match on the shop's own
  // pictures.
  if (auto hit = matchCatalog(photo, 12, 35)) {
    out.Note = format("[Sistem notu: müşterinin gönderdiği görsel katalogdaki [#%d] %s ürünüyle birebir eşleşti%s.]",
                      hit->ProductID, hit->Name, hit->OutOfStock ? kSoldOut : "");
    return out;
  }
  if (!p.Caps.Vision) {
    out.HandoverReason = kNoVision;
    return out;
  }

  // Shrunk once and sent in both calls.
  Shrunk mine = shrinkForModel(photo, 768);
  Msg ask;
  ask.Role = "user";
  ask.Text = "Katalog:\n" + candidateLines() + kDescribeAsk;
  ask.Images.push_back(Blob{mine.mime, mine.data});
  auto first = callModel(kDescribeSystem, {ask}, {}, p, purpose);
  if (!first.ok()) return first.err;
  // A reply that is not JSON is kept as the description, cut to 200 runes. It then carries no
  // candidate number, so the comparison is skipped.
  json obj = parseJSONObj(first.value.Text).value_or(json{{"tarif", cutRunesTo(first.value.Text, 200)}});
  int64_t cand = anyToInt(member(obj, "en_yakin"));
  // Zero stands for no candidate; the number is then also looked for under "aday" before giving
  // up.
  if (cand == 0) cand = anyToInt(member(obj, "aday"));

  if (cand != 0) {
    // The number is just the model's claim. If no such product exists, or it has no picture, the
    // code falls through to the no-match note.
    auto prod = qAll("SELECT * FROM products WHERE id=?", {cand});
    auto pic = qAll("SELECT file FROM product_images WHERE product_id=? ORDER BY sort, id LIMIT 1", {cand});
    if (!prod.empty() && !pic.empty()) {
      auto stored = readMedia(pic[0].Str("file"));
      Shrunk theirs = shrinkForModel(stored.ok() ? stored.value : std::string(), 768);
      Msg cmp;
      cmp.Role = "user";
      cmp.Text = kCompareAsk;
      // The order matters: kCompareAsk calls the first picture the customer's and the second the
      // catalogue's.
      cmp.Images.push_back(Blob{mine.mime, mine.data});
      cmp.Images.push_back(Blob{theirs.mime, theirs.data});
      auto second = callModel(kCompareSystem, {cmp}, {}, p, purpose);
      if (!second.ok()) return second.err;
      auto verdict = parseJSONObj(second.value.Text);
      json same = verdict ? member(*verdict, "ayni") : json();
      // Nothing but a JSON boolean true confirms the match. The string "true", a missing key or an
      // unreadable reply counts as a different product.
      if (same.is_boolean() && same.get<bool>()) {
        out.Note = format("[Sistem notu: müşterinin görseli katalogdaki [#%d] %s ürünü (görsel karşılaştırmayla "
                          "doğrulandı)%s.]",
                          cand, prod[0].Str("name"), prod[0].Int("out_of_stock") != 0 ? kSoldOut : "");
        return out;
      }
    }
  }

  // Reached with no candidate, an unusable one or a rejected one. The type is checked before the
  // read, since get<std::string> throws on null or a number.
  json tarif = member(obj, "tarif");
  std::string desc = tarif.is_string() && !tarif.get<std::string>().empty() ? tarif.get<std::string>() : "tarif edilemedi";
  out.Note = format("[Sistem notu: müşterinin görseli: \"%s\". Katalogda birebir eşleşen ürün YOK. \"Bizde var\" deme; "
                    "benzer bir ürün önerebilir veya hangi ürünü kastettiğini sorabilirsin.]",
                    desc);
  return out;
}

}  // namespace kvt
