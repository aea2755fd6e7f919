/*
 * Classifies a byte string by a fixed order of signature tests on its first bytes, where the first
 * match decides. Markup comes first, then XML, PDF, PostScript and byte order marks, then the
 * image, audioVideo and archive groups, each returning null to pass the data on. What no signature
 * claims is split by content: one control byte of the binary set gives application/octet-stream,
 * otherwise the answer is text/plain, also for empty data. The helpers keep no state and only look
 * through views.
 */
#include "shop/mime_sniff.h"

#include <cstdint>

namespace kvt {

namespace {

constexpr size_t kHeaderMax = 1445;

bool isWhitespace(uint8_t c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }
bool isTagEnd(uint8_t c) { return c == 0x20 || c == 0x3E; }
// Tab, line feed, form feed, carriage return and escape (0x1B) are left out, and so are bytes from
// 0x80 up, so UTF-8 text does not count as binary.
bool isBinaryByte(uint8_t c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

uint8_t at(std::string_view d, size_t i) { return static_cast<uint8_t>(d[i]); }

// pattern with a mask: a byte matches when (data & mask) == pattern; 0xFF masks compare exactly.
bool masked(std::string_view d, std::string_view pattern, std::string_view mask, bool skipWs = false) {
  size_t s = 0;
  if (skipWs)
    while (s < d.size() && isWhitespace(at(d, s))) ++s;
  // s never passes d.size(), so the subtraction cannot wrap.
  if (d.size() - s < pattern.size()) return false;
  for (size_t p = 0; p < pattern.size(); ++p) {
    // Positions beyond the end of the mask compare exactly.
    uint8_t m = p < mask.size() ? static_cast<uint8_t>(mask[p]) : 0xFF;
    if ((at(d, s + p) & m) != static_cast<uint8_t>(pattern[p])) return false;
  }
  return true;
}

// substr clamps to the data, so input shorter than the pattern compares unequal instead of reading
// past the end.
bool prefix(std::string_view d, std::string_view p) { return d.substr(0, p.size()) == p; }

// An HTML tag start: case-insensitive, after leading whitespace, followed by a space or ">".
bool htmlTag(std::string_view d, std::string_view tag) {
  size_t s = 0;
  while (s < d.size() && isWhitespace(at(d, s))) ++s;
  if (d.size() - s < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    uint8_t c = at(d, s + i), t = static_cast<uint8_t>(tag[i]);
    // Clearing bit 0x20 upper-cases a letter ('h' 0x68 becomes 'H' 0x48). It is done only where
    // the tag has a letter, since it would turn the '1' of "<H1" into 0x11.
    if (t >= 'A' && t <= 'Z') c &= 0xDF;
    if (c != t) return false;
  }
  // The end byte keeps "<B" from matching "<button"; the size check above has reserved room for
  // it.
  return isTagEnd(at(d, s + tag.size()));
}

bool mp4(std::string_view d) {
  if (d.size() < 12) return false;
  // The first four bytes are the box length, big-endian. The whole box must lie within the view,
  // which sniffMime has already cut to kHeaderMax.
  uint32_t box = (uint32_t(at(d, 0)) << 24) | (uint32_t(at(d, 1)) << 16) | (uint32_t(at(d, 2)) << 8) | at(d, 3);
  if (d.size() < box || box % 4 != 0) return false;
  if (d.substr(4, 4) != "ftyp") return false;
  if (d.substr(8, 3) == "mp4") return true;
  // Compatible brands follow in steps of four; bytes 12 to 15 hold the minor version and are
  // passed over. A box of 24 bytes is tested at 16 and 20.
  for (size_t read = 16; read < box; read += 4)
    if (read + 3 <= d.size() && d.substr(read, 3) == "mp4") return true;
  return false;
}

// The length of an EBML variable-size number: leading zero bits of its first byte, plus one.
size_t vintSize(std::string_view d, size_t index) {
  if (index >= d.size()) return 1;
  uint8_t first = at(d, index), mask = 0x80;
  size_t size = 1;
  // A first byte of 0x40 gives 2; a zero byte stops at the limit of 8.
  while (size < 8 && !(first & mask)) {
    mask >>= 1;
    ++size;
  }
  return size;
}

bool webm(std::string_view d) {
  if (d.size() < 4 || !prefix(d, std::string_view("\x1A\x45\xDF\xA3", 4))) return false;
  size_t iter = 4;
  while (iter < d.size() && iter < 38) {
    // 0x42 0x82 is the EBML DocType element; its length field is stepped over to reach the value.
    if (iter + 1 < d.size() && at(d, iter) == 0x42 && at(d, iter + 1) == 0x82) {
      iter += 2;
      if (iter >= d.size()) break;
      iter += vintSize(d, iter);
      if (d.size() < 4 || iter >= d.size() - 4) break;
      if (d.substr(iter, 4) == "webm") return true;
    }
    ++iter;
  }
  return false;
}

const char* image(std::string_view d) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL bytes. As a plain C string this pattern would end at its first NUL
  // and match any data.
  if (prefix(d, "\x00\x00\x01\x00"sv) || prefix(d, "\x00\x00\x02\x00"sv)) return "image/x-icon";
  if (prefix(d, "BM")) return "image/bmp";
  if (prefix(d, "GIF87a") || prefix(d, "GIF89a")) return "image/gif";
  // Bytes 4 to 7 of a RIFF file are its length, so the format name is compared at offset 8.
  if (d.size() >= 14 && prefix(d, "RIFF") && d.substr(8, 6) == "WEBPVP") return "image/webp";
  if (prefix(d, "\x89PNG\r\n\x1A\n"sv)) return "image/png";
  if (prefix(d, "\xFF\xD8\xFF"sv)) return "image/jpeg";
  return nullptr;
}

const char* audioVideo(std::string_view d) {
  using namespace std::string_view_literals;
  if (d.size() >= 12 && prefix(d, "FORM") && d.substr(8, 4) == "AIFF") return "audio/aiff";
  if (prefix(d, "ID3")) return "audio/mpeg";
  if (prefix(d, "OggS\x00"sv)) return "application/ogg";
  if (prefix(d, "MThd\x00\x00\x00\x06"sv)) return "audio/midi";
  if (d.size() >= 12 && prefix(d, "RIFF") && d.substr(8, 4) == "AVI ") return "video/avi";
  if (d.size() >= 12 && prefix(d, "RIFF") && d.substr(8, 4) == "WAVE") return "audio/wave";
  if (mp4(d)) return "video/mp4";
  if (webm(d)) return "video/webm";
  return nullptr;
}

const char* archive(std::string_view d) {
  using namespace std::string_view_literals;
  if (prefix(d, "\x1F\x8B\x08"sv)) return "application/x-gzip";
  if (prefix(d, "PK\x03\x04"sv)) return "application/zip";
  if (prefix(d, "Rar!\x1A\x07\x00"sv)) return "application/x-rar-compressed";
  return nullptr;
}

}  // namespace

std::string sniffMime(std::string_view data) {
  using namespace std::string_view_literals;
  std::string_view d = data.substr(0, kHeaderMax);
  static constexpr std::string_view kTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1",
                                               "<DIV",           "<FONT", "<TABLE", "<A",      "<STYLE",  "<TITLE",
                                               "<B",             "<BODY", "<BR",    "<P",      "<!--"};
  for (auto t : kTags)
    if (htmlTag(d, t)) return "text/html";
  if (masked(d, "<?xml", "", true)) return "text/xml";
  if (prefix(d, "%PDF-")) return "application/pdf";
  if (prefix(d, "%!PS-Adobe-")) return "application/postscript";
  // Byte order marks must come before the binary scan, because UTF-16 text is often full of zero
  // bytes.
  if (prefix(d, "\xFE\xFF"sv) || prefix(d, "\xFF\xFE"sv) || prefix(d, "\xEF\xBB\xBF"sv)) return "text/plain";
  if (const char* t = image(d)) return t;
  if (const char* t = audioVideo(d)) return t;
  if (const char* t = archive(d)) return t;
  for (size_t i = 0; i < d.size(); ++i)
    if (isBinaryByte(at(d, i))) return "application/octet-stream";
  return "text/plain";
}

}  // namespace kvt
