#include "types/jid.h"

#include <charconv>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <vector>

#include "types/user_address.h"
#include "util/format.h"

namespace wa {

namespace {

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    if (at == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

// A signed decimal integer (optional sign) that must fill the whole text.
kvt::Result<int64_t> parseInt(std::string_view s) {
  std::string_view digits = s;
  bool neg = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    neg = digits[0] == '-';
    digits.remove_prefix(1);
  }
  if (digits.empty() || digits[0] == '+' || digits[0] == '-')
    return kvt::errorf("parsing %q: invalid syntax", s);
  uint64_t mag = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), mag);
  if (ec == std::errc::result_out_of_range)
    return kvt::errorf("parsing %q: value out of range", s);
  if (ec != std::errc() || p != digits.data() + digits.size())
    return kvt::errorf("parsing %q: invalid syntax", s);
  constexpr uint64_t maxPos = static_cast<uint64_t>(INT64_MAX);
  if (mag > maxPos + (neg ? 1 : 0)) return kvt::errorf("parsing %q: value out of range", s);
  if (neg) return static_cast<int64_t>(0 - mag);
  return static_cast<int64_t>(mag);
}

// Reduces a parsed number to the field's width, as the text form has always been read.
template <class T>
T reduce(int64_t v) {
  return static_cast<T>(static_cast<uint64_t>(v));
}

kvt::Error deviceError(const kvt::Error& cause) {
  return kvt::errorf("failed to parse device from JID: %w", cause);
}

bool allDigits(std::string_view s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

std::shared_mutex botMu;
std::shared_ptr<const BotRows>& installedBots() {
  static std::shared_ptr<const BotRows> rows = std::make_shared<const BotRows>(BuiltInBotRows());
  return rows;
}

}  // namespace

std::string_view DBValueTypeName(const DBValue& v) {
  switch (v.index()) {
    case 0: return "<nil>";
    case 1: return "int64";
    case 2: return "float64";
    case 3: return "string";
    default: return "[]uint8";
  }
}

std::string ProtocolAddress::String() const { return kvt::format("%s:%d", Name, DeviceID); }

std::string JID::String() const {
  if (Server.empty()) return "";
  if (RawAgent != 0) return kvt::format("%s.%d:%d@%s", User, RawAgent, Device, Server);
  if (Device != 0) return kvt::format("%s:%d@%s", User, Device, Server);
  if (User.empty()) return Server;
  return User + "@" + Server;
}

std::string JID::ADString() const {
  return kvt::format("%s.%d:%d@%s", User, RawAgent, Device, Server);
}

uint8_t JID::ActualAgent() const {
  if (Server == DefaultUserServer) return 0;
  if (Server == HiddenUserServer) return 1;
  if (Server == HostedServer) return 128;
  if (Server == HostedLIDServer) return 129;
  return RawAgent;
}

uint64_t JID::UserInt() const {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(User.data(), User.data() + User.size(), v);
  if (User.empty() || ec != std::errc() || p != User.data() + User.size()) return 0;
  return v;
}

JID JID::ToNonAD() const {
  JID j;
  j.User = User;
  j.Integrator = Integrator;
  j.Server = Server;
  return j;
}

std::string JID::SignalAddressUser() const {
  uint8_t agent = ActualAgent();
  if (agent == 0) return User;
  return kvt::format("%s_%d", User, agent);
}

ProtocolAddress JID::SignalAddress() const { return {SignalAddressUser(), Device}; }

bool JID::IsBroadcastList() const { return Server == BroadcastServer && User != "status"; }

bool JID::IsBot() const {
  return (Server == DefaultUserServer && Device == 0 && IsBotPhoneUser(User)) ||
         Server == BotServer;
}

kvt::Error JID::UnmarshalText(std::string_view text) {
  auto r = ParseJID(text);
  if (r.err) return r.err;
  *this = std::move(r.value);
  return {};
}

kvt::Error JID::Scan(const DBValue& v) {
  if (std::holds_alternative<std::monostate>(v)) return {};
  if (auto* s = std::get_if<std::string>(&v)) return UnmarshalText(*s);
  if (auto* b = std::get_if<DBBlob>(&v)) return UnmarshalText(b->bytes);
  return kvt::errorf("unsupported type %T for scanning JID", kvt::TypeName{DBValueTypeName(v)});
}

