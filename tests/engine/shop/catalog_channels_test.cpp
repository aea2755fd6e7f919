/*
 * Drives the products channels of a real App through Handle, the way a window would, and checks
 * the answers against the database and the media folder. CatalogEnv gives each test its own data
 * folder, a fake Gemini server and scripted file dialogs. A test first writes source files outside
 * the media folder, then calls a channel, then reads rows with qAll and the stored bytes with
 * readMedia. For the model calls the reply is pushed before the call, and the request that was
 * sent is read back from the fake afterwards.
 */
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>

#include "app/app.h"
#include "base/db.h"
#include "base/settings.h"
#include "fake_gemini.h"
#include "model/gemini.h"
#include "pictures.h"
#include "shop/catalog.h"
#include "test_env.h"
#include "util/base64.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using testing::blocks;
using testing::pngOf;

// Answers the open dialog with a chosen list and records how it was asked.
class PickedFiles final : public Dialogs {
 public:
  std::vector<std::string> pick;
  // A default Error counts as no error. Once set, it wins over pick, because Open tests it first.
  Error fail;
  // multiple and filters grow together, one entry for each Open, so index 0 in both describes the
  // first dialog and an empty multiple proves that no dialog was opened.
  std::vector<bool> multiple;
  std::vector<std::vector<FileFilter>> filters;
  // The request is recorded before the result is chosen, so a dialog that fails is counted as
  // well.
  Result<std::vector<std::string>> Open(bool many, const std::vector<FileFilter>& f) override {
    multiple.push_back(many);
    filters.push_back(f);
    if (fail) return fail;
    return pick;
  }
  Result<std::string> Save(const std::string&, const std::vector<FileFilter>&) override { return std::string(); }
};

// Member order matters: app is declared last and so is released first, while the clock it was
// given by pointer, the fake server and the data folder still exist.
struct CatalogEnv {
  testing::TempDataDir dir;
  fakes::FakeGemini gemini;
  FakeClock clock;
  std::shared_ptr<PickedFiles> dialogs = std::make_shared<PickedFiles>();
  std::shared_ptr<memSecrets> secrets = std::make_shared<memSecrets>();
  std::shared_ptr<App> app;
  CatalogEnv() {
    // Set before newApp and the first request, so that the model talks to the local fake instead
    // of the public service.
    setenv("KVT_GEMINI_BASE_URL", gemini.baseURL().c_str(), 1);
    // A proxy configured on the developer's machine must not catch the requests to the local fake.
    setenv("NO_PROXY", "127.0.0.1", 1);
    app = newApp(dir.path, secrets, dialogs, std::make_shared<geminiModel>(), [](std::string_view, const json&) {},
                 &clock)
              .value;
    // picture() writes here, and an ofstream does not create missing folders. The folder is apart
    // from medya, so a source file never counts as a stored one.
    fs::create_directories(dir.path / "disari");
  }
  // The environment belongs to the whole process: a variable left behind would point later tests
  // at a server that is gone.
  ~CatalogEnv() { unsetenv("KVT_GEMINI_BASE_URL"); }
  Result<json> call(const std::string& ch, std::vector<json> args = {}) { return app->Handle(ch, args); }
  // The temporary stream is closed at the end of its statement, so the file is complete on disk
  // before its path is returned. The same seed gives the same bytes again, which lets tests
  // rebuild the expected content instead of reading the source.
  std::string picture(const std::string& name, unsigned seed) {
    fs::path p = dir.path / "disari" / name;
    std::ofstream(p, std::ios::binary) << pngOf(blocks(64, 48, seed));
    return p.string();
  }
  int64_t product(const std::string& name) { return call("products:save", {json{{"name", name}}}).value; }
  // Ordered by id, that is by insertion and not by the sort column: index 0 is the picture
  // attached first, whatever sort says later.
  std::vector<Row> images(int64_t id) {
    return qAll("SELECT * FROM product_images WHERE product_id=? ORDER BY id", {id});
  }
  // Stores one active Gemini profile. The secret's name is "profile:" plus the profile id, so p1
  // must be the same in both places. With vision false the profile is complete but cannot take
  // pictures. An ASSERT here leaves this helper alone, not the calling test.
  void profile(bool vision) {
    json caps = {{"text", true}, {"vision", vision}};
    ASSERT_TRUE(setSettings(json{{"ai", {{"active_profile", "p1"}, {"chain", {"p1"}},
                                         {"profiles", {{{"id", "p1"}, {"type", "gemini"}, {"name", "Test"},
                                                        {"model", "gemini-test"}, {"caps", caps}}}}}}})
                    .ok());
    ASSERT_FALSE(secrets->Set("profile:p1", "test-key"));
  }
};

