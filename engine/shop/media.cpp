/*
 * Keeps picture files in one media folder and converts picture bytes to and from pixels. Each file
 * access by name goes through mediaPath, which joins a checked plain name to the folder set by
 * setMediaDir, so that must be set first. decodeAny picks a decoder by the leading bytes, and each
 * decoder yields premultiplied RGBA, the form scaleTo relies on. importFile admits a file only
 * after it decodes, and shrinkForModel chains decoding, scaling and JPEG encoding.
 */
#include "shop/media.h"

#include <gif_lib.h>
#include <jpeglib.h>
#include <openssl/rand.h>
#include <png.h>
#include <webp/decode.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "base/db.h"
#include "base/sysinfo.h"
#include "base/text.h"
#include "shop/mime_sniff.h"
#include "util/format.h"

namespace kvt {

namespace fs = std::filesystem;

namespace {
// Guards gMediaDir, which may be set and read from different threads.
std::mutex gMu;
fs::path gMediaDir;
}  // namespace

void setMediaDir(const fs::path& dir) {
  std::lock_guard lk(gMu);
  gMediaDir = dir;
}

fs::path mediaDir() {
  // The path is returned by value, so the caller's copy stays valid after the lock is released.
  std::lock_guard lk(gMu);
  return gMediaDir;
}

// ---- files

Result<fs::path> mediaPath(std::string_view name) {
  // Names come from the database, the model's markers and request paths: only a plain name
  // directly inside the folder may ever be opened.
  if (name.empty() || name == "." || name == ".." || name.find_first_of(std::string_view("/\\\0", 3)) != name.npos)
    return errorf("geçersiz medya dosyası adı: %q", std::string(name));
  return mediaDir() / fs::path(std::string(name));
}

namespace {

Result<std::string> readWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return errorf("%s okunamadı: %s", p.string(), std::strerror(errno));
  std::ostringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail state on ss, not the bad state on in, so it is returned as an
  // empty string rather than an error.
  if (in.bad()) return errorf("%s okunamadı: %s", p.string(), std::strerror(errno));
  return ss.str();
}

// The file is closed whatever happened before, and the first error wins: a close error is reported
// only when creating and writing succeeded.
Error writeWhole(const fs::path& p, std::string_view data) {
  PrivateFile out;
  Error err = out.create(p);
  if (!err) err = out.write(data.data(), data.size());
  Error closed = out.close();
  if (!err) err = closed;
  if (err) return errorf("%s yazılamadı: %v", p.filename().string(), err);
  return {};
}

}  // namespace

Result<std::string> readMedia(std::string_view name) {
  auto p = mediaPath(name);
  if (!p.ok()) return p.err;
  return readWhole(p.value);
}

// Builds a name from the current milliseconds and eight random hex digits, such as
// 1700000000000-0a1b2c3d.jpg, so two saves in the same millisecond are unlikely to collide. The
// name is returned beside the error, so callers must check the error before using it.
Result<std::string> saveMedia(std::string_view data, std::string_view ext) {
  unsigned char rnd[4];
  if (RAND_bytes(rnd, sizeof rnd) != 1) return Error("rastgele dosya adı üretilemedi");
  static const char* hex = "0123456789abcdef";
  std::string h;
  for (unsigned char b : rnd) {
    // High half first: the byte 0xA7 becomes "a7".
    h += hex[b >> 4];
    h += hex[b & 15];
  }
  std::string name = format("%d-%s.%s", nowMs(), h, std::string(ext));
  // The finished name is checked like a foreign one, so an extension containing a slash is
  // refused.
  auto p = mediaPath(name);
  if (!p.ok()) return {name, p.err};
  return {name, writeWhole(p.value, data)};
}

Error removeMedia(std::string_view name) {
  auto p = mediaPath(name);
  if (!p.ok()) return p.err;
  std::error_code ec;
  // Removing a file that does not exist leaves ec clear, so it counts as success.
  fs::remove(p.value, ec);
  if (ec) return errorf("%s silinemedi: %s", std::string(name), ec.message());
  return {};
}

