#include "media.h"

#include <mutex>

namespace kvt {

namespace {
std::mutex gMu;
std::filesystem::path gMediaDir;
}  // namespace

void setMediaDir(const std::filesystem::path& dir) {
  std::lock_guard lk(gMu);
  gMediaDir = dir;
}

std::filesystem::path mediaDir() {
  std::lock_guard lk(gMu);
  return gMediaDir;
}

// Image fingerprints come with catalogue image matching.
void rehashCatalog() {}

}  // namespace kvt