TEST(CatalogChannels, AddImages) {
  CatalogEnv env;
  int64_t id = env.product("Elbise");
  std::string a = env.picture("a.png", 1), b = env.picture("b.png", 2);

  // The id arrives as a floating-point number here, as an integer below and as text in the
  // describe test: the channels take all three forms.
  auto two = env.call("products:addImages", {json(double(id)), json::array({a, b})});
  ASSERT_TRUE(two.ok()) << two.err.message();
  EXPECT_EQ(two.value, 2);
  auto rows = env.images(id);
  ASSERT_EQ(rows.size(), 2u);
  // The stored file is byte for byte the given one; attaching does not re-encode.
  EXPECT_EQ(readMedia(rows[0].Str("file")).value, pngOf(blocks(64, 48, 1)));
  // The dhash column holds the hashes of the variants joined by commas, in the order dhashVariants
  // gives them.
  std::string hashes;
  for (const auto& h : dhashVariants(pngOf(blocks(64, 48, 1)))) hashes += (hashes.empty() ? "" : ",") + h;
  EXPECT_EQ(rows[0].Str("dhash"), hashes);
  EXPECT_TRUE(env.dialogs->multiple.empty()) << "paths given: no dialog";

  // A failing second path answers its error; the first picture stays attached.
  auto failed = env.call("products:addImages", {json(id), json::array({a, (env.dir.path / "yok.png").string()})});
  EXPECT_FALSE(failed.ok());
  EXPECT_NE(failed.err.message().find("yok.png"), std::string::npos) << failed.err.message();
  // Two pictures from before plus the first of this call. It is a.png again, so the same picture
  // may be attached to a product twice.
  EXPECT_EQ(env.images(id).size(), 3u);

  // A file that is no picture is refused and not copied, whatever its name.
  std::string fake = (env.dir.path / "disari" / "anahtar.png").string();
  // The explicit length 16 keeps the closing NUL of the SQLite header, which a plain C string
  // would drop. The name ends in .png to show that the content decides.
  std::ofstream(fake, std::ios::binary) << std::string("SQLite format 3\0", 16) << std::string(500, '\x02');
  // Counts the entries of the media folder at the moment of the call. Comparing rows alone would
  // not notice a file that was copied and then left without a row.
  auto mediaFiles = [&] {
    return std::distance(fs::directory_iterator(env.dir.path / "medya"), fs::directory_iterator());
  };
  auto before = mediaFiles();
  auto refused = env.call("products:addImages", {json(id), json::array({fake})});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.err.message().find("anahtar.png bir görsel değil"), std::string::npos) << refused.err.message();
  EXPECT_EQ(env.images(id).size(), 3u);
  EXPECT_EQ(mediaFiles(), before);

  // An empty list opens the picture dialog for several files.
  EXPECT_EQ(env.call("products:addImages", {json(id), json::array()}).value, 0);
  ASSERT_EQ(env.dialogs->multiple.size(), 1u);
  EXPECT_TRUE(env.dialogs->multiple[0]);
  ASSERT_EQ(env.dialogs->filters[0].size(), 1u);
  EXPECT_EQ(env.dialogs->filters[0][0].Name, "Görseller");
  EXPECT_EQ(env.dialogs->filters[0][0].Extensions, (std::vector<std::string>{"jpg", "jpeg", "png", "webp"}));
  env.dialogs->pick = {b};
  // Leaving the list out has the same effect as an empty one. Three pictures were attached, and
  // b.png makes four.
  EXPECT_EQ(env.call("products:addImages", {json(id)}).value, 1);
  EXPECT_EQ(env.images(id).size(), 4u);
  env.dialogs->fail = Error("pencere açılamadı");
  EXPECT_EQ(env.call("products:addImages", {json(id)}).err.message(), "pencere açılamadı");
}