// Takes the text after the last dot of the last path component, in lower case: "C:\foto\Yaz.JPG"
// gives "jpg". Both slash kinds separate components, and a dot in a folder name is not mistaken
// for an extension. No extension, a trailing dot or an unknown extension gives "jpg".
std::string importExtension(std::string_view path) {
  size_t sep = path.find_last_of("/\\");
  std::string_view last = sep == path.npos ? path : path.substr(sep + 1);
  size_t dot = last.rfind('.');
  std::string ext;
  if (dot != last.npos && dot + 1 < last.size()) {
    for (uint32_t r : runes(last.substr(dot + 1))) appendUtf8(ext, lowerRune(r));
  }
  // Only picture extensions are kept: the file is checked to be a picture, and a name such as
  // page.html must not give it another type when it is served.
  for (const char* known : {"jpg", "jpeg", "png", "gif", "webp"})
    if (ext == known) return ext;
  return "jpg";
}

// ---- decoding

namespace {

// Rounds to the nearest value: 200 at alpha 128 is (25600 + 127) / 255 = 100. The result never
// exceeds the alpha, since c = 255 gives exactly a.
inline uint8_t premul(uint8_t c, uint8_t a) { return uint8_t((unsigned(c) * a + 127) / 255); }

// Takes 64-bit sides so that the product of two int sides cannot overflow before it is compared
// with the cap.
Error checkSize(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return Error("görselin boyutu sıfır");
  if (w * h > kMaxImagePixels) return errorf("görsel çok büyük: %dx%d piksel", w, h);
  return {};
}

// Straight RGBA → premultiplied, in place.
void premultiply(std::vector<uint8_t>& px) {
  for (size_t i = 0; i + 3 < px.size(); i += 4) {
    uint8_t a = px[i + 3];
    // Opaque pixels would come out unchanged. Alpha 0 is not skipped: it clears whatever colour
    // lies under a fully transparent pixel.
    if (a == 255) continue;
    px[i] = premul(px[i], a);
    px[i + 1] = premul(px[i + 1], a);
    px[i + 2] = premul(px[i + 2], a);
  }
}

Result<Image> decodePng(std::string_view data) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&pi, data.data(), data.size())) {
    png_image_free(&pi);
    return Error("PNG çözülemedi");
  }
  // The header has given the size by now, so an oversized picture is refused before its pixel
  // buffer is allocated.
  if (auto err = checkSize(pi.width, pi.height)) {
    png_image_free(&pi);
    return err;
  }
  // Asking for RGBA makes libpng expand palette, grey and 16-bit pictures to four 8-bit channels,
  // so one path serves all PNG kinds.
  pi.format = PNG_FORMAT_RGBA;
  Image img;
  img.w = int(pi.width);
  img.h = int(pi.height);
  img.px.resize(PNG_IMAGE_SIZE(pi));
  // The null background keeps the alpha channel, and a row stride of 0 means tightly packed rows,
  // as Image expects. A successful read releases libpng's own state.
  if (!png_image_finish_read(&pi, nullptr, img.px.data(), 0, nullptr)) {
    png_image_free(&pi);
    return Error("PNG çözülemedi");
  }
  premultiply(img.px);
  return img;
}

// pub must stay the first member: libjpeg hands back a pointer to it, and jpegErrorExit casts that
// to the whole struct to reach jb.
struct JpegErr {
  jpeg_error_mgr pub;
  std::jmp_buf jb;
};
// libjpeg's default handler ends the process, and error_exit must not return to the library, so
// this jumps back to the setjmp of the running decode or encode.
void jpegErrorExit(j_common_ptr c) { std::longjmp(reinterpret_cast<JpegErr*>(c->err)->jb, 1); }
void jpegSilent(j_common_ptr) {}

// Everything touched between setjmp and a possible longjmp lives on the heap, so nothing on
// this frame changes after setjmp.
struct JpegDec {
  jpeg_decompress_struct c;
  JpegErr err;
  Image img;
  std::vector<uint8_t> row;
  std::string fail;
};

