// The shell's own texts (dialog buttons, file filter names, the keep-awake reason) in the page's
// language, from the interface's translation table. The Turkish text is the key.
#pragma once

#include <string>
#include <string_view>

namespace shell {

inline constexpr const char* kKeepAwakeReason = "WhatsApp müşterilerine cevap veriliyor";

// The text in the language ("tr", "en", "es", "pt", "id", "ar"). Turkish and a text the table
// lacks give the key itself; an unknown language gives English.
std::string shell_text(std::string_view lang, std::string_view turkish);

}  // namespace shell
