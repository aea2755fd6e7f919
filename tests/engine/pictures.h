// Pictures made in the test: a seeded pattern of coloured blocks, encoded as PNG.
#pragma once

#include <png.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "shop/media.h"

#include <jpeglib.h>

namespace kvt::testing {

// A w×h picture of 8×6 blocks with colours in [30, 180] from the seed, plus a constant shift
// on every channel (the same structure in other colours; at most 75).
inline Image blocks(int w, int h, unsigned seed, int shift = 0) {
  std::mt19937 rng(seed);
  uint8_t cell[6][8][3];
  for (auto& row : cell)
    for (auto& c : row)
      for (auto& v : c) v = uint8_t(30 + rng() % 151 + shift);
  Image img;
  img.w = w;
  img.h = h;
  img.px.resize(size_t(w) * size_t(h) * 4);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.px.data() + (size_t(y) * size_t(w) + size_t(x)) * 4;
      const uint8_t* c = cell[y * 6 / h][x * 8 / w];
      p[0] = c[0], p[1] = c[1], p[2] = c[2], p[3] = 255;
    }
  return img;
}

inline std::string pngOf(const Image& img) {
  png_image pi;
  std::memset(&pi, 0, sizeof pi);
  pi.version = PNG_IMAGE_VERSION;
  pi.width = png_uint_32(img.w);
  pi.height = png_uint_32(img.h);
  pi.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  if (!png_image_write_to_memory(&pi, nullptr, &size, 0, img.px.data(), 0, nullptr)) return {};
  std::string out(size, '\0');
  if (!png_image_write_to_memory(&pi, out.data(), &size, 0, img.px.data(), 0, nullptr)) return {};
  out.resize(size);
  return out;
}

// The blocks picture as a baseline JPEG, encoded row by row: large pictures (a 48 MP phone
// photo) without their pixels in memory.
inline std::string jpegBlocks(int w, int h, unsigned seed, int quality = 60) {
  std::mt19937 rng(seed);
  uint8_t cell[6][8][3];
  for (auto& row : cell)
    for (auto& c : row)
      for (auto& v : c) v = uint8_t(30 + rng() % 151);
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = JDIMENSION(w);
  c.image_height = JDIMENSION(h);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  // Six bands of identical rows: each row is filled once per band (a 48 MP picture is slow
  // pixel by pixel in the sanitizer build).
  std::vector<uint8_t> row(size_t(w) * 3);
  int band = -1;
  while (c.next_scanline < c.image_height) {
    int y = int(c.next_scanline);
    if (y * 6 / h != band) {
      band = y * 6 / h;
      for (int x = 0; x < w; ++x) std::memcpy(&row[size_t(x) * 3], cell[band][x * 8 / w], 3);
    }
    JSAMPROW rp = row.data();
    jpeg_write_scanlines(&c, &rp, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<const char*>(buf), size);
  jpeg_destroy_compress(&c);
  std::free(buf);
  return out;
}

}  // namespace kvt::testing