// With reduce, a photo over the pixel cap is shrunk while decoding; without it, the same photo is
// an error.
Result<Image> decodeJpeg(std::string_view data, bool reduce) {
  auto st = std::make_unique<JpegDec>();
  JpegDec* s = st.get();
  s->c.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = jpegErrorExit;
  s->err.pub.output_message = jpegSilent;
  jpeg_create_decompress(&s->c);
  // Any libjpeg error below lands here with a nonzero value. The jump runs no destructors, which
  // is why buffers belong to the heap state that st releases on return.
  if (setjmp(s->err.jb)) {
    jpeg_destroy_decompress(&s->c);
    if (!s->fail.empty()) return Error(s->fail);
    return Error("JPEG çözülemedi");
  }
  jpeg_mem_src(&s->c, reinterpret_cast<const unsigned char*>(data.data()), (unsigned long)data.size());
  jpeg_read_header(&s->c, TRUE);
  // The decoder can shrink by 1/2, 1/4 or 1/8 while decoding: a large photo then costs only
  // the reduced pixels.
  if (reduce) {
    int64_t px = int64_t(s->c.image_width) * int64_t(s->c.image_height);
    // Each doubling of d quarters the pixels. A photo of 10 times the cap goes from d = 1 past 2
    // (10 > 4) and stops at 4 (10 < 16). Beyond 64 times the cap even d = 8 is not enough, and
    // checkSize refuses it below.
    unsigned d = 1;
    while (d < 8 && px > kMaxImagePixels * d * d) d *= 2;
    s->c.scale_num = 1;
    s->c.scale_denom = d;
    jpeg_calc_output_dimensions(&s->c);
  }
  if (auto err = reduce ? checkSize(s->c.output_width, s->c.output_height)
                        : checkSize(s->c.image_width, s->c.image_height)) {
    jpeg_destroy_decompress(&s->c);
    return err;
  }
  // libjpeg turns YCCK into CMYK but does not convert either to RGB, so those pictures are read as
  // four channels and converted in the loop.
  bool cmyk = s->c.jpeg_color_space == JCS_CMYK || s->c.jpeg_color_space == JCS_YCCK;
  s->c.out_color_space = cmyk ? JCS_CMYK : JCS_RGB;
  jpeg_start_decompress(&s->c);
  int w = int(s->c.output_width), h = int(s->c.output_height), n = s->c.output_components;
  s->img.w = w;
  s->img.h = h;
  // Filling with 255 makes each pixel opaque in advance; the loop writes only the three colour
  // bytes.
  s->img.px.assign(size_t(w) * size_t(h) * 4, 255);
  s->row.resize(size_t(w) * size_t(n));
  // Files with an Adobe marker are taken to store CMYK inverted, with 255 meaning no ink.
  bool inverted = s->c.saw_Adobe_marker;
  // jpeg_read_scanlines advances output_scanline, so y must be taken before the call.
  while (s->c.output_scanline < s->c.output_height) {
    int y = int(s->c.output_scanline);
    JSAMPROW rp = s->row.data();
    jpeg_read_scanlines(&s->c, &rp, 1);
    uint8_t* out = s->img.px.data() + size_t(y) * size_t(w) * 4;
    for (int x = 0; x < w; ++x) {
      const uint8_t* in = s->row.data() + size_t(x) * size_t(n);
      if (cmyk) {
        unsigned C = in[0], M = in[1], Y = in[2], K = in[3];
        // After this step 255 means no ink in either case, and colour times black gives the light
        // left. Plain ink values C = 0 and K = 55 become 255 and 200, so red is 255 * 200 / 255 =
        // 200.
        if (!inverted) C = 255 - C, M = 255 - M, Y = 255 - Y, K = 255 - K;
        out[x * 4] = uint8_t(C * K / 255);
        out[x * 4 + 1] = uint8_t(M * K / 255);
        out[x * 4 + 2] = uint8_t(Y * K / 255);
      } else {
        out[x * 4] = in[0];
        out[x * 4 + 1] = in[1];
        out[x * 4 + 2] = in[2];
      }
    }
  }
  jpeg_finish_decompress(&s->c);
  jpeg_destroy_decompress(&s->c);
  return std::move(s->img);
}

struct GifSrc {
  std::string_view data;
  size_t off = 0;
};
// Returns fewer bytes than asked at the end of the data, which giflib takes as a read failure, so
// a truncated file ends in an error instead of reading past the view.
int gifRead(GifFileType* g, GifByteType* buf, int n) {
  auto* src = static_cast<GifSrc*>(g->UserData);
  size_t k = std::min(size_t(n), src->data.size() - src->off);
  std::memcpy(buf, src->data.data() + src->off, k);
  src->off += k;
  return int(k);
}

