// The MIME type of a resource of unknown type, judged from its first bytes the way web
// browsers sniff it (HTML and scriptable types included, then images, audio and video,
// archives, and text against binary data). Used for media whose declared type is not trusted.
#pragma once

#include <string>
#include <string_view>

namespace kvt {

// "image/png", "application/ogg", "text/plain", ...; "application/octet-stream" for binary
// data it does not recognise. Reads at most the first 1445 bytes.
std::string sniffMime(std::string_view data);

}  // namespace kvt
