// The interface's files as the shell serves them to its web view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The content security policy sent with every interface response. Connections are allowed to
// the page's own origin only (the notices viewer fetches a file of it); the engine's developer
// HTTP interface stays unreachable.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: kvt: http://kvt.localhost; "
    "media-src 'self' kvt: http://kvt.localhost; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'";

// The relative file path for a request path under the interface folder: percent-decoding
// first, then refusing anything that could leave the folder. "/" means "index.html".
std::optional<std::string> asset_relative_path(std::string_view uri_path);

// The content type for a file name, by its extension.
std::string asset_content_type(std::string_view file);

}  // namespace shell