// Decodes only the first frame, at the frame's own size; its offset on the GIF's logical screen is
// not applied. Extensions before that frame are read for its transparent colour.
Result<Image> decodeGif(std::string_view data) {
  GifSrc src{data};
  int code = 0;
  GifFileType* g = DGifOpen(&src, gifRead, &code);
  if (!g) return Error("GIF çözülemedi");
  // Closes the decoder on each of the many early returns below.
  std::unique_ptr<GifFileType, void (*)(GifFileType*)> guard(g, [](GifFileType* f) {
    int e = 0;
    DGifCloseFile(f, &e);
  });
  // No pixel index is negative, so -1 means that no colour is transparent.
  int transparent = -1;
  for (;;) {
    GifRecordType rt;
    if (DGifGetRecordType(g, &rt) != GIF_OK) return Error("GIF çözülemedi");
    if (rt == TERMINATE_RECORD_TYPE) return Error("GIF içinde kare yok");
    if (rt == EXTENSION_RECORD_TYPE) {
      int ext = 0;
      GifByteType* block = nullptr;
      if (DGifGetExtension(g, &ext, &block) != GIF_OK) return Error("GIF çözülemedi");
      // block[0] is the payload length and the payload starts at block[1], so the length is
      // checked before the four control bytes are parsed.
      if (ext == GRAPHICS_EXT_FUNC_CODE && block && block[0] >= 4) {
        GraphicsControlBlock gcb;
        if (DGifExtensionToGCB(block[0], block + 1, &gcb) == GIF_OK) transparent = gcb.TransparentColor;
      }
      // The remaining sub-blocks must be consumed until giflib gives a null block; otherwise the
      // next record type would be read from the middle of the extension.
      while (block) {
        if (DGifGetExtensionNext(g, &block) != GIF_OK) return Error("GIF çözülemedi");
      }
      continue;
    }
    if (rt != IMAGE_DESC_RECORD_TYPE) continue;
    if (DGifGetImageDesc(g) != GIF_OK) return Error("GIF çözülemedi");
    int w = g->Image.Width, h = g->Image.Height;
    if (auto err = checkSize(w, h)) return err;
    // A frame's own colour table takes precedence over the one shared by the whole file.
    ColorMapObject* cm = g->Image.ColorMap ? g->Image.ColorMap : g->SColorMap;
    if (!cm) return Error("GIF renk tablosu yok");
    std::vector<GifPixelType> idx(size_t(w) * size_t(h));
    auto line = [&](int y) { return DGifGetLine(g, idx.data() + size_t(y) * size_t(w), w) == GIF_OK; };
    if (g->Image.Interlace) {
      // Interlaced rows arrive in four passes. For height 10 the order is 0, 8, then 4, then 2, 6,
      // then 1, 3, 5, 7, 9. Each row is stored at its final place, so the later code need not know
      // about interlacing.
      static const int start[] = {0, 4, 2, 1}, step[] = {8, 8, 4, 2};
      for (int pass = 0; pass < 4; ++pass)
        for (int y = start[pass]; y < h; y += step[pass])
          if (!line(y)) return Error("GIF çözülemedi");
    } else {
      for (int y = 0; y < h; ++y)
        if (!line(y)) return Error("GIF çözülemedi");
    }
    Image img;
    img.w = w;
    img.h = h;
    img.px.resize(idx.size() * 4);
    for (size_t i = 0; i < idx.size(); ++i) {
      int k = idx[i];
      uint8_t* o = img.px.data() + i * 4;
      // Tested before the table bound, because a transparent index may lie outside the colour
      // table. All four bytes become zero, which is already the premultiplied form.
      if (k == transparent) {
        o[0] = o[1] = o[2] = o[3] = 0;
        continue;
      }
      if (k >= cm->ColorCount) return Error("GIF piksel değeri renk tablosunda yok");
      o[0] = cm->Colors[k].Red;
      o[1] = cm->Colors[k].Green;
      o[2] = cm->Colors[k].Blue;
      o[3] = 255;
    }
    return img;
  }
}

