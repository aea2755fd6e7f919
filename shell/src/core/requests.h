// The engine's requests to the shell: secrets and file dialogs.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "shell_app.h"

namespace shell {

inline constexpr const char* kUnknownRequestPrefix = "bilinmeyen kabuk isteği: ";
inline constexpr const char* kStoreReadFailedPrefix = "İşletim sistemi anahtar deposu okunamadı: ";
inline constexpr const char* kStoreUnusablePrefix = "İşletim sistemi anahtar deposu kullanılamıyor: ";
inline constexpr const char* kNoStoreInstalled = "anahtar deposu kurulmadı";
inline constexpr const char* kDialogAlreadyOpen = "Başka bir dosya penceresi açık";

// The filters of a dialog request's options, their names in the language.
std::vector<FileFilter> parse_filters(const json& options, std::string_view lang = "tr");

// The answer to one request, without writing it.
CallResult answer_shell_request(ShellApp& app, const std::string& req, const json& args);

// The body of a request thread: answers and writes exactly one reply line (or drops it when the
// write fails).
void handle_shell_request(std::shared_ptr<ShellApp> app, std::shared_ptr<EngineLink> link,
                          uint64_t rid, std::string req, json args);

// The stored secret, "" when none is stored, or the error text.
CallResult read_secret(ShellApp& app, const std::string& name);

}  // namespace shell
