// OpenSSL takes bytes as unsigned char; the library's buffers hold char.
#pragma once

namespace wa::crypto::detail {

inline unsigned char* u8(char* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* u8(const char* p) { return reinterpret_cast<const unsigned char*>(p); }

}  // namespace wa::crypto::detail
