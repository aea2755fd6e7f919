// Reads the published test-vector files under fixtures/vectors/: "name = value" or
// "name=value" lines, a record per start key, "[SECTION]" lines and bare flags (FAIL).
#pragma once

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace wa::testing {

using VectorRecord = std::map<std::string, std::string>;

inline std::string fixturePath(const std::string& name) {
  return std::string(WA_FIXTURES) + "/" + name;
}

inline std::string trim(std::string s) {
  size_t a = s.find_first_not_of(" \t\r");
  size_t b = s.find_last_not_of(" \t\r");
  return a == std::string::npos ? std::string() : s.substr(a, b - a + 1);
}

// Every record that starts with startKey; "[ENCRYPT]"-style lines go into "_section", and the
// "[Name = v]" lines into "[Name]".
inline std::vector<VectorRecord> readVectors(const std::string& file, const std::string& startKey) {
  std::ifstream in(fixturePath("vectors/" + file));
  EXPECT_TRUE(in) << file;
  std::vector<VectorRecord> out;
  VectorRecord context;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line.front() == '[' && line.back() == ']') {
      std::string inner = line.substr(1, line.size() - 2);
      size_t eq = inner.find('=');
      if (eq == std::string::npos) context["_section"] = inner;
      else context["[" + trim(inner.substr(0, eq)) + "]"] = trim(inner.substr(eq + 1));
      continue;
    }
    size_t eq = line.find('=');
    std::string key = trim(line.substr(0, eq));
    std::string value = eq == std::string::npos ? "1" : trim(line.substr(eq + 1));
    if (key == startKey) out.push_back(context);
    if (out.empty()) continue;
    out.back()[key] = value;
  }
  return out;
}

inline std::string unhex(const std::string& h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

inline std::string hex(const std::string& b) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : b) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

}  // namespace wa::testing
