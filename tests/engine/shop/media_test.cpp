/*
 * Exercises the media folder and the picture code behind it. The folder tests cover which names
 * are accepted, how saved files are named and protected, and which files an import copies or
 * refuses. The image tests cover decoding of PNG, JPEG, WebP and GIF, the pixel cap, scaling and
 * the shrinking done for the model. Test pictures are made in memory by the helpers at the top, so
 * the expected sizes and colours are known exactly. The folder tests share the MediaFolder
 * fixture, which has to set the media directory before media calls are made.
 */
#include <gif_lib.h>
#include <png.h>
#include <sys/stat.h>
#include <webp/encode.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <regex>

#include "base/text.h"
#include "pictures.h"
#include "shop/media.h"
#include "test_env.h"

namespace kvt {
namespace {

namespace fs = std::filesystem;
using testing::TempDataDir;
using testing::pngOf;

// Pixels are four bytes each, red, green, blue and alpha, row after row without padding. Alpha is
// 255, so the picture is fully opaque.
Image solid(int w, int h, uint8_t r, uint8_t g, uint8_t b) {
  Image img;
  img.w = w;
  img.h = h;
  img.px.resize(size_t(w) * size_t(h) * 4);
  for (size_t i = 0; i < img.px.size(); i += 4) img.px[i] = r, img.px[i + 1] = g, img.px[i + 2] = b, img.px[i + 3] = 255;
  return img;
}

// Output callback for giflib: it appends to the string passed to EGifOpen as user data. Returning
// n reports that all bytes were taken; a smaller count would count as a write error.
int gifWrite(GifFileType* g, const GifByteType* b, int n) {
  static_cast<std::string*>(g->UserData)->append(reinterpret_cast<const char*>(b), size_t(n));
  return n;
}

// A w×h GIF whose pixels take colour index (x + y) % 2: red and blue; index 1 transparent
// when asked.
std::string gifOf(int w, int h, bool transparentBlue, bool writePixels = true) {
  std::string out;
  int err = 0;
  GifFileType* g = EGifOpen(&out, gifWrite, &err);
  GifColorType colors[2] = {{255, 0, 0}, {0, 0, 255}};
  ColorMapObject* cm = GifMakeMapObject(2, colors);
  // Transparency lives in an extension that came with GIF89a, so the newer version is chosen
  // before the screen descriptor is written.
  EGifSetGifVersion(g, true);
  EGifPutScreenDesc(g, w, h, 1, 0, cm);
  if (transparentBlue) {
    // The last field is the transparent colour index, 1, which is blue in the map above. The
    // extension applies to the image that follows it, so it has to be written ahead of the image
    // descriptor.
    GraphicsControlBlock gcb{0, false, 0, 1};
    GifByteType ext[4];
    size_t n = EGifGCBToExtension(&gcb, ext);
    EGifPutExtension(g, GRAPHICS_EXT_FUNC_CODE, int(n), ext);
  }
  EGifPutImageDesc(g, 0, 0, w, h, false, nullptr);
  // Without pixels the file still states its full size, which lets a test claim 8000 by 6000
  // without producing 48 million pixels.
  if (writePixels) {
    std::vector<GifPixelType> row(static_cast<size_t>(w));
    for (int y = 0; y < h; ++y) {
      for (int x = 0; x < w; ++x) row[size_t(x)] = GifPixelType((x + y) % 2);
      EGifPutLine(g, row.data(), w);
    }
  }
  EGifCloseFile(g, &err);
  // The GIF file object keeps a copy of the colour map, so this one remains ours to free.
  GifFreeMapObject(cm);
  return out;
}

// Lossless encoding of tightly packed RGBA rows, w * 4 bytes each. The buffer belongs to libwebp,
// so it is copied into a string before WebPFree releases it.
std::string webpOf(const Image& img) {
  uint8_t* out = nullptr;
  size_t n = WebPEncodeLosslessRGBA(img.px.data(), img.w, img.h, img.w * 4, &out);
  std::string s(reinterpret_cast<const char*>(out), n);
  WebPFree(out);
  return s;
}

// Rewrites the PNG's IHDR size (with a fresh CRC), leaving the pixel data as it was.
std::string pngClaiming(std::string png, uint32_t w, uint32_t h) {
  // PNG stores numbers with the highest byte first: 8000 is written as 00 00 1f 40.
  auto put = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i) png[at + size_t(i)] = char((v >> (24 - 8 * i)) & 0xff);
  };
  // The 8 signature bytes, the 4 length bytes and the 4 type bytes put the width at offset 16 and
  // the height at 20.
  put(16, w);
  put(20, h);
  // The checksum covers the chunk type and its 13 data bytes, 17 in all from offset 12, and is
  // stored right behind them at 29. With a stale checksum the decoder could reject the file before
  // the size check is reached.
  uLong crc = crc32(0, reinterpret_cast<const Bytef*>(png.data() + 12), 17);
  put(29, uint32_t(crc));
  return png;
}

