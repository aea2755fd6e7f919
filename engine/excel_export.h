// Spreadsheet exports, and the write-then-rename rule every owner export follows.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "json.h"
#include "util/error.h"

namespace kvt {

// Writes a file through a temporary file in the target's folder: write(tmp) fills it, and only
// when it succeeds is the file renamed onto target. A failure removes the temporary file and
// leaves whatever was at target untouched. The result has the mode 0666 less the umask, or
// `mode` when it is not 0.
Error writeViaTemp(const std::filesystem::path& target, const std::function<Error(const std::filesystem::path&)>& write,
                   unsigned mode = 0);

// Local date and time as DD.MM.YYYY HH:MM:SS.
std::string fmtLocalDateTime(int64_t ms);
// Today's local date as YYYY-MM-DD, for default file names.
std::string localDateYMD();

// The orders workbook ("Siparişler"), newest order first.
Error exportOrders(const std::filesystem::path& path);

}  // namespace kvt