// With reduce, a picture over the cap is scaled by libwebp during decoding; otherwise it must pass
// checkSize at full size.
Result<Image> decodeWebp(std::string_view data, bool reduce) {
  auto* p = reinterpret_cast<const uint8_t*>(data.data());
  int w = 0, h = 0;
  if (!WebPGetInfo(p, data.size(), &w, &h)) return Error("WebP çözülemedi");
  if (reduce && w > 0 && h > 0 && int64_t(w) * h > kMaxImagePixels) {
    // The factor applies to both sides, hence the square root: four times the cap gives f = 0.5,
    // and halving both sides leaves a quarter of the pixels. Truncating the sides keeps the
    // product under the cap, unless a side is raised to 1.
    double f = std::sqrt(double(kMaxImagePixels) / (double(w) * double(h)));
    WebPDecoderConfig cfg;
    if (!WebPInitDecoderConfig(&cfg)) return Error("WebP çözülemedi");
    cfg.options.use_scaling = 1;
    cfg.options.scaled_width = std::max(1, int(w * f));
    cfg.options.scaled_height = std::max(1, int(h * f));
    if (auto err = checkSize(cfg.options.scaled_width, cfg.options.scaled_height)) return err;
    cfg.output.colorspace = MODE_RGBA;
    if (WebPDecode(p, data.size(), &cfg) != VP8_STATUS_OK) return Error("WebP çözülemedi");
    Image img;
    img.w = cfg.output.width;
    img.h = cfg.output.height;
    img.px.resize(size_t(img.w) * size_t(img.h) * 4);
    // Copied row by row, because the decoder's stride may be wider than the packed rows of Image.
    for (int y = 0; y < img.h; ++y)
      std::memcpy(img.px.data() + size_t(y) * size_t(img.w) * 4, cfg.output.u.RGBA.rgba + size_t(y) * size_t(cfg.output.u.RGBA.stride),
                  size_t(img.w) * 4);
    WebPFreeDecBuffer(&cfg.output);
    // MODE_RGBA delivers straight alpha, so the colours still have to be multiplied.
    premultiply(img.px);
    return img;
  }
  if (auto err = checkSize(w, h)) return err;
  uint8_t* out = WebPDecodeRGBA(p, data.size(), &w, &h);
  if (!out) return Error("WebP çözülemedi");
  Image img;
  img.w = w;
  img.h = h;
  img.px.assign(out, out + size_t(w) * size_t(h) * 4);
  WebPFree(out);
  premultiply(img.px);
  return img;
}

// Bytes that match no signature keep the initial "not recognised" error. Only JPEG and WebP honour
// reduce; a PNG or GIF over the pixel cap fails either way.
Result<Image> decodeAny(std::string_view data, bool reduce) {
  Result<Image> r = Error("görsel biçimi tanınmadı");
  if (startsWith(data, "\x89PNG\r\n\x1a\n"))
    r = decodePng(data);
  else if (startsWith(data, "\xff\xd8\xff"))
    r = decodeJpeg(data, reduce);
  else if (startsWith(data, "GIF87a") || startsWith(data, "GIF89a"))
    r = decodeGif(data);
  else if (data.size() >= 12 && startsWith(data, "RIFF") && data.substr(8, 4) == "WEBP")
    r = decodeWebp(data, reduce);
  if (r.ok() && (r.value.w <= 0 || r.value.h <= 0)) return Error("görselin boyutu sıfır");
  return r;
}

}  // namespace

// Keeps the reason for a failure, which decodeImage drops, and never shrinks the picture.
Result<Image> decodeImageChecked(std::string_view data) { return decodeAny(data, false); }

std::optional<Image> decodeImage(std::string_view data) {
  auto r = decodeAny(data, false);
  if (!r.ok()) return std::nullopt;
  return std::move(r.value);
}

std::optional<Image> decodeImageFitting(std::string_view data) {
  auto r = decodeAny(data, true);
  if (!r.ok()) return std::nullopt;
  return std::move(r.value);
}

Result<std::string> importFile(const fs::path& path) {
  auto data = readRegularFile(path, kMaxImportBytes);
  if (!data.ok()) return data.err;
  // Only a picture is copied: whatever the name says, bytes that do not sniff and decode as one
  // (a database, a key file) never reach the media folder, from where they could be sent on.
  std::string mime = sniffMime(data.value);
  bool picture = false;
  for (const char* known : {"image/png", "image/jpeg", "image/gif", "image/webp"})
    if (mime == known) picture = true;
  // The decoded pixels are thrown away; only success matters, and the original bytes are what gets
  // saved. Reducing lets a large photo pass that a full-size decode would refuse.
  Error why = picture ? decodeAny(data.value, true).err : Error("görsel biçimi tanınmadı");
  if (why) return errorf("%s bir görsel değil (PNG, JPEG, GIF ya da WebP olmalı): %v", path.string(), why);
  return saveMedia(data.value, importExtension(path.string()));
}

