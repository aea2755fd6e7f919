// Document text extraction: DOCX and PPTX packages (ZIP input), HTML and plain text (anything
// else).
#include "fuzz_input.h"
#include "shop/docs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = kvt::fuzz::text(data, size);
  if (in.substr(0, 2) != "PK") {
    std::string text = kvt::decodeText(in);
    (void)kvt::normalizeDocText(kvt::stripHTML(text));
    return 0;
  }
  kvt::fuzz::MemFile f(data, size);
  if (!f.ok()) return 0;
  (void)kvt::extractOOXML(f.path(), [](const std::string& n) { return n == "word/document.xml"; }, "p");
  (void)kvt::extractOOXML(
      f.path(), [](const std::string& n) { return n.rfind("ppt/slides/slide", 0) == 0; }, "p");
  return 0;
}
