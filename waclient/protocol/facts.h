// The WhatsApp service's facts in one immutable record: token dictionaries, the root of trust
// for the server's certificate chain, the bot table, addresses and link prefixes. A small part
// is built in; the rest comes from an owner-supplied protocol file, since these values are the
// service's own and are not shipped with the program.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/error.h"

namespace wa::protocol {

inline constexpr size_t kSingleByteSize = 236;  // entry 0 is the empty item, never a token
inline constexpr size_t kDoubleByteDicts = 4;
inline constexpr size_t kDoubleByteSize = 256;
inline constexpr size_t kRootKeySize = 32;

// The service's own values that are fixed here.
inline constexpr std::string_view kDefaultUserServer = "s.whatsapp.net";
inline constexpr std::string_view kChatURL = "wss://web.whatsapp.com/ws/chat";
inline constexpr std::string_view kOrigin = "https://web.whatsapp.com";
inline constexpr std::string_view kQRLinkPrefix = "https://wa.me/settings/linked_devices#";
inline constexpr std::array<std::string_view, 2> kBusinessMessageLinkPrefixes = {
    "https://wa.me/message/", "https://api.whatsapp.com/message/"};
inline constexpr std::array<std::string_view, 2> kContactQRLinkPrefixes = {
    "https://wa.me/qr/", "https://api.whatsapp.com/qr/"};

// The bot table: the user of a JID on the "bot" server to the phone-number user that stands
// for the same bot. The same map type as the JID layer's table, which takes it as it is.
using BotRows = std::map<std::string, std::string, std::less<>>;

struct Facts {
  // Empty texts are unknown entries: they are never used to encode, and decoding one fails.
  std::array<std::string, kSingleByteSize> single{};
  std::array<std::array<std::string, kDoubleByteSize>, kDoubleByteDicts> dbl{};
  std::string rootKey;                  // 32 bytes; empty when not configured
  std::optional<uint32_t> issuerSerial;  // the intermediate certificate's issuer serial
  BotRows bots;
  // The sticker-pack metadata endpoint, "host" or "host:port" (HTTPS); empty when not configured.
  std::string stickerPackHost;
  std::string chatURL{kChatURL};
  std::string origin{kOrigin};
  std::string defaultUserServer{kDefaultUserServer};
};

// The built-in facts: the fixed dictionary positions and bot rows, no root key, no serial.
std::shared_ptr<const Facts> builtIn();

// Checks what every consumer relies on: entry 0 empty, no text twice in the five lists, the
// built-in positions and bot rows unchanged, a root key of 32 bytes when set, no empty bot
// user, a sticker-pack host that is a bare host name with an optional port. Test code that builds its own facts checks them with this too.
kvt::Error validate(const Facts& f);

// The facts for a client: the built-in ones when path is empty, else the built-in ones
// completed by the protocol file at path. A path that is set but cannot be read, and a file
// that breaks any rule of validate or of the file format, give an error, never a fallback.
kvt::Result<std::shared_ptr<const Facts>> load(const std::string& path);

// The same from the file's text (the file's JSON object).
kvt::Result<std::shared_ptr<const Facts>> parse(std::string_view json);

}  // namespace wa::protocol