// Gives each test an empty media folder below its own data directory. setMediaDir takes effect
// beyond the fixture object, so SetUp points it at the new folder every time.
class MediaFolder : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(dir.path / "medya");
    setMediaDir(dir.path / "medya");
  }
  TempDataDir dir;
};

TEST_F(MediaFolder, PathsStayInsideTheFolder) {
  auto ok = mediaPath("1700000000000-0a1b2c3d.jpg");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok.value, dir.path / "medya" / "1700000000000-0a1b2c3d.jpg");
  // The explicit length 7 keeps the zero byte inside the name; built from the plain literal, the
  // string would end after a. Backslashes are refused as well as slashes, so a Windows style path
  // does not pass either.
  for (std::string bad : {std::string(""), std::string("."), std::string(".."), std::string("../x.png"),
                          std::string("sub/a.png"), std::string("..\\x.png"), std::string("/etc/passwd"),
                          std::string("a\0b.png", 7), std::string("a/")}) {
    auto r = mediaPath(bad);
    EXPECT_FALSE(r.ok()) << "accepted " << bad;
    EXPECT_NE(r.err.message().find("geçersiz medya dosyası adı"), std::string::npos);
  }
  EXPECT_FALSE(readMedia("..").ok());
}

TEST_F(MediaFolder, SavedFilesHaveRandomNamesAndPrivateModes) {
  auto a = saveMedia("abc", "jpg");
  auto b = saveMedia("def", "ogg");
  ASSERT_TRUE(a.ok() && b.ok()) << a.err.message() << b.err.message();
  std::regex form(R"(\d{13}-[0-9a-f]{8}\.(jpg|ogg))");
  EXPECT_TRUE(std::regex_match(a.value, form)) << a.value;
  EXPECT_TRUE(std::regex_match(b.value, form)) << b.value;
  // Thirteen digits and a dash take 14 characters, so this compares the random parts alone. Two
  // saves within the same millisecond must still differ.
  EXPECT_NE(a.value.substr(14, 8), b.value.substr(14, 8));
  EXPECT_EQ(readMedia(a.value).value, "abc");
  struct stat st {};
  ASSERT_EQ(::stat((dir.path / "medya" / a.value).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // An extension cannot smuggle a folder into the name.
  EXPECT_FALSE(saveMedia("x", "jpg/../../x").ok());
}

// Both slash and backslash end a folder name, so the dot in archive.v2 is not taken for an
// extension. Upper case is lowered, and a missing, empty or unlisted extension becomes jpg.
TEST(MediaNames, ImportExtensions) {
  struct Case {
    const char* path;
    const char* ext;
  } cases[] = {{"C:\\Pics\\Front.JPG", "jpg"}, {"/home/a/notes", "jpg"},   {"archive.v2\\photo", "jpg"},
               {"/x/photo.", "jpg"},          {"/x/LOGO.GIF", "gif"},     {"/x/a.b.WebP", "webp"},
               {"/x/p.jpeg", "jpeg"},         {"/x/logo.png", "png"},
               // a picture under an active name is stored as a picture
               {"/x/poly.html", "jpg"},       {"/x/icon.SVG", "jpg"},     {"/x/a.png.htm", "jpg"}};
  for (auto& c : cases) EXPECT_EQ(importExtension(c.path), c.ext) << c.path;
}

TEST_F(MediaFolder, ImportCopiesRegularFilesOnly) {
  fs::path pic = dir.path / "Front.PNG";
  std::string png = pngOf(solid(5, 4, 10, 20, 30));
  std::ofstream(pic, std::ios::binary) << png;
  auto r = importFile(pic);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_TRUE(r.value.size() > 4 && r.value.substr(r.value.size() - 4) == ".png") << r.value;
  EXPECT_EQ(readMedia(r.value).value, png);
  // A picture under another picture name is a picture all the same.
  fs::path misnamed = dir.path / "Front.jpeg";
  std::ofstream(misnamed, std::ios::binary) << png;
  auto m = importFile(misnamed);
  ASSERT_TRUE(m.ok()) << m.err.message();
  EXPECT_TRUE(endsWith(m.value, ".jpeg")) << m.value;

  fs::path fifo = dir.path / "boru.jpg", folder = dir.path / "klasor.jpg", huge = dir.path / "buyuk.jpg";
  // A plain blocking open of a pipe without a writer would hang, so the import has to recognise
  // what kind of file it is instead of just reading it.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directory(folder);
  std::ofstream(huge, std::ios::binary).put('x');
  fs::resize_file(huge, kMaxImportBytes + 1);  // sparse: takes no room
  // A JPEG reads to its end marker: the zeros after it make it exactly as large as allowed.
  fs::path exact = dir.path / "tam.jpeg";
  std::ofstream(exact, std::ios::binary) << encodeJpeg(solid(8, 8, 1, 2, 3), 80);
  fs::resize_file(exact, kMaxImportBytes);
  struct Case {
    fs::path path;
    const char* error;
  } cases[] = {{dir.path / "missing.png", "okunamadı: No such file"},
               {"/dev/zero", "okunamadı: bir dosya değil"},
               {fifo, "okunamadı: bir dosya değil"},
               {folder, "okunamadı: bir dosya değil"},
               {huge, "okunamadı: dosya 50 MB'tan büyük"}};
  for (const auto& c : cases) {
    auto f = importFile(c.path);
    ASSERT_FALSE(f.ok()) << c.path;
    EXPECT_NE(f.err.message().find(c.error), std::string::npos) << f.err.message();
    EXPECT_NE(f.err.message().find(c.path.string()), std::string::npos) << f.err.message();
  }
  // Only the two good imports above may have left files; none of the five refused ones adds a
  // partial copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "medya"), fs::directory_iterator()), 2);
  auto full = importFile(exact);
  ASSERT_TRUE(full.ok()) << full.err.message();
  EXPECT_TRUE(endsWith(full.value, ".jpeg")) << full.value;
  EXPECT_EQ(fs::file_size(dir.path / "medya" / full.value), kMaxImportBytes);
}

TEST_F(MediaFolder, ImportRefusesWhatIsNoPicture) {
  std::string png = pngOf(solid(5, 4, 10, 20, 30));
  // The length 16 keeps the zero byte that ends the SQLite header, and the filler brings the data
  // to 4096 bytes.
  std::string sqlite = std::string("SQLite format 3\0", 16) + std::string(4080, '\x01');
  struct Case {
    const char* name;
    std::string data;
    const char* why;
  } cases[] = {
      {"waclient.sqlite", sqlite, "görsel biçimi tanınmadı"},
      {"anahtar.png", sqlite, "görsel biçimi tanınmadı"},
      {"notes.jpg", "just some text", "görsel biçimi tanınmadı"},
      {"sayfa.gif", "<html><script>alert(1)</script></html>", "görsel biçimi tanınmadı"},
      {"eski.bmp", "BM" + std::string(200, '\0'), "görsel biçimi tanınmadı"},
      {"yarim.png", png.substr(0, png.size() / 2), "PNG"},
      {"sahte.jpg", "\xff\xd8\xff\xe0" + std::string(300, 'k'), "JPEG"},
      {"sahte.webp", "RIFF\x10\0\0\0WEBPVP8 " + std::string(40, 'z'), "WebP"},
      {"sahte2.gif", "GIF89a" + std::string(30, '\xff'), "GIF"},
      {"bos.png", "", "görsel biçimi tanınmadı"},
  };
  // The content decides, not the name: database bytes are refused under a .png name too. The
  // message carries the full path and a reason. Half a PNG, for example, still has the right
  // signature, so the reason names PNG instead of an unknown format.
  for (const auto& c : cases) {
    fs::path p = dir.path / c.name;
    std::ofstream(p, std::ios::binary) << c.data;
    auto r = importFile(p);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_NE(r.err.message().find(p.string() + " bir görsel değil"), std::string::npos) << r.err.message();
    EXPECT_NE(r.err.message().find(c.why), std::string::npos) << r.err.message();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path / "medya"), fs::directory_iterator()), 0);
}