// ---- scaling

namespace {

// The taps of one axis: for each destination index, a run of source indexes and their weights.
struct Taps {
  // The weights of all destinations lie end to end in w. Destination x uses count[x] of them from
  // w[off[x]] on, applied to consecutive source indexes from start[x].
  std::vector<int> start, count;
  std::vector<size_t> off;
  std::vector<float> w;
};

Taps tentTaps(int srcN, int dstN) {
  Taps t;
  double scale = double(srcN) / double(dstN);
  double f = std::max(scale, 1.0);  // widened when shrinking
  for (int x = 0; x < dstN; ++x) {
    // The halves align pixel centres rather than left edges; without them the picture would shift
    // when resized.
    double c = (x + 0.5) * scale - 0.5;
    int lo = std::max(0, int(std::ceil(c - f)));
    int hi = std::min(srcN - 1, int(std::floor(c + f)));
    size_t off = t.w.size();
    double sum = 0;
    int first = -1, n = 0;
    for (int i = lo; i <= hi; ++i) {
      double wt = 1.0 - std::abs((i - c) / f);
      if (wt <= 0) {
        // A zero inside a started run is stored so that weights and source indexes stay in step;
        // zeros before the run are simply left out.
        if (first >= 0) t.w.push_back(0), ++n;
        continue;
      }
      if (first < 0) first = i;
      t.w.push_back(float(wt));
      ++n;
      sum += wt;
    }
    if (first < 0) {  // cannot happen for sizes ≥ 1; keep the nearest pixel all the same
      first = std::clamp(int(std::lround(c)), 0, srcN - 1);
      t.w.push_back(1);
      n = 1;
      sum = 1;
    }
    // At the borders part of the triangle falls outside the picture. Dividing by the sum makes
    // each run add up to 1, so edges are not darkened.
    for (size_t k = off; k < t.w.size(); ++k) t.w[k] = float(t.w[k] / sum);
    t.start.push_back(first);
    t.count.push_back(n);
    t.off.push_back(off);
  }
  return t;
}

}  // namespace

// Filters each axis on its own, which costs far fewer multiplications than a full two-dimensional
// filter. It averages premultiplied colours, so transparent pixels add no colour to their
// neighbours.
Image scaleTo(const Image& src, int w, int h) {
  Image dst;
  dst.w = std::max(w, 0);
  dst.h = std::max(h, 0);
  dst.px.assign(size_t(dst.w) * size_t(dst.h) * 4, 0);
  // A zero target side gives an empty picture, and an empty source gives a fully transparent one;
  // both would otherwise break the division and clamping in tentTaps.
  if (dst.w == 0 || dst.h == 0 || src.w <= 0 || src.h <= 0) return dst;
  Taps tx = tentTaps(src.w, dst.w), ty = tentTaps(src.h, dst.h);
  // Horizontal pass into floats, then vertical.
  std::vector<float> mid(size_t(dst.w) * size_t(src.h) * 4);
  for (int y = 0; y < src.h; ++y) {
    const uint8_t* row = src.at(0, y);
    float* out = mid.data() + size_t(y) * size_t(dst.w) * 4;
    for (int x = 0; x < dst.w; ++x) {
      float acc[4] = {0, 0, 0, 0};
      const float* wt = tx.w.data() + tx.off[x];
      const uint8_t* p = row + size_t(tx.start[x]) * 4;
      for (int k = 0; k < tx.count[x]; ++k, p += 4) {
        acc[0] += wt[k] * p[0];
        acc[1] += wt[k] * p[1];
        acc[2] += wt[k] * p[2];
        acc[3] += wt[k] * p[3];
      }
      std::memcpy(out + size_t(x) * 4, acc, sizeof acc);
    }
  }
  const size_t stride = size_t(dst.w) * 4;
  std::vector<float> acc(stride);
  for (int y = 0; y < dst.h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.f);
    const float* wt = ty.w.data() + ty.off[y];
    // Adds whole weighted rows of mid to acc instead of going column by column, so memory is read
    // in order.
    for (int k = 0; k < ty.count[y]; ++k) {
      const float* in = mid.data() + size_t(ty.start[y] + k) * stride;
      float wk = wt[k];
      for (size_t i = 0; i < stride; ++i) acc[i] += wk * in[i];
    }
    uint8_t* out = dst.px.data() + size_t(y) * stride;
    for (size_t i = 0; i < stride; i += 4) {
      float a = std::clamp(acc[i + 3] + 0.5f, 0.f, 255.f);
      uint8_t A = uint8_t(a);
      out[i + 3] = A;
      // Each colour is rounded and then held to the rounded alpha, which keeps the result validly
      // premultiplied: with A = 100, a sum of 100.9 is stored as 100.
      for (int c = 0; c < 3; ++c) out[i + c] = uint8_t(std::clamp(acc[i + c] + 0.5f, 0.f, float(A)));
    }
  }
  return dst;
}