TEST(CatalogChannels, BulkImportNamesProductsAfterFiles) {
  CatalogEnv env;
  // The names cover the cleaning rules: an underscore and a run of dashes each become one space,
  // and just the last extension goes, so "mavi.etek.png" keeps its inner dot.
  std::string p1 = env.picture("Kırmızı_Elbise--uzun.png", 3), p2 = env.picture("mavi.etek.png", 4);
  env.dialogs->pick = {p1, p2};
  auto n = env.call("products:bulkImport", {json("Elbise"), json{{"price", "500 TL"}, {"sizes", "S-M"}}});
  ASSERT_TRUE(n.ok()) << n.err.message();
  EXPECT_EQ(n.value, 2);
  auto rows = qAll("SELECT * FROM products ORDER BY id");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].Str("name"), "Kırmızı Elbise uzun");
  EXPECT_EQ(rows[0].Str("category"), "Elbise");
  EXPECT_EQ(rows[0].Str("price"), "500 TL");
  EXPECT_EQ(rows[0].Str("sizes"), "S-M");
  EXPECT_EQ(rows[1].Str("name"), "mavi.etek");
  EXPECT_EQ(env.images(rows[0].Int("id")).size(), 1u);
  EXPECT_EQ(env.images(rows[1].Int("id")).size(), 1u);
  EXPECT_TRUE(env.dialogs->multiple.at(0));

  // Members of the field object win over the category and the name.
  env.dialogs->pick = {p1};
  env.call("products:bulkImport", {json("Elbise"), json{{"category", "Etek"}, {"name", "Özel"}}});
  EXPECT_EQ(qAll("SELECT category FROM products WHERE name='Özel'").at(0).Str("category"), "Etek");

  env.dialogs->pick = {};
  EXPECT_EQ(env.call("products:bulkImport", {json("Elbise"), json::object()}).value, 0);
  // A picture that cannot be copied fails the call; the products made before it stay.
  env.dialogs->pick = {p2, (env.dir.path / "yok.png").string()};
  // p2 becomes the fourth product before yok.png fails. The total of 4 also shows that the failing
  // file leaves no product of its own.
  EXPECT_FALSE(env.call("products:bulkImport", {json("Elbise"), json::object()}).ok());
  EXPECT_EQ(qAll("SELECT * FROM products").size(), 4u);
  // A file that is no picture makes no product without a picture.
  std::string notes = (env.dir.path / "disari" / "notlar.png").string();
  std::ofstream(notes, std::ios::binary) << "bir görsel değil";
  env.dialogs->pick = {notes};
  auto refused = env.call("products:bulkImport", {json("Elbise"), json::object()});
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.err.message().find("bir görsel değil"), std::string::npos) << refused.err.message();
  EXPECT_EQ(qAll("SELECT * FROM products").size(), 4u);
}