TEST(Images, DecodesTheFourFormats) {
  Image src = solid(6, 3, 200, 100, 50);
  struct Case {
    const char* name;
    std::string data;
  } cases[] = {{"png", pngOf(src)}, {"jpeg", encodeJpeg(src, 90)}, {"webp", webpOf(src)}, {"gif", gifOf(6, 3, false)}};
  for (auto& c : cases) {
    auto img = decodeImage(c.data);
    ASSERT_TRUE(img) << c.name;
    EXPECT_EQ(img->w, 6) << c.name;
    EXPECT_EQ(img->h, 3) << c.name;
  }
  auto png = decodeImage(cases[0].data);
  EXPECT_EQ(png->at(2, 1)[0], 200);
  EXPECT_EQ(png->at(2, 1)[3], 255);
  auto jpg = decodeImage(cases[1].data);
  // JPEG is lossy, so the red value may be off by a few steps, while the PNG values above must
  // match exactly.
  EXPECT_NEAR(jpg->at(3, 1)[0], 200, 6);
  // In a picture of 2 by 1, pixel 0 takes index 0, which is red, and pixel 1 takes index 1, the
  // transparent one.
  auto gif = decodeImage(gifOf(2, 1, true));
  ASSERT_TRUE(gif);
  EXPECT_EQ(gif->at(0, 0)[0], 255);
  EXPECT_EQ(gif->at(1, 0)[3], 0) << "the transparent index becomes alpha 0";

  for (std::string junk : {std::string(""), std::string("OggS\0\0\0", 7), std::string("\x89PNG\r\n\x1a\n broken"),
                           std::string("\xff\xd8\xff\xe0 broken"), std::string("GIF89a"), std::string("RIFF0000WEBPjunk")})
    EXPECT_FALSE(decodeImage(junk)) << junk.size();
}

