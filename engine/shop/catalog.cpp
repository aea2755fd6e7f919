/*
 * Finds the catalogue product shown in a photo and maintains the picture data this needs. Each
 * stored picture carries the hashes of its variants; matchCatalog hashes the photo the same way,
 * hashCandidates picks the near pictures, and colour signatures then accept or reject them. Both
 * sides must go through the same variants and dhashImg, so changing either calls for a new
 * kDhashImpl, which makes rehashCatalog recompute the stored hashes. The remaining code saves
 * products, attaches pictures and serves the product channels, one of which has the model chain
 * describe a picture.
 */
#include "shop/catalog.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/args.h"
#include "base/channels.h"
#include "base/db.h"
#include "base/json.h"
#include "base/settings.h"
#include "base/text.h"
#include "model/modelchain.h"
#include "util/format.h"

namespace kvt {

// ---- hashes

std::string dhashImg(const Image& img) {
  // Nine columns give eight left-right comparisons per row, so eight rows fill 64 bits, the top
  // left one highest. A bit is set when the left pixel is brighter: a row darkening steadily to
  // the right gives ff, an even picture gives all zeros.
  Image s = scaleTo(img, 9, 8);
  auto lum = [&](int x, int y) {
    const uint8_t* p = s.at(x, y);
    // The grouping fixes the order of rounding; another order could flip a bit between nearly
    // equal neighbours and so disagree with stored hashes.
    return 0.299 * p[0] + (0.587 * p[1] + 0.114 * p[2]);
  };
  uint64_t h = 0;
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) h = (h << 1) | (lum(x, y) > lum(x + 1, y) ? 1u : 0u);
  return format("%016x", h);
}

// The whole text must be hexadecimal and fit 64 bits: "12g", "0x1f" and 17 significant digits all
// give nullopt.
std::optional<uint64_t> parseHash(std::string_view h) {
  if (h.empty()) return std::nullopt;
  uint64_t v = 0;
  auto r = std::from_chars(h.data(), h.data() + h.size(), v, 16);
  if (r.ec != std::errc() || r.ptr != h.data() + h.size()) return std::nullopt;
  return v;
}

// An unreadable hash counts as the largest distance, 64, so it never looks like a near match. "ff"
// against "f0" gives 4.
int hamming(std::string_view a, std::string_view b) {
  auto x = parseHash(a), y = parseHash(b);
  if (!x || !y) return 64;
  return std::popcount(*x ^ *y);
}

namespace {

int roundAway(double v) { return int(std::round(v)); }

}  // namespace

// Index 0 is the full picture and index 1 its central crop of 80 percent per side; stored hashes
// keep this order, and matchCatalog uses it to find the variant again. A picture of 100x50 gives a
// crop of 80x40 from (10, 5). Data that cannot be decoded gives an empty list.
std::vector<Image> variants(std::string_view data) {
  auto img = decodeImageFitting(data);
  if (!img) return {};
  int cw = std::max(1, roundAway(0.8 * img->w)), ch = std::max(1, roundAway(0.8 * img->h));
  // The bound keeps the crop inside the picture whatever the rounding does, as the row copy below
  // does no check of its own.
  int x0 = std::min(roundAway(0.1 * img->w), img->w - cw), y0 = std::min(roundAway(0.1 * img->h), img->h - ch);
  Image crop;
  crop.w = cw;
  crop.h = ch;
  crop.px.resize(size_t(cw) * size_t(ch) * 4);
  for (int y = 0; y < ch; ++y)
    std::copy_n(img->at(x0, y0 + y), size_t(cw) * 4, crop.px.data() + size_t(y) * size_t(cw) * 4);
  std::vector<Image> out;
  // The picture is moved away only now because the crop copies its rows from it.
  out.push_back(std::move(*img));
  out.push_back(std::move(crop));
  return out;
}

std::vector<std::string> dhashVariants(std::string_view data) {
  std::vector<std::string> out;
  for (const auto& v : variants(data)) out.push_back(dhashImg(v));
  return out;
}