// ---- encoding

namespace {
struct JpegEnc {
  jpeg_compress_struct c;
  JpegErr err;
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  std::vector<uint8_t> row;
};
}  // namespace

// Returns an empty string on any failure, including sides outside 1 to 65500. Alpha is dropped,
// and since colours are premultiplied, transparent areas come out as if laid over black.
std::string encodeJpeg(const Image& img, int quality) {
  if (img.w <= 0 || img.h <= 0 || img.w > 65500 || img.h > 65500) return {};
  auto st = std::make_unique<JpegEnc>();
  JpegEnc* s = st.get();
  s->c.err = jpeg_std_error(&s->err.pub);
  s->err.pub.error_exit = jpegErrorExit;
  s->err.pub.output_message = jpegSilent;
  jpeg_create_compress(&s->c);
  if (setjmp(s->err.jb)) {
    jpeg_destroy_compress(&s->c);
    std::free(s->buf);
    return {};
  }
  jpeg_mem_dest(&s->c, &s->buf, &s->size);
  s->c.image_width = JDIMENSION(img.w);
  s->c.image_height = JDIMENSION(img.h);
  s->c.input_components = 3;
  s->c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&s->c);
  jpeg_set_quality(&s->c, quality, TRUE);
  jpeg_start_compress(&s->c, TRUE);
  s->row.resize(size_t(img.w) * 3);
  // jpeg_write_scanlines advances next_scanline, which both selects the source row and ends the
  // loop.
  while (s->c.next_scanline < s->c.image_height) {
    const uint8_t* in = img.at(0, int(s->c.next_scanline));
    for (int x = 0; x < img.w; ++x) {
      s->row[size_t(x) * 3] = in[x * 4];
      s->row[size_t(x) * 3 + 1] = in[x * 4 + 1];
      s->row[size_t(x) * 3 + 2] = in[x * 4 + 2];
    }
    JSAMPROW rp = s->row.data();
    jpeg_write_scanlines(&s->c, &rp, 1);
  }
  jpeg_finish_compress(&s->c);
  // The buffer and its size are final only after jpeg_finish_compress, so the copy is made after
  // that call and before the buffer is freed.
  std::string out(reinterpret_cast<const char*>(s->buf), s->size);
  jpeg_destroy_compress(&s->c);
  std::free(s->buf);
  return out;
}

Shrunk shrinkForModel(std::string_view data, int maxSide) {
  auto img = decodeImageFitting(data);
  if (!img) return {"image/jpeg", std::string(data)};
  // Capped at 1 so that small pictures are never enlarged. With maxSide 1000, a 4000x3000 picture
  // gets 0.25 and becomes 1000x750; an 800x600 one keeps its size and is only encoded again.
  double s = std::min(1.0, double(maxSide) / double(std::max(img->w, img->h)));
  std::string out;
  if (s < 1) {
    // A side that rounds to nothing keeps one pixel: an empty picture cannot be encoded.
    int w = std::max(1, int(std::round(img->w * s)));
    int h = std::max(1, int(std::round(img->h * s)));
    out = encodeJpeg(scaleTo(*img, w, h), 82);
  } else {
    out = encodeJpeg(*img, 82);
  }
  if (out.empty()) return {"image/jpeg", std::string(data)};
  return {"image/jpeg", std::move(out)};
}

}  // namespace kvt
