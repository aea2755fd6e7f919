/*
 * Tests the catalogue functions directly, without the App: storing pictures, hashing them, finding
 * a product from a customer's photo and renewing stored hashes. Catalogue opens a fresh database
 * and points the media functions at a folder inside it, so it must exist before any other call.
 * Pictures enter through addImages, which stores the file and its hashes; matchCatalog then
 * compares a photo with those rows by hash distance and by colour. Some tests write rows by hand
 * instead, to get states that addImages would not produce.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "app/selftest.h"
#include "base/db.h"
#include "base/json.h"
#include "pictures.h"
#include "shop/catalog.h"
#include "test_env.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using testing::blocks;
using testing::pngOf;

// A database with a media folder and a way to put pictures into the catalogue.
struct Catalogue {
  // Opened before the constructor body runs, which needs its path for the media folder.
  testing::EngineDb db;
  Catalogue() {
    fs::create_directories(db.path / "medya");
    setMediaDir(db.path / "medya");
  }
  // Inserts the row directly and returns its id. soldOut is what a later match reports as
  // OutOfStock.
  int64_t product(const std::string& name, bool soldOut = false) {
    return qRun("INSERT INTO products(name, out_of_stock) VALUES(?, ?)", {name, soldOut ? 1 : 0}).value.lastInsertRowid;
  }
  // Writes the bytes to a source file outside medya and attaches it. The counter is static, so
  // source names do not repeat within the process. The name ends in .png even for JPEG bytes,
  // which is fine because the content decides.
  void picture(int64_t id, const std::string& bytes) {
    static int n = 0;
    fs::path src = db.path / ("kaynak" + std::to_string(n++) + ".png");
    writeFile(src, bytes);
    auto r = addImages(id, {src.string()});
    ASSERT_TRUE(r.ok()) << r.err.message();
  }
};

TEST(CatalogImport, LargePicturesAreStoredUndecodableOnesRefused) {
  Catalogue cat;
  int64_t id = cat.product("Fotoğraf");
  // A 48 MP phone photo is above the decoding cap: it is reduced while decoding, for the hash
  // and for the model, and the file itself is kept as it came.
  std::string photo = testing::jpegBlocks(8000, 6000, 4);
  cat.picture(id, photo);
  // Bytes that only start like a picture are refused.
  writeFile(cat.db.path / "sahte.jpg", "\xff\xd8\xff not really a jpeg");
  EXPECT_FALSE(addImages(id, {(cat.db.path / "sahte.jpg").string()}).ok());
  auto rows = qAll("SELECT file, dhash FROM product_images WHERE product_id=? ORDER BY id", {id});
  // The refused file left no row behind; the photo's row is the one remaining.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(readMedia(rows[0].Str("file")).value, photo);
  EXPECT_EQ(rows[0].Str("dhash").size(), 33u) << rows[0].Str("dhash");
  // The limits are the largest hash distance, 12, and the largest colour difference, 35. The photo
  // takes the same reduced decoding here as it did when it was stored, so the distance is exactly
  // 0.
  auto hit = matchCatalog(photo, 12, 35);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->Distance, 0);
  // The longer side goes from 8000 to 768, a factor of 0.096, and 6000 × 0.096 = 576.
  auto small = decodeImage(shrinkForModel(photo, 768).data);
  ASSERT_TRUE(small);
  EXPECT_EQ(small->w, 768);
  EXPECT_EQ(small->h, 576);
  EXPECT_FALSE(decodeImage(photo)) << "the plain decoder keeps its cap";
}

// Started from any folder, a program built inside the source tree finds the tree's pictures.
TEST(CatalogImport, TheDemoPicturesAreFoundFromAnyFolder) {
  testing::TempDataDir elsewhere;
  fs::create_directories(elsewhere.path);
  // The working directory belongs to the whole process. It is restored before the checks and
  // before the temporary folder goes away, so later tests do not start in a removed folder.
  const fs::path before = fs::current_path();
  fs::current_path(elsewhere.path);
  const fs::path found = fixturesDir("");
  fs::current_path(before);
  std::error_code ec;
  // Compares the folders themselves, not their spelling. With ec a missing path gives false
  // instead of an exception.
  EXPECT_TRUE(fs::equivalent(found, KVT_DEMO_FIXTURES, ec)) << found;
  EXPECT_EQ(fixturesDir("/given"), fs::path("/given")) << "the flag wins";
}

TEST(CatalogImport, TheDemoShopShipsItsPictures) {
  Catalogue cat;
  const fs::path fixtures = KVT_DEMO_FIXTURES;
  seedDemo(fixtures);
  // Seeding problems are looked for in the log table, since the call's result is not examined
  // here.
  EXPECT_TRUE(qAll("SELECT * FROM log WHERE level='error'").empty());
  // The LEFT JOIN keeps a product without a picture as a row with a NULL hash, which then fails
  // the length check. An inner join would hide it.
  auto images = qAll("SELECT p.name, i.dhash FROM products p LEFT JOIN product_images i ON i.product_id=p.id");
  ASSERT_EQ(images.size(), 11u);
  for (const auto& r : images) EXPECT_EQ(r.Str("dhash").size(), 33u) << r.Str("name") << " has a decodable picture";
  EXPECT_EQ(qAll("SELECT * FROM assets WHERE key='price_list'").size(), 1u);
  // Our own picture sent back by a customer is recognised; one of another pattern is not.
  auto read = [&](const char* name) {
    std::ifstream in(fixtures / "musteri" / name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  auto back = matchCatalog(read("geri-gonderilen-papatya.jpg"), 12, 35);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Name, "Lacivert Papatya");
  EXPECT_FALSE(matchCatalog(read("katalogda-yok.jpg"), 12, 35));
  EXPECT_FALSE(matchCatalog(read("kupa-yesil-katalogda-yok.jpg"), 12, 35));
}

TEST(CatalogHashes, BitsAndSignatures) {
  // 64, the greatest possible distance, also stands for text that cannot be compared: empty, not
  // hexadecimal, with a 0x prefix or longer than 16 digits. Such a hash can then never pass a
  // limit. "0f" against "f0" is 00001111 against 11110000, so 8 bits differ; upper and lower case
  // are equal.
  struct {
    std::string a, b;
    int want;
  } cases[] = {{"", "00ff00ff00ff00ff", 64}, {"zz", "00", 64}, {"0f", "f0", 8}, {"0x0f", "0f", 64},
               {"FFFFFFFFFFFFFFFF", "0000000000000000", 64}, {"ab", "AB", 0}, {"10000000000000000", "0", 64}};
  for (const auto& c : cases) EXPECT_EQ(hamming(c.a, c.b), c.want) << c.a << " / " << c.b;

  Image flat = blocks(40, 30, 1);
  // Every fourth byte is alpha and stays 255; the others become 90. A picture of one colour has no
  // differences to record, so its hash is zero.
  for (size_t i = 0; i < flat.px.size(); ++i) flat.px[i] = i % 4 == 3 ? 255 : 90;
  EXPECT_EQ(dhashImg(flat), "0000000000000000");
  std::string h = dhashImg(blocks(64, 48, 3));
  EXPECT_EQ(h.size(), 16u);
  EXPECT_NE(h, "0000000000000000");

  // Variants: the whole picture and the centre crop of 80 %.
  auto v = variants(pngOf(blocks(50, 25, 3)));
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1].w, 40);
  EXPECT_EQ(v[1].h, 20);
  EXPECT_EQ(std::vector<uint8_t>(v[1].at(0, 0), v[1].at(0, 0) + 4), std::vector<uint8_t>(v[0].at(5, 3), v[0].at(5, 3) + 4));
  EXPECT_TRUE(variants("not a picture").empty());
  EXPECT_TRUE(dhashVariants("not a picture").empty());

  // 27 values are nine cells of three channels; indexes 3 to 5 are the second cell. Differences of
  // 40, 40 and 40 give 40, not their sum of 120, and one level more in a single channel must
  // already show in the result.
  std::vector<int> zero(27, 0), cell40(27, 0), cell40plus(27, 0);
  cell40[3] = 40, cell40[4] = 40, cell40[5] = 40;
  cell40plus[3] = 40, cell40plus[4] = 40, cell40plus[5] = 41;
  EXPECT_EQ(maxCellDiff(zero, cell40), 40.0);
  EXPECT_GT(maxCellDiff(zero, cell40plus), 40.0);
  EXPECT_EQ(maxCellDiff({}, {}), 0.0);
  EXPECT_EQ(colorSig(flat), std::vector<int>(27, 90));
}

TEST(CatalogMatching, ThresholdsOnCopiesAndStrangers) {
  Catalogue cat;
  Image orig = blocks(240, 180, 7);
  std::string stored = pngOf(orig);
  // Marked sold out, so that a hit also proves the flag travels with the match.
  int64_t id = cat.product("Papatya nevresim", true);
  cat.picture(id, stored);
  // The cases below share this one row, so a miss means that a limit refused it.
  ASSERT_EQ(qAll("SELECT dhash FROM product_images")[0].Str("dhash").size(), 33u) << "two hashes and a comma";

  struct {
    const char* what;
    std::string photo;
    bool hit;
  } cases[] = {
      {"the same file", stored, true},
      {"re-encoded as JPEG", encodeJpeg(orig, 80), true},
      {"scaled down and re-encoded", encodeJpeg(scaleTo(orig, 120, 90), 75), true},
      {"a different picture", pngOf(blocks(240, 180, 8)), false},
      {"the same shapes in other colours", pngOf(blocks(240, 180, 7, 50)), false},
      {"no picture at all", "merhaba", false},
  };
  for (const auto& c : cases) {
    auto hit = matchCatalog(c.photo, 12, 35);
    EXPECT_EQ(hit.has_value(), c.hit) << c.what;
    // EXPECT does not stop the test, so an empty hit must not be read, whether it was expected or
    // not.
    if (!hit) continue;
    EXPECT_EQ(hit->ProductID, id) << c.what;
    EXPECT_EQ(hit->Name, "Papatya nevresim");
    EXPECT_TRUE(hit->OutOfStock);
    EXPECT_LE(hit->Distance, 12) << c.what;
    EXPECT_LE(hit->ColorDiff, 35) << c.what;
  }
  auto same = matchCatalog(stored, 12, 35);
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Distance, 0);
  EXPECT_EQ(same->ColorDiff, 0);
  // The colour limit decides for the same shapes 20 levels brighter.
  auto brighter = matchCatalog(pngOf(blocks(240, 180, 7, 20)), 12, 35);
  ASSERT_TRUE(brighter);
  // A shift of 20 on each channel moves the cell colours by 20; the tolerance of 1 leaves room for
  // rounding. The same photo passes with a limit of 35 and fails with 10.
  EXPECT_NEAR(brighter->ColorDiff, 20, 1);
  EXPECT_FALSE(matchCatalog(pngOf(blocks(240, 180, 7, 20)), 12, 10));
}

TEST(CatalogMatching, ColourFailuresAndBrokenRowsAreSkipped) {
  Catalogue cat;
  Image orig = blocks(160, 120, 11);
  // Listed first and equally near by its hash, but in other colours.
  int64_t recoloured = cat.product("Kırmızı");
  cat.picture(recoloured, pngOf(blocks(160, 120, 11, 60)));
  // A row whose file is gone, and one whose hash text is broken or ends in a comma.
  int64_t gone = cat.product("Kayıp");
  // The hash is perfect but there is no file to take colours from, so the row must be passed over
  // without ending the search.
  mustRun("INSERT INTO product_images(product_id, file, dhash) VALUES(?, 'yok.png', ?)",
          {gone, dhashVariants(pngOf(orig))[0]});
  int64_t broken = cat.product("Bozuk");
  std::string h = dhashVariants(pngOf(orig))[0];
  // "zz," splits into a part that is not hexadecimal and an empty one. Both count as 64 bits away,
  // above the limit of 12.
  mustRun("INSERT INTO product_images(product_id, file, dhash) VALUES(?, 'x.png', ?)", {broken, "zz," });
  int64_t right = cat.product("Doğru");
  cat.picture(right, encodeJpeg(orig, 85));
  auto hit = matchCatalog(pngOf(orig), 12, 35);
  ASSERT_TRUE(hit);
  EXPECT_EQ(hit->ProductID, right);
  EXPECT_FALSE(hit->OutOfStock);
  EXPECT_EQ(hamming(h, ""), 64);
}

TEST(CatalogRehash, MarkerKeepsStoredHashes) {
  Catalogue cat;
  int64_t id = cat.product("Elbise");
  cat.picture(id, pngOf(blocks(80, 60, 5)));
  std::string file = qAll("SELECT file FROM product_images")[0].Str("file");
  std::string good = qAll("SELECT dhash FROM product_images")[0].Str("dhash");
  // Replaces the good hash, kept in a variable above, with a stale one, so that its return proves
  // a new calculation.
  mustRun("UPDATE product_images SET dhash='eski'");
  mustRun("INSERT INTO product_images(product_id, file, dhash) VALUES(?, 'kayip.png', 'dokunma')", {id});
  // A second row on the same file: both must be renewed, not just the first.
  mustRun("INSERT INTO product_images(product_id, file, dhash) VALUES(?, ?, 'eski')", {id, file});

  // No marker: everything readable is re-hashed, the unreadable row stays, the marker is written.
  rehashCatalog();
  auto rows = qAll("SELECT file, dhash FROM product_images ORDER BY id");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Str("dhash"), good);
  EXPECT_EQ(rows[1].Str("dhash"), "dokunma");
  EXPECT_EQ(rows[2].Str("dhash"), good);
  auto marker = qAll("SELECT value FROM settings WHERE key='dhash_impl'");
  ASSERT_EQ(marker.size(), 1u);
  // Settings are stored as JSON, so the marker is compared in its encoded form. That is also why
  // the tag written further down carries its own quotation marks.
  EXPECT_EQ(marker[0].Str("value"), encodeJson(json(kDhashImpl)).value);

  // The marker present: a restart leaves the table alone.
  mustRun("UPDATE product_images SET dhash='el değmedi'");
  rehashCatalog();
  for (const auto& r : qAll("SELECT dhash FROM product_images")) EXPECT_EQ(r.Str("dhash"), "el değmedi");

  // Another tag (a changed hashing) re-hashes once more.
  mustRun("UPDATE settings SET value='\"eski-yontem\"' WHERE key='dhash_impl'");
  rehashCatalog();
  EXPECT_EQ(qAll("SELECT dhash FROM product_images ORDER BY id")[0].Str("dhash"), good);
  // The marker is written again after the pass, so the next start finds the current tag and skips
  // the work.
  EXPECT_EQ(qAll("SELECT value FROM settings WHERE key='dhash_impl'")[0].Str("value"), encodeJson(json(kDhashImpl)).value);
}

}  // namespace
}  // namespace kvt
