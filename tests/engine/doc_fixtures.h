// Document files made by the tests themselves: ZIP packages, a small PDF, plain bytes.
#pragma once

#include <zip.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <utility>
#include <vector>

namespace kvt::testing {

// Writes raw bytes and ZIP packages to disk, and builds as strings the document parts and the PDF
// that go into them. A DOCX comes from passing wPara output through docxBody and handing the
// result to writeZip as an entry; minimalPdf returns a whole file, ready for writeBytes. Text goes
// into the XML unescaped, so a caller has to escape markup characters itself.
inline void writeBytes(const std::filesystem::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << bytes;
}

// A ZIP archive with the entries in the given order (deflated).
inline bool writeZip(const std::filesystem::path& p, const std::vector<std::pair<std::string, std::string>>& entries) {
  int err = 0;
  zip_t* z = zip_open(p.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  for (const auto& [name, data] : entries) {
    zip_source_t* src = zip_source_buffer(z, data.data(), data.size(), 0);
    // A successful add hands the source to the archive, so it is freed here only when the add
    // failed. zip_discard then drops the archive without writing it.
    if (!src || zip_file_add(z, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      if (src) zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;  // reads the buffers, which outlive this call
}

// A one-paragraph-per-text DOCX body.
inline std::string docxBody(const std::string& inner) {
  return R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
         R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)" +
         inner + "</w:body></w:document>";
}
inline std::string wPara(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }

inline std::string slideXml(const std::string& text) {
  return R"(<?xml version="1.0" encoding="UTF-8"?><p:sld xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
         R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main"><p:cSld><p:spTree><p:sp><p:txBody>)"
         "<a:p><a:r><a:t>" +
         text + "</a:t></a:r></a:p></p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

// A one-page PDF whose page draws the content stream; the cross-reference table is exact.
inline std::string minimalPdf(const std::string& content) {
  // An object's number is its index plus one, and references such as "4 0 R" rely on it, so
  // reordering this list means renumbering them.
  std::vector<std::string> objs = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R"
      " /Resources << /Font << /F1 5 0 R >> >> >>",
      "<< /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
  };
  std::string out = "%PDF-1.4\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object's header is appended, because the table must point at "N 0 obj"; the
    // first offset is 9, the length of the header line.
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objs[i] + "\nendobj\n";
  }
  size_t xref = out.size();
  // The count includes the free entry 0, so five objects give 6.
  out += "xref\n0 " + std::to_string(objs.size() + 1) + "\n0000000000 65535 f \n";
  for (size_t off : offsets) {
    char buf[32];
    // Each entry must be exactly 20 bytes, including the space before the newline, because readers
    // find entries by multiplying.
    std::snprintf(buf, sizeof buf, "%010zu 00000 n \n", off);
    out += buf;
  }
  out += "trailer\n<< /Size " + std::to_string(objs.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

}  // namespace kvt::testing