// Nine cells of three channels make 27 values; the fourth byte of a pixel is left out.
std::vector<int> colorSig(const Image& img) {
  Image s = scaleTo(img, 3, 3);
  std::vector<int> out;
  out.reserve(27);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 3; ++x)
      for (int c = 0; c < 3; ++c) out.push_back(s.at(x, y)[c]);
  return out;
}

// Returns the worst cell's mean channel difference, so one area of another colour is not averaged
// away. A cell off by 30, 60 and 45 counts as 45.
double maxCellDiff(const std::vector<int>& a, const std::vector<int>& b) {
  double worst = 0;
  for (size_t i = 0; i + 2 < a.size() && i + 2 < b.size(); i += 3) {
    double d = (std::abs(a[i] - b[i]) + std::abs(a[i + 1] - b[i + 1]) + std::abs(a[i + 2] - b[i + 2])) / 3.0;
    worst = std::max(worst, d);
  }
  return worst;
}

// ---- matching

namespace {

// Empty parts are kept, so every hash keeps its position: "a,,b" gives three parts, and an empty
// text gives one empty part.
std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  for (;;) {
    size_t c = s.find(',');
    out.push_back(s.substr(0, c));
    if (c == s.npos) return out;
    s.remove_prefix(c + 1);
  }
}

// The stored hashes of every picture, flat for a quick scan; pictures in the order the query
// gives them, each picture's hashes in stored order.
struct HashTable {
  struct Picture {
    int64_t productId = 0;
    std::string file, name;
    bool outOfStock = false;
  };
  std::vector<Picture> pictures;
  // The hashes of one picture lie next to each other; hashCandidates depends on that to see where
  // a picture ends.
  std::vector<uint64_t> hash;
  std::vector<uint32_t> picture;  // index into pictures, per hash
  std::vector<uint32_t> part;     // position in the stored list, per hash
};

HashTable readHashTable() {
  HashTable t;
  for (auto& r : qAll("SELECT i.product_id, i.file, i.dhash, p.name, p.out_of_stock FROM product_images i "
                      "JOIN products p ON p.id = i.product_id WHERE i.dhash <> ''")) {
    std::string stored = r.Str("dhash");
    auto parts = splitComma(stored);
    // The index is taken before the picture is added. If none of its hashes can be read, the
    // picture is not added and the next one gets the same index.
    auto idx = static_cast<uint32_t>(t.pictures.size());
    bool any = false;
    for (size_t j = 0; j < parts.size(); ++j) {
      auto h = parseHash(parts[j]);
      if (!h) continue;
      t.hash.push_back(*h);
      t.picture.push_back(idx);
      // The position in the stored list is kept even when an earlier hash was unreadable, because
      // it later selects the entry of variants().
      t.part.push_back(static_cast<uint32_t>(j));
      any = true;
    }
    if (any) t.pictures.push_back({r.Int("product_id"), r.Str("file"), r.Str("name"), r.Int("out_of_stock") != 0});
  }
  return t;
}

std::shared_ptr<const HashTable> catalogHashes() {
  static TableMemo<HashTable> memo({"product_images", "products"});
  // The caller's shared_ptr keeps its table alive for the whole scan, whatever the memo holds by
  // then.
  return memo.get(readHashTable);
}

}  // namespace

