// The product spreadsheet readers: XLSX workbooks (ZIP input) and CSV text (anything else).
#include "fuzz_input.h"
#include "shop/excel.h"
#include "shop/products_excel.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in = kvt::fuzz::text(data, size);
  if (in.substr(0, 2) != "PK") {
    char sep = !in.empty() && in[0] == ';' ? ';' : ',';
    (void)kvt::parseCSV(in, sep);
    return 0;
  }
  kvt::fuzz::MemFile f(data, size);
  if (!f.ok()) return 0;
  auto wb = kvt::Workbook::open(f.path());
  if (!wb.ok()) return 0;
  auto names = wb.value->sheetNames();
  for (size_t i = 0; i < names.size(); ++i) (void)wb.value->rows(i);
  return 0;
}
