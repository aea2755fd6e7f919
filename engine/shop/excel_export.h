// Spreadsheet exports, and the write-then-rename rule every owner export follows.
#pragma once

#include <ctime>
#include <filesystem>
#include <functional>
#include <string>

#include "base/json.h"
#include "base/sysinfo.h"  // writeViaTemp
#include "util/error.h"

namespace kvt {

struct ChannelTable;

// Local date and time as DD.MM.YYYY HH:MM:SS.
std::string fmtLocalDateTime(int64_t ms);
// Today's local date as YYYY-MM-DD, for default file names.
std::string localDateYMD();

// The orders workbook ("Siparişler"), newest order first.
Error exportOrders(const std::filesystem::path& path);

// orders:export.
void registerOrderExport(ChannelTable& app);

}  // namespace kvt