// Gives at most one candidate per picture, nearest first; a distance equal to maxDist still
// counts. An unreadable photo hash is skipped without shifting the variant numbers.
std::vector<HashCandidate> hashCandidates(const std::vector<std::optional<uint64_t>>& photo, int maxDist) {
  auto t = catalogHashes();
  std::vector<HashCandidate> out;
  // The best (distance, photo variant, stored position) of the picture being scanned; the first
  // of equal distances wins, stored position before variant.
  int best = -1;
  size_t bv = 0, bs = 0;
  auto flush = [&](uint32_t pic) {
    if (best < 0) return;
    const auto& p = t->pictures[pic];
    out.push_back(HashCandidate{p.productId, p.file, p.name, p.outOfStock, best, bv, bs});
    best = -1;
  };
  const size_t n = t->hash.size();
  for (size_t i = 0; i < n; ++i) {
    // A new picture index closes the previous picture; the last one has no successor and is closed
    // after the loop.
    if (i > 0 && t->picture[i] != t->picture[i - 1]) flush(t->picture[i - 1]);
    uint64_t h = t->hash[i];
    for (size_t k = 0; k < photo.size(); ++k) {
      if (!photo[k]) continue;
      int d = std::popcount(*photo[k] ^ h);
      if (d <= maxDist && (best < 0 || d < best)) best = d, bv = k, bs = t->part[i];
    }
  }
  if (n > 0) flush(t->picture[n - 1]);
  // A stable sort leaves pictures of equal distance in table order.
  std::stable_sort(out.begin(), out.end(),
                   [](const HashCandidate& a, const HashCandidate& b) { return a.Distance < b.Distance; });
  return out;
}

// The hash scan is cheap and needs no files, so only its candidates are read and decoded. They
// come nearest first, and the first to pass the colour test is the answer.
std::optional<CatalogHit> matchCatalog(std::string_view photo, int maxDist, double maxColor) {
  std::vector<Image> qv = variants(photo);
  if (qv.empty()) return std::nullopt;
  std::vector<std::optional<uint64_t>> q;
  for (const auto& v : qv) q.push_back(parseHash(dhashImg(v)));

  // Each photo variant's signature is computed when a candidate first needs it, then reused.
  std::vector<std::optional<std::vector<int>>> qsig(qv.size());
  for (const auto& c : hashCandidates(q, maxDist)) {
    auto data = readMedia(c.File);
    // A picture that cannot be read, or no longer yields the stored variant, is passed over and
    // the search goes on.
    if (!data.ok()) continue;
    std::vector<Image> sv = variants(data.value);
    if (c.Stored >= sv.size()) continue;
    if (!qsig[c.Variant]) qsig[c.Variant] = colorSig(qv[c.Variant]);
    const std::vector<int>& a = *qsig[c.Variant];
    std::vector<int> b = colorSig(sv[c.Stored]);
    double sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) sum += std::abs(a[i] - b[i]);
    double mean = sum / 27.0;
    // The two limits catch different things. If one cell is off by 90 in each channel and the rest
    // are equal, the mean is only 270 / 27 = 10, but the cell's 90 exceeds 40 and the candidate is
    // rejected.
    if (mean > maxColor || maxCellDiff(a, b) > 40.0) continue;
    CatalogHit hit;
    hit.ProductID = c.ProductID;
    hit.Name = c.Name;
    hit.OutOfStock = c.OutOfStock;
    hit.Distance = c.Distance;
    hit.ColorDiff = roundAway(mean);
    return hit;
  }
  return std::nullopt;
}

namespace {

// Joins the hashes in variants() order. An undecodable picture gives an empty text, and
// readHashTable leaves such rows out.
std::string joinedHashes(std::string_view data) {
  std::string out;
  for (const auto& h : dhashVariants(data)) out += (out.empty() ? "" : ",") + h;
  return out;
}

}  // namespace

void rehashCatalog() {
  // The tag is compared as JSON text, the form in which the marker is stored; when they match, no
  // picture is read.
  const std::string tag = encodeJson(json(kDhashImpl)).value;
  auto marker = qAll("SELECT value FROM settings WHERE key='dhash_impl'");
  if (!marker.empty() && marker[0].Str("value") == tag) return;
  int64_t n = 0;
  auto redo = [&]() -> Error {
    for (const auto& r : qAll("SELECT id, file FROM product_images")) {
      auto data = readMedia(r.Str("file"));
      // A picture that cannot be read keeps its old hash and does not hold up the others.
      if (!data.ok()) continue;
      mustRun("UPDATE product_images SET dhash=? WHERE id=?", {joinedHashes(data.value), r.Int("id")});
      ++n;
    }
    // The marker is written last and in the same transaction, so it is stored together with the
    // hashes it vouches for.
    mustRun("INSERT INTO settings(key, value) VALUES('dhash_impl', ?) "
            "ON CONFLICT(key) DO UPDATE SET value=excluded.value",
            {tag});
    return {};
  };
  // One transaction: a large catalogue is re-hashed without a commit per picture.
  if (auto db = engineDb()) db->tx(redo);
  if (n > 0) logf("info", "katalog görsel özetleri yenilendi (%d görsel)", n);
}

