// Catalogue image matching: perceptual hashes of the shop's own pictures, so that a customer
// photo that is a copy of one of them is recognised without asking the model. Also the helper
// that attaches picture files to a product and the catalogue channels built on it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "shop/media.h"
#include "util/error.h"

namespace kvt {

struct ChannelTable;
class ModelChain;

// The tag of the current hashing, stored (as a JSON string) under the settings key "dhash_impl".
// A new tag makes the next start-up re-hash every catalogue picture.
inline constexpr const char* kDhashImpl = "tent-dhash-1";

// 64-bit difference hash of the picture reduced to 9×8, as 16 lower-case hex digits.
std::string dhashImg(const Image& img);
// A hash text read as an unsigned 64-bit hex number; nullopt when empty or not hex.
std::optional<uint64_t> parseHash(std::string_view h);
// Differing bits of two hash texts; 64 when either is empty or not hex.
int hamming(std::string_view a, std::string_view b);
// The whole picture and its centre crop (80 % of each side); none when the bytes do not decode.
std::vector<Image> variants(std::string_view data);
// dhashImg of each variant, in variant order.
std::vector<std::string> dhashVariants(std::string_view data);
// RGB of the 3×3 reduction, cells row by row: 27 numbers.
std::vector<int> colorSig(const Image& img);
// The largest per-cell mean of the absolute RGB differences (0 for empty signatures).
double maxCellDiff(const std::vector<int>& a, const std::vector<int>& b);

struct CatalogHit {
  int64_t ProductID = 0;
  std::string Name;
  bool OutOfStock = false;
  int Distance = 0;   // best bit distance
  int ColorDiff = 0;  // rounded mean colour difference
};

// A catalogue picture within reach of a photo's hashes.
struct HashCandidate {
  int64_t ProductID = 0;
  std::string File, Name;
  bool OutOfStock = false;
  int Distance = 0;
  size_t Variant = 0, Stored = 0;  // which variant of the photo met which stored hash
};
// The catalogue pictures with a stored hash within maxDist of one of the photo's variant hashes,
// nearest first. The stored hashes are held in memory and read again after a picture or a
// product changed.
std::vector<HashCandidate> hashCandidates(const std::vector<std::optional<uint64_t>>& photo, int maxDist);

// The catalogue picture that the photo is a copy of: hash distance at most maxDist, confirmed by
// a mean colour difference of at most maxColor (and no cell above 40).
std::optional<CatalogHit> matchCatalog(std::string_view photo, int maxDist, double maxColor);

// Copies each file into the media folder and attaches it, hashed, to the product. The first
// failed copy ends the call (count 0 and its error); pictures attached before it stay.
Result<int64_t> addImages(int64_t productId, const std::vector<std::string>& paths);

// Writes one product from a record object; answers its id.
Result<int64_t> saveProduct(const json& rec);

// products:addImages, products:bulkImport, products:describe. The chain is the root object's
// own pointer, read at each call.
void registerCatalogChannels(ChannelTable& app, const std::shared_ptr<ModelChain>& chain);

}  // namespace kvt