DBValue JID::Value() const {
  if (IsEmpty()) return std::monostate{};
  return String();
}

kvt::Result<JID> ParseJID(std::string_view text) {
  JID j;
  auto parts = split(text, '@');
  if (parts.size() == 1) {
    j.Server = std::string(text);
    return j;
  }
  std::string_view user = parts[0];
  j.Server = std::string(parts[1]);
  if (user.find('.') != std::string_view::npos) {
    auto dot = split(user, '.');
    if (dot.size() != 2) return kvt::Result<JID>(j, kvt::Error("unexpected number of dots in JID"));
    j.User = std::string(dot[0]);
    auto colon = split(dot[1], ':');
    if (colon.size() > 2)
      return kvt::Result<JID>(j, kvt::Error("unexpected number of colons in JID"));
    auto agent = parseInt(colon[0]);
    if (agent.err) return kvt::Result<JID>(j, deviceError(agent.err));
    j.RawAgent = reduce<uint8_t>(agent.value);
    if (colon.size() == 2) {
      auto dev = parseInt(colon[1]);
      if (dev.err) return kvt::Result<JID>(j, deviceError(dev.err));
      j.Device = reduce<uint16_t>(dev.value);
    }
  } else if (user.find(':') != std::string_view::npos) {
    auto colon = split(user, ':');
    if (colon.size() != 2)
      return kvt::Result<JID>(j, kvt::Error("unexpected number of colons in JID"));
    j.User = std::string(colon[0]);
    auto dev = parseInt(colon[1]);
    if (dev.err) return kvt::Result<JID>(j, deviceError(dev.err));
    j.Device = reduce<uint16_t>(dev.value);
  } else {
    j.User = std::string(user);
  }
  return j;
}

const JID& ServerRootJID() {
  static const JID j("", DefaultUserServer);
  return j;
}
const JID& GroupRootJID() {
  static const JID j("", GroupServer);
  return j;
}
const JID& StatusBroadcastAddress() {
  static const JID j("status", BroadcastServer);
  return j;
}
const JID& ZeroUserJID() {
  static const JID j("0", DefaultUserServer);
  return j;
}
const JID& WASABotJID() {
  static const JID j("1807055946647697", BotServer);
  return j;
}

bool IsUserAddress(const JID& j) {
  if (j.User.empty() || j.User.find('@') != std::string::npos) return false;
  for (std::string_view server : {DefaultUserServer, HiddenUserServer, HostedServer, HostedLIDServer,
                                  BotServer, MessengerServer, InteropServer})
    if (j.Server == server) return true;
  return false;
}

bool IsBotPhoneUser(std::string_view user) {
  if (user.size() == 11 && user.substr(0, 7) == "1313555") return allDigits(user.substr(7), 4);
  if (user.size() == 11 && user.substr(0, 9) == "131655500") return allDigits(user.substr(9), 2);
  return false;
}

const BotRows& BuiltInBotRows() {
  static const BotRows rows = {
      {"867051314767696", "13135550002"},  {"1061492271844689", "13135550005"},
      {"245886058483988", "13135550009"},  {"1175736513679463", "13135559120"},
      {"491811473512352", "13165550064"},
  };
  return rows;
}

void InstallBotRows(const BotRows& extra) {
  auto rows = std::make_shared<BotRows>(BuiltInBotRows());
  for (const auto& [bot, phone] : extra) (*rows)[bot] = phone;
  std::unique_lock lk(botMu);
  installedBots() = std::move(rows);
}

JID BotPhoneJID(const JID& bot) {
  if (bot.Server != BotServer) return {};
  std::shared_ptr<const BotRows> rows;
  {
    std::shared_lock lk(botMu);
    rows = installedBots();
  }
  auto it = rows->find(bot.User);
  if (it == rows->end()) return {};
  return JID(it->second, DefaultUserServer);
}

}  // namespace wa

size_t std::hash<wa::JID>::operator()(const wa::JID& j) const noexcept {
  size_t h = std::hash<std::string>()(j.User);
  h = h * 31 + std::hash<std::string>()(j.Server);
  h = h * 31 + (static_cast<size_t>(j.RawAgent) << 32 | static_cast<size_t>(j.Device) << 16 |
                j.Integrator);
  return h;
}