// ---- attaching pictures

namespace {
void attachImported(int64_t productId, const std::string& name) {
  auto data = readMedia(name);
  // An unreadable file is still attached, with an empty hash: it belongs to the product but cannot
  // be matched.
  mustRun("INSERT INTO product_images(product_id, file, dhash) VALUES(?, ?, ?)",
          {productId, name, joinedHashes(data.ok() ? data.value : std::string())});
}
}  // namespace

// Stops at the first file that is refused; the pictures before it stay attached.
Result<int64_t> addImages(int64_t productId, const std::vector<std::string>& paths) {
  for (const auto& p : paths) {
    auto name = importFile(p);
    if (!name.ok()) return {0, name.err};
    attachImported(productId, name.value);
  }
  return int64_t(paths.size());
}

// ---- channels

namespace {

const std::vector<FileFilter> kImageFilters = {FileFilter{"Görseller", {"jpg", "jpeg", "png", "webp"}}};

// "lacivert-papatya_nevresim.jpg" → "lacivert papatya nevresim".
std::string nameFromFile(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  size_t dot = path.rfind('.');
  std::string_view base = sep == path.npos ? path : path.substr(sep + 1);
  // A dot counts as the start of an extension only behind the last separator, so "a.b/foto" stays
  // "foto".
  if (dot != path.npos && (sep == path.npos || dot > sep)) base = base.substr(0, base.size() - (path.size() - dot));
  std::string out;
  bool run = false;
  for (char c : base) {
    if (c == '-' || c == '_') {
      // A run of dashes and underscores becomes a single space: "a-_b" gives "a b".
      if (!run) out += ' ';
      run = true;
      continue;
    }
    run = false;
    out += c;
  }
  return out;
}

constexpr const char* kCatalogDescribeSystem = "Bir ürün kataloğu için görsel tarif yazıyorsun.";
constexpr const char* kCatalogDescribeAsk =
    "Bu ürün görselini tek cümlede, Türkçe, ayırt edici ayrıntılarla tarif et: ürün türü, renk(ler), model/şekil, "
    "varsa desen, marka/yazı (ör. \"lacivert zemin üzerine beyaz iri papatyalı nevresim\" veya \"beyaz tabanlı, "
    "yanları kırmızı şeritli deri spor ayakkabı\"). Sadece tarifi yaz.";

// The profile and picture checks come first, so no model call is spent on a request that cannot
// work. The answer replaces the product's visual_notes.
Result<json> describeProduct(ModelChain& chain, int64_t id) {
  Settings s = getSettings();
  const Profile* profile = nullptr;
  // The pointer leads into the local settings copy s, which therefore has to live until the call
  // is done.
  for (const auto& p : s.AI.Profiles)
    if (p.ID == s.AI.ActiveProfile) profile = &p;
  if (!profile) return Error("Önce bir yapay zekâ bağlantısı seçin");
  if (!profile->Caps.Vision) return Error("Seçili model görselleri anlamıyor");
  auto first = qAll("SELECT file FROM product_images WHERE product_id=? ORDER BY sort, id LIMIT 1", {id});
  if (first.empty()) return Error("Ürünün görseli yok");
  auto data = readMedia(first[0].Str("file"));
  if (!data.ok()) return data.err;
  Shrunk pic = shrinkForModel(data.value, 768);
  Msg user;
  user.Role = "user";
  user.Text = kCatalogDescribeAsk;
  user.Images.push_back(Blob{pic.mime, pic.data});
  auto resp = chain.callModel(kCatalogDescribeSystem, {user}, {}, *profile, "katalog");
  if (!resp.ok()) return resp.err;
  std::string t = resp.value.Text;
  auto quote = [](char c) { return c == '"' || c == '\''; };
  // Each end is tested separately, with its own check for empty, because an answer of a single
  // quote mark is used up by the first step.
  if (!t.empty() && quote(t.front())) t.erase(0, 1);
  if (!t.empty() && quote(t.back())) t.pop_back();
  t = trimSpace(t);
  mustRun("UPDATE products SET visual_notes=? WHERE id=?", {t, id});
  return json(t);
}

}  // namespace

