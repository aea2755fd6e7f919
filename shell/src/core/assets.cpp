/*
 * Turns a request address into a file path and a content type by text work alone; no file is
 * opened or looked up here. Percent escapes are decoded once and the path rules run on the decoded
 * text, so an escaped slash or dot is judged like a plain one. A refusal is nullopt or false,
 * while an unlisted extension gets a general binary type.
 */
#include "assets.h"

#include <algorithm>
#include <cctype>
#include <utility>
#include <vector>

namespace shell {

namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> percent_decode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // An escape needs two more characters: "%4" has size 2, so i + 2 reaches the size and the
    // whole path is refused.
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

}  // namespace

std::optional<std::string> asset_relative_path(std::string_view uri_path) {
  auto decoded = percent_decode(uri_path);
  if (!decoded) return std::nullopt;
  std::string path = *decoded;
  if (path.find('\0') != std::string::npos || path.find('\\') != std::string::npos) return std::nullopt;
  while (!path.empty() && path.front() == '/') path.erase(path.begin());
  if (path.empty()) return std::string("index.html");
  if (path.back() == '/') return std::nullopt;
  size_t start = 0;
  // Checks each piece between slashes: "a/%2e%2e/b" arrives here as "a/../b" and fails at its
  // second piece, "a//b" at its empty one. After the last piece start is one past the size, which
  // ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string::npos) end = path.size();
    std::string_view seg(path.data() + start, end - start);
    if (seg.empty() || seg == "." || seg == "..") return std::nullopt;
    start = end + 1;
  }
  return path;
}

bool is_interface_address(std::string_view uri) {
  constexpr std::string_view origin = "kvt-app://localhost/";
  if (uri.size() < origin.size() || uri.substr(0, origin.size()) != origin) return false;
  // The prefix ends with the path's slash, so no port, user name or other host fits it; the
  // view never makes an address with blanks, control characters or backslashes.
  for (unsigned char c : uri) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  return true;
}

std::string asset_content_type(std::string_view file) {
  static const std::vector<std::pair<std::string_view, std::string_view>> types = {
      {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"}, {".css", "text/css; charset=utf-8"},
      {".json", "application/json"}, {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"}, {".png", "image/png"}, {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".woff2", "font/woff2"}, {".woff", "font/woff"}, {".wasm", "application/wasm"},
  };
  std::string lower(file);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const auto& [ext, type] : types) {
    // Only the end of the name counts, so "x.json" matches ".json" and not ".js", and the order of
    // the table does not matter.
    if (lower.size() >= ext.size() && lower.compare(lower.size() - ext.size(), ext.size(), ext) == 0) {
      return std::string(type);
    }
  }
  return "application/octet-stream";
}

}  // namespace shell
