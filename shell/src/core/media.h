// The "kvt" scheme: one file of the engine's media folder per request, chosen by its base name.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace shell {

struct MediaResponse {
  int status = 404;
  std::string content_type;  // empty on 404
  std::string body;
};

// The file name a request path asks for: leading slashes and one "m/" dropped, percent-decoded,
// split at "/" and "\", the last component. nullopt when there is no plain name or the name
// holds a NUL or another control character.
std::optional<std::string> media_file_name(std::string_view uri_path);

// By the lower-cased text after the name's last ".".
std::string media_content_type(std::string_view name);

// An opened media file, for streaming: fd (owned by the caller) at offset 0 and its size when
// status is 200; fd -1 otherwise.
struct MediaFile {
  int status = 404;
  std::string content_type;
  int fd = -1;
  long long size = 0;
};

// Opens the file a request path asks for; media_dir is empty until the engine's first "ready".
// The file is opened inside the folder without following a link, and only a regular file is
// served. Never blocks on a pipe or device.
MediaFile open_media(std::string_view uri_path, const std::optional<std::string>& media_dir);

// The same answer read whole.
MediaResponse serve_media(std::string_view uri_path, const std::optional<std::string>& media_dir);

}  // namespace shell