TEST(Images, PixelCapIsCheckedBeforeDecoding) {
  // The header claims 48 million pixels while the data holds four. A decoder that started on the
  // pixels would fail for lack of data, so the message about the size shows that the check came
  // first.
  std::string big = pngClaiming(pngOf(solid(2, 2, 0, 0, 0)), 8000, 6000);
  auto r = decodeImageChecked(big);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.err.message().find("çok büyük"), std::string::npos) << r.err.message();
  auto g = decodeImageChecked(gifOf(8000, 6000, false, false));
  ASSERT_FALSE(g.ok());
  EXPECT_NE(g.err.message().find("çok büyük"), std::string::npos) << g.err.message();
  EXPECT_FALSE(decodeImage(gifOf(0, 5, false, false))) << "a picture without area";
}

TEST(Images, ScalingAveragesEverySourcePixel) {
  // A fine checkerboard shrunk to one pixel is grey, not one of its squares.
  Image board;
  board.w = board.h = 8;
  board.px.resize(8 * 8 * 4);
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) {
      uint8_t v = (x + y) % 2 ? 255 : 0;
      uint8_t* p = board.px.data() + (y * 8 + x) * 4;
      p[0] = p[1] = p[2] = v;
      p[3] = 255;
    }
  Image one = scaleTo(board, 1, 1);
  ASSERT_EQ(one.px.size(), 4u);
  // Half of the 64 squares are 255 and half are 0, so the mean is 127.5. Picking a single square
  // would give 0 or 255.
  EXPECT_NEAR(one.px[0], 128, 2);
  Image three = scaleTo(board, 3, 3);
  // Each target pixel spans 8/3 source pixels per side, so black and white do not balance exactly;
  // the wider tolerance allows for that.
  for (int i = 0; i < 9; ++i) EXPECT_NEAR(three.px[size_t(i) * 4], 128, 40) << i;

  Image up = scaleTo(solid(3, 2, 9, 99, 199), 7, 5);
  EXPECT_EQ(up.w, 7);
  EXPECT_EQ(up.h, 5);
  // A flat picture must stay flat when enlarged. ASSERT stops at the first wrong pixel instead of
  // reporting each one.
  for (size_t i = 0; i < up.px.size(); i += 4) {
    ASSERT_EQ(up.px[i], 9);
    ASSERT_EQ(up.px[i + 1], 99);
    ASSERT_EQ(up.px[i + 3], 255);
  }
}

// The longest side is brought down to maxSide and the other follows in proportion: 3000 * 768 /
// 4000 is 576. For 1000 by 10 the short side would be 0.72, and it must come out as 1, never 0. A
// picture already within the bound keeps its size but is still turned into a JPEG.
TEST(Images, ShrinkForModelBoundsTheLongestSide) {
  struct Case {
    Image src;
    int maxSide, w, h;
  } cases[] = {{solid(4000, 3000, 40, 80, 120), 768, 768, 576},
               {solid(500, 300, 1, 2, 3), 768, 500, 300},
               {solid(1000, 10, 1, 2, 3), 72, 72, 1}};
  for (auto& c : cases) {
    auto out = shrinkForModel(pngOf(c.src), c.maxSide);
    EXPECT_EQ(out.mime, "image/jpeg");
    ASSERT_EQ(out.data.substr(0, 3), "\xff\xd8\xff");
    auto img = decodeImage(out.data);
    ASSERT_TRUE(img);
    EXPECT_EQ(img->w, c.w);
    EXPECT_EQ(img->h, c.h);
  }
  // Data that is no picture comes back byte for byte with the same mime as a converted one, so the
  // mime alone does not tell a caller that a conversion took place. The length 12 keeps the zero
  // byte in the string.
  std::string audio("OggS\0\x02 voice", 12);
  auto same = shrinkForModel(audio, 768);
  EXPECT_EQ(same.mime, "image/jpeg");
  EXPECT_EQ(same.data, audio);
}

}  // namespace
}  // namespace kvt