TEST(CatalogChannels, DescribeAsksTheModelWithTheFirstPicture) {
  CatalogEnv env;
  int64_t id = env.product("Nevresim");
  // The product has no picture during these three calls, so each message shows which check comes
  // first: the connection, then the vision capability, then the picture. None of them may cost a
  // request.
  EXPECT_EQ(env.call("products:describe", {json(id)}).err.message(), "Önce bir yapay zekâ bağlantısı seçin");
  env.profile(false);
  EXPECT_EQ(env.call("products:describe", {json(id)}).err.message(), "Seçili model görselleri anlamıyor");
  env.profile(true);
  EXPECT_EQ(env.call("products:describe", {json(id)}).err.message(), "Ürünün görseli yok");
  EXPECT_TRUE(env.gemini.chatRequests().empty());

  std::string big = (env.dir.path / "disari" / "buyuk.png").string();
  std::ofstream(big, std::ios::binary) << pngOf(blocks(1600, 1200, 9));
  ASSERT_TRUE(env.call("products:addImages", {json(id), json::array({big, env.picture("ikinci.png", 5)})}).ok());
  // Pictures were attached in the order big, small. Giving the small one the lower sort reverses
  // that, so a choice by id would send the wrong picture.
  mustRun("UPDATE product_images SET sort=1 WHERE file=?", {env.images(id)[1].Str("file")});
  mustRun("UPDATE product_images SET sort=2 WHERE file=?", {env.images(id)[0].Str("file")});
  // The lowest sort comes first: the small picture.
  env.gemini.pushChat(fakes::textReply("\"lacivert zemin üzerine beyaz papatyalı nevresim\""));
  auto d = env.call("products:describe", {json(std::to_string(id))});
  ASSERT_TRUE(d.ok()) << d.err.message();
  // The model put its sentence in quotation marks; they are stripped before the text is answered
  // and stored. The second reply tries single quotes.
  EXPECT_EQ(d.value, "lacivert zemin üzerine beyaz papatyalı nevresim");
  EXPECT_EQ(qAll("SELECT visual_notes FROM products WHERE id=?", {id})[0].Str("visual_notes"),
            "lacivert zemin üzerine beyaz papatyalı nevresim");
  // One request in total, although describe has been called four times: the three refusals never
  // reached the server.
  auto reqs = env.gemini.chatRequests();
  ASSERT_EQ(reqs.size(), 1u);
  json body = reqs[0].json();
  EXPECT_EQ(body["systemInstruction"]["parts"][0]["text"], "Bir ürün kataloğu için görsel tarif yazıyorsun.");
  json parts = body["contents"].back()["parts"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["text"],
            "Bu ürün görselini tek cümlede, Türkçe, ayırt edici ayrıntılarla tarif et: ürün türü, renk(ler), "
            "model/şekil, varsa desen, marka/yazı (ör. \"lacivert zemin üzerine beyaz iri papatyalı nevresim\" veya "
            "\"beyaz tabanlı, yanları kırmızı şeritli deri spor ayakkabı\"). Sadece tarifi yaz.");
  // The source is a PNG, but the model receives a JPEG: even a small picture is re-encoded.
  EXPECT_EQ(parts[1]["inlineData"]["mimeType"], "image/jpeg");
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_EQ(qAll("SELECT purpose FROM usage").at(0).Str("purpose"), "katalog");

  // The big picture first: it reaches the model shrunk to 768 pixels.
  mustRun("UPDATE product_images SET sort=0 WHERE file=?", {env.images(id)[0].Str("file")});
  env.gemini.pushChat(fakes::textReply("'beyaz nevresim'"));
  EXPECT_EQ(env.call("products:describe", {json(id)}).value, "beyaz nevresim");
  // Index 1 is the second request; the fake keeps the earlier one at index 0.
  std::string sent = env.gemini.chatRequests().at(1).json()["contents"].back()["parts"][1]["inlineData"]["data"];
  auto img = decodeImage(base64::decode(sent, base64::Form::Std).value_or(""));
  ASSERT_TRUE(img);
  EXPECT_EQ(img->w, 768);
  EXPECT_EQ(img->h, 576);

  // A model failure passes through and leaves the description as it was.
  env.gemini.pushChat(fakes::errorReply(400, "istek bozuk", "INVALID_ARGUMENT"));
  EXPECT_FALSE(env.call("products:describe", {json(id)}).ok());
  // The text from the second call, so a failed call neither clears nor overwrites it.
  EXPECT_EQ(qAll("SELECT visual_notes FROM products WHERE id=?", {id})[0].Str("visual_notes"), "beyaz nevresim");
}

