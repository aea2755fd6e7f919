// The media folder and the catalogue's images.
#pragma once

#include <filesystem>

namespace kvt {

// Records the engine-wide media folder.
void setMediaDir(const std::filesystem::path& dir);
std::filesystem::path mediaDir();

// Re-hashes the catalogue images when their fingerprints are out of date.
void rehashCatalog();

}  // namespace kvt
