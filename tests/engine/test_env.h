// A fresh data folder with the engine database open, for tests that use the engine-wide handle.
#pragma once

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "base/db.h"

namespace kvt {

// The customer the tests talk to.
inline const std::string kJid = "905551112233@s.whatsapp.net";
inline constexpr int64_t kHour = 3'600'000;

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
inline void writeFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

}  // namespace kvt

namespace kvt::testing {

// Polls until pred holds; false after the cap, which is generous because the tests run beside
// each other under the sanitizers on loaded machines (it costs only when a test fails).
template <class P>
bool waitUntil(P pred, std::chrono::milliseconds cap = std::chrono::seconds(30)) {
  auto until = std::chrono::steady_clock::now() + cap;
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class TempDataDir {
 public:
  TempDataDir() {
    static int n = 0;
    path = std::filesystem::temp_directory_path() /
           ("kvt-test-" + std::to_string(getpid()) + "-" + std::to_string(n++));
    std::filesystem::remove_all(path);
  }
  ~TempDataDir() {
    setEngineDb(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  std::filesystem::path path;
};

// Opens the engine database in a fresh folder for the test's lifetime.
class EngineDb : public TempDataDir {
 public:
  EngineDb() { ok = !openDB(path); }
  bool ok = false;
};

}  // namespace kvt::testing
