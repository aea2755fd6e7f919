// The sniffer names media by their bytes, never by what a sender declares.
#include <gtest/gtest.h>

#include "shop/mime_sniff.h"

namespace kvt {
namespace {

using namespace std::string_literals;

TEST(MimeSniff, RecognisedSignaturesAndTheFallbacks) {
  struct Case {
    std::string bytes, want;
  };
  const Case cases[] = {
      {"\x89PNG\r\n\x1A\n\0\0\0\rIHDR"s, "image/png"},
      {"\xFF\xD8\xFF\xE0\0\x10JFIF"s, "image/jpeg"},
      {"GIF89a\x01\0\x01\0"s, "image/gif"},
      {"RIFF\0\0\0\0WEBPVP8 "s, "image/webp"},
      {"RIFF\0\0\0\0WAVEfmt "s, "audio/wave"},
      {"OggS\0\2\0\0"s, "application/ogg"},
      {"ID3\4\0"s, "audio/mpeg"},
      {"\0\0\0\x18" "ftypmp42\0\0\0\0mp41isom"s, "video/mp4"},
      {"\0\0\0\x18" "ftypqt  \0\0\0\0qt  qt  "s, "application/octet-stream"},
      {"\x1A\x45\xDF\xA3\x42\x82\x84webm\0\0"s, "video/webm"},
      {"%PDF-1.7"s, "application/pdf"},
      {"  \n<html><body>"s, "text/html"},
      {"<HtMl>"s, "text/html"},
      {"<htmlx>"s, "text/plain"},
      {"<?xml version"s, "text/xml"},
      {"PK\3\4"s, "application/zip"},
      {"\xEF\xBB\xBFmetin"s, "text/plain"},
      {"düz metin"s, "text/plain"},
      {""s, "text/plain"},
      {"\x01\x02\x03"s, "application/octet-stream"},
      {"\x89PN"s, "text/plain"},  // cut short, and no binary byte in it
  };
  for (const auto& c : cases) EXPECT_EQ(sniffMime(c.bytes), c.want) << c.bytes;
  // Only the resource header counts: a binary byte past it changes nothing.
  EXPECT_EQ(sniffMime(std::string(1445, 'a') + "\x01"), "text/plain");
  EXPECT_EQ(sniffMime(std::string(1 << 20, '\0')), "application/octet-stream");
}

}  // namespace
}  // namespace kvt