TEST(CatalogChannels, SpreadsheetPicturesGoThroughAddImages) {
  CatalogEnv env;
  fs::path folder = env.dir.path / "liste";
  fs::create_directories(folder);
  std::ofstream(folder / "resim.png", std::ios::binary) << pngOf(blocks(64, 48, 6));
  std::ofstream(folder / "notlar.jpg", std::ios::binary) << "bir görsel değil";
  // PNG bytes under a .jpg name, one level above the list's folder. Two rows name this file: İki
  // by a relative path, Altı by its absolute path.
  std::ofstream(env.dir.path / "x.jpg", std::ios::binary) << pngOf(blocks(64, 48, 7));
  // The device store next to the data, named by an absolute path: never a product picture.
  fs::path store = env.dir.path / "waclient.sqlite";
  std::ofstream(store, std::ios::binary) << std::string("SQLite format 3\0", 16) << std::string(2000, '\x07');
  fs::path csv = folder / "urunler.csv";
  std::ofstream(csv, std::ios::binary) << "Ürün adı;Görsel dosyaları\n"
                                          "Bir;resim.png\n"
                                          "İki;../x.jpg\n"
                                          "Üç;notlar.jpg\n"
                                          "Dört;boru.jpg\n"
                                       << "Beş;" << store.string() << "\n"
                                       << "Altı;" << (env.dir.path / "x.jpg").string() << "\n";
  // Opening a FIFO for reading blocks until a writer comes, so an import that opened it would hang
  // the test instead of failing it.
  ASSERT_EQ(::mkfifo((folder / "boru.jpg").c_str(), 0600), 0);  // refused at once, never read
  auto r = env.call("products:importExcel", {json(csv.string())});
  ASSERT_TRUE(r.ok()) << r.err.message();
  // A row whose picture fails still makes its product: six added, two pictures, four errors.
  EXPECT_EQ(r.value["added"], 6);
  EXPECT_EQ(r.value["images"], 2);
  ASSERT_EQ(r.value["errors"].size(), 4u) << r.value.dump();
  // Row numbers count the header as 1, so Bir is row 2 and İki row 3. The relative path is refused
  // for leaving the folder, although the file itself is a real picture.
  EXPECT_EQ(r.value["errors"][0], "3. satır: görsel eklenemedi: klasör dışına çıkan yol kabul edilmez");
  EXPECT_EQ(r.value["errors"][1], "4. satır: görsel eklenemedi: " + (folder / "notlar.jpg").string() +
                                      " bir görsel değil (PNG, JPEG, GIF ya da WebP olmalı): görsel biçimi tanınmadı");
  // Something that exists but is not a regular file is reported as not found.
  EXPECT_EQ(r.value["errors"][2], "5. satır: görsel bulunamadı: boru.jpg");
  EXPECT_EQ(r.value["errors"][3], "6. satır: görsel eklenemedi: " + store.string() +
                                      " bir görsel değil (PNG, JPEG, GIF ya da WebP olmalı): görsel biçimi tanınmadı");
  auto attached = qAll("SELECT i.file, i.dhash FROM product_images i JOIN products p ON p.id=i.product_id "
                       "WHERE p.name='Bir'");
  ASSERT_EQ(attached.size(), 1u);
  EXPECT_EQ(readMedia(attached[0].Str("file")).value, pngOf(blocks(64, 48, 6)));
  // Two hashes of 16 digits and a comma: 16 + 1 + 16 = 33.
  EXPECT_EQ(attached[0].Str("dhash").size(), 33u);
  // A real picture by absolute path is attached; nothing else reached the media folder.
  auto absolute = qAll("SELECT i.file FROM product_images i JOIN products p ON p.id=i.product_id WHERE p.name='Altı'");
  ASSERT_EQ(absolute.size(), 1u);
  EXPECT_EQ(readMedia(absolute[0].Str("file")).value, pngOf(blocks(64, 48, 7)));
  // One file each for Bir and Altı.
  EXPECT_EQ(std::distance(fs::directory_iterator(env.dir.path / "medya"), fs::directory_iterator()), 2);
  EXPECT_EQ(qAll("SELECT * FROM product_images").size(), 2u);
}

}  // namespace
}  // namespace kvt
