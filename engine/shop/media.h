// The media folder and the catalogue's images: every media file is known by its bare file name
// in one flat folder; this area names new files and holds the small image toolbox.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/error.h"

namespace kvt {

// Records the engine-wide media folder.
void setMediaDir(const std::filesystem::path& dir);
std::filesystem::path mediaDir();

// Re-hashes the catalogue images when their fingerprints are out of date (shop/catalog.cpp).
void rehashCatalog();

// The full path of a media file. The name must be a plain file name directly inside the folder:
// empty, ".", "..", and names holding NUL, "/" or "\" are refused.
Result<std::filesystem::path> mediaPath(std::string_view name);

// Reads a media file whole.
Result<std::string> readMedia(std::string_view name);

// Writes the bytes as a new file "<unix ms>-<8 hex>.<ext>"; the name is returned also with a
// write error.
Result<std::string> saveMedia(std::string_view data, std::string_view ext);

// Removes a media file; a file already gone is no error.
Error removeMedia(std::string_view name);

// Files that importFile copies at most (50 MiB).
constexpr uint64_t kMaxImportBytes = 50ull << 20;

// Copies a regular file from outside into the folder when it sniffs and decodes as a picture
// (PNG, JPEG, GIF or WebP), under its own lower-cased picture extension ("jpg" for any other);
// anything else is refused and nothing is written.
Result<std::string> importFile(const std::filesystem::path& path);

// A picture extension of the path's name (lower-cased), else "jpg".
std::string importExtension(std::string_view path);

// An 8-bit RGBA picture with premultiplied alpha, rows top to bottom.
struct Image {
  int w = 0, h = 0;
  std::vector<uint8_t> px;  // w*h*4
  const uint8_t* at(int x, int y) const { return px.data() + (size_t(y) * size_t(w) + size_t(x)) * 4; }
};

// Pictures above this many pixels are refused before their pixels are decoded.
constexpr int64_t kMaxImagePixels = 40'000'000;

// Decodes PNG, JPEG, GIF (first frame) or WebP by content; nullopt for anything that is not a
// decodable, non-empty picture within the pixel cap.
std::optional<Image> decodeImage(std::string_view data);
// The same with the reason for a refusal.
Result<Image> decodeImageChecked(std::string_view data);
// decodeImage, except that a JPEG or WebP above the pixel cap is reduced while it is decoded
// until it fits (JPEG by 1/2, 1/4 or 1/8): for hashing and for the model, where the size of the
// result does not matter.
std::optional<Image> decodeImageFitting(std::string_view data);

// Resamples the whole image to exactly w×h with the tent kernel, widened when shrinking so that
// every source pixel contributes (an area average).
Image scaleTo(const Image& src, int w, int h);

// Baseline JPEG of the picture (alpha ignored); empty on failure.
std::string encodeJpeg(const Image& img, int quality);

struct Shrunk {
  std::string mime;
  std::string data;
};
// A JPEG (quality 82) whose longest side is at most maxSide; bytes that are no picture come back
// unchanged, labelled "image/jpeg" all the same.
Shrunk shrinkForModel(std::string_view data, int maxSide);

}  // namespace kvt
