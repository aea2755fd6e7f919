// WhatsApp addresses: the JID record, its text form, the servers, Signal address users, bots
// and the conversions to and from database values.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <variant>

#include "util/error.h"

namespace wa {

// Servers.
inline constexpr std::string_view DefaultUserServer = "s.whatsapp.net";  // phone numbers
inline constexpr std::string_view LegacyUserServer = "c.us";
inline constexpr std::string_view GroupServer = "g.us";
inline constexpr std::string_view BroadcastServer = "broadcast";
inline constexpr std::string_view HiddenUserServer = "lid";
inline constexpr std::string_view NewsletterServer = "newsletter";
inline constexpr std::string_view BotServer = "bot";
inline constexpr std::string_view MessengerServer = "msgr";
inline constexpr std::string_view InteropServer = "interop";
inline constexpr std::string_view HostedServer = "hosted";
inline constexpr std::string_view HostedLIDServer = "hosted.lid";

// A database cell as the SQL layer passes it: NULL, integer, real, text or bytes.
struct DBBlob {
  std::string bytes;
  bool operator==(const DBBlob&) const = default;
};
using DBValue = std::variant<std::monostate, int64_t, double, std::string, DBBlob>;
// The type name a value of this kind is reported under ("int64", "float64", "string", "[]uint8").
std::string_view DBValueTypeName(const DBValue& v);

// The address of one device in the Signal protocol library's terms.
struct ProtocolAddress {
  std::string Name;
  uint32_t DeviceID = 0;
  // "name:device", the key of identities, sessions and sender keys.
  std::string String() const;
  bool operator==(const ProtocolAddress&) const = default;
};

struct JID {
  std::string User;
  uint8_t RawAgent = 0;
  uint16_t Device = 0;
  uint16_t Integrator = 0;
  std::string Server;

  JID() = default;
  JID(std::string user, std::string_view server)
      : User(std::move(user)), Server(server) {}
  JID(std::string user, uint8_t agent, uint16_t device, std::string_view server)
      : User(std::move(user)), RawAgent(agent), Device(device), Server(server) {}

  // user[.agent:device]@server, user:device@server, user@server or the server alone.
  std::string String() const;
  // Always user.agent:device@server.
  std::string ADString() const;
  // The domain agent of the server, falling back to RawAgent.
  uint8_t ActualAgent() const;
  // The user part as an unsigned number; 0 when it is not one.
  uint64_t UserInt() const;
  JID ToNonAD() const;
  // The user, with "_<agent>" appended when the server's agent is not 0.
  std::string SignalAddressUser() const;
  ProtocolAddress SignalAddress() const;
  bool IsBroadcastList() const;
  bool IsBot() const;
  bool IsEmpty() const { return Server.empty(); }
  bool IsZero() const { return Server.empty(); }

  std::string MarshalText() const { return String(); }
  // Replaces *this on success; leaves it unchanged on failure.
  kvt::Error UnmarshalText(std::string_view text);
  // NULL leaves *this unchanged; text and bytes are parsed; anything else is an error.
  kvt::Error Scan(const DBValue& v);
  // NULL for the empty JID, else the text form.
  DBValue Value() const;

  bool operator==(const JID&) const = default;
  auto operator<=>(const JID&) const = default;
};

// Parses the text form. Never throws; on error the returned JID is not to be used.
kvt::Result<JID> ParseJID(std::string_view text);

// Fixed addresses.
const JID& ServerRootJID();
const JID& GroupRootJID();
const JID& StatusBroadcastAddress();
const JID& ZeroUserJID();
const JID& WASABotJID();

// Phone-number users that stand for bots: "1313555" and four digits, or "131655500" and two.
bool IsBotPhoneUser(std::string_view user);

// The table from bot-server users to the phone-number users that stand for the same bots. A
// few rows are built in; the protocol facts install the rest at start with InstallBotRows.
using BotRows = std::map<std::string, std::string, std::less<>>;
const BotRows& BuiltInBotRows();
// Replaces the installed rows by the built-in ones plus these (a row given here wins).
void InstallBotRows(const BotRows& extra);
// The phone-number JID of a bot-server JID, or the empty JID when it is not in the table.
JID BotPhoneJID(const JID& bot);

}  // namespace wa

template <>
struct std::hash<wa::JID> {
  size_t operator()(const wa::JID& j) const noexcept;
};