// Id 0 inserts a product, any other id updates that row. An update writes all the listed columns
// without reading the old ones, so rec must carry the full product, not just the changes.
Result<int64_t> saveProduct(const json& rec) {
  auto recId = memberId(rec, "id");
  if (!recId.ok()) return recId.err;
  int64_t id = recId.value;
  std::string category = argStr(rec, "category"), name = argStr(rec, "name"), sizes = argStr(rec, "sizes"),
              price = argStr(rec, "price"), description = argStr(rec, "description"),
              visual = argStr(rec, "visual_notes");
  int64_t oos = rec.is_object() && rec.contains("out_of_stock") && truthy(rec["out_of_stock"]) ? 1 : 0;
  int64_t sort = truncId(mNum(rec, "sort"));
  if (id != 0) {
    auto r = qRun("UPDATE products SET category=?, name=?, sizes=?, price=?, description=?, visual_notes=?, "
                  "out_of_stock=?, sort=? WHERE id=?",
                  {category, name, sizes, price, description, visual, oos, sort, id});
    if (!r.ok()) return r.err;
    return id;
  }
  auto r = qRun("INSERT INTO products(category, name, sizes, price, description, visual_notes, out_of_stock, sort, "
                "created_at) VALUES(?,?,?,?,?,?,?,?,?)",
                {category, name, sizes, price, description, visual, oos, sort, nowMs()});
  if (!r.ok()) return r.err;
  return r.value.lastInsertRowid;
}

// The handlers hold app and chain by reference, so both, including the caller's shared_ptr itself,
// must outlive the registered channels.
void registerCatalogChannels(ChannelTable& app, const std::shared_ptr<ModelChain>& chain) {
  app.on("products:addImages", [&app](const Args& a) -> Result<json> {
    auto recId = a.id(0);
    if (!recId.ok()) return recId.err;
    int64_t id = recId.value;
    std::vector<std::string> paths = a.strs(1);
    if (paths.empty()) {
      // The file dialog opens only when the caller passes no paths; closing it without a choice is
      // a normal result of 0.
      auto picked = app.dialogs->Open(true, kImageFilters);
      if (!picked.ok()) return picked.err;
      if (picked.value.empty()) return json(0);
      paths = std::move(picked.value);
    }
    auto n = addImages(id, paths);
    if (!n.ok()) return n.err;
    return json(n.value);
  });
  app.on("products:bulkImport", [&app](const Args& a) -> Result<json> {
    std::string category = a.str(0);
    json fields = a.obj(1);
    auto picked = app.dialogs->Open(true, kImageFilters);
    if (!picked.ok()) return picked.err;
    // An error ends the import at that file; products already created stay.
    for (const auto& path : picked.value) {
      // The picture first: a file that is refused leaves no product without a picture behind.
      auto name = importFile(path);
      if (!name.ok()) return name.err;
      json rec = {{"category", category}, {"name", nameFromFile(path)}};
      // The given fields are laid over the record, so a name among them replaces the file's name
      // on every product.
      for (auto& [k, v] : fields.items()) rec[k] = v;
      auto id = saveProduct(rec);
      if (!id.ok()) {
        // The imported file has no product to belong to now, so it is removed again.
        removeMedia(name.value);
        return id.err;
      }
      attachImported(id.value, name.value);
    }
    return json(picked.value.size());
  });
  app.on("products:describe", [&chain](const Args& a) -> Result<json> {
    auto id = a.id(0);
    if (!id.ok()) return id.err;
    return describeProduct(*chain, id.value);
  });
}

}  // namespace kvt
