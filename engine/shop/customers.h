// The customer list and its export: a customer is a chat, known through its messages, orders
// and appointments.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "base/db.h"
#include "util/error.h"

namespace kvt {

struct ChannelTable;

// One row per chat, newest message first; chats without messages last.
std::vector<Row> listCustomers();
// DD.MM.YYYY HH:MM:SS in local time; empty for 0 or less.
std::string fmtDate(int64_t ms);
// The customers workbook (one sheet, nine columns).
Error exportCustomers(const std::filesystem::path& path);

// The name the agent may address the chat's customer with, or "".
std::string knownCustomerName(const std::string& jid);
// Letters and inner ' - . kept, one to four words; otherwise "".
std::string cleanPersonName(const std::string& text);

// customers:list, customers:export.
void registerCustomers(ChannelTable& app);

}  // namespace kvt
