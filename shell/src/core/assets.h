// The interface's files as the shell serves them to its web view.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

// The interface is served under its own scheme, the engine's media under another.
inline constexpr const char* kUiScheme = "kvt-app";
inline constexpr const char* kMediaScheme = "kvt";
inline constexpr const char* kPageAddress = "kvt-app://localhost/index.html";

// The content security policy sent with every interface response. Connections are allowed to
// the page's own origin only (the notices viewer fetches a file of it); the engine's developer
// HTTP interface stays unreachable. No other document may frame the interface, and no form or
// base element may send the page elsewhere.
inline constexpr const char* kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: kvt: http://kvt.localhost; "
    "media-src 'self' kvt: http://kvt.localhost; style-src 'self' 'unsafe-inline'; "
    "script-src 'self'; connect-src 'self'; frame-ancestors 'none'; form-action 'none'; "
    "base-uri 'none'";

// True for an address of the interface itself ("kvt-app://localhost/..."): the only documents
// the view may show and the only ones whose commands reach the engine. Anything else (a web
// page, a local file, the media scheme, about: and data: documents) is foreign.
bool is_interface_address(std::string_view uri);

// The relative file path for a request path under the interface folder: percent-decoding
// first, then refusing anything that could leave the folder. "/" means "index.html".
std::optional<std::string> asset_relative_path(std::string_view uri_path);

// The content type for a file name, by its extension.
std::string asset_content_type(std::string_view file);

}  // namespace shell
