// The dictionary positions and bot rows that are fixed in the program (private to protocol/).
#pragma once

#include <array>
#include <cstdint>
#include <string_view>
#include <utility>

namespace wa::protocol {

// Single-byte entry 3 is the phone-number JID server (kDefaultUserServer).
inline constexpr std::array<std::pair<uint8_t, std::string_view>, 29> kFixedSingle = {{
    {1, "xmlstreamstart"}, {2, "xmlstreamend"}, {4, "type"},      {5, "participant"},
    {6, "from"},           {7, "receipt"},      {8, "id"},        {9, "notification"},
    {11, "status"},        {17, "to"},          {19, "message"},  {20, "result"},
    {21, "class"},         {22, "xmlns"},       {25, "iq"},       {26, "t"},
    {27, "ack"},           {28, "g.us"},        {29, "enc"},      {31, "presence"},
    {41, "get"},           {45, "0"},           {85, "1"},        {86, "ping"},
    {87, "w:p"},           {118, "lid"},        {155, "true"},    {204, "msgr"},
    {235, "screen_height"},
}};

// One fixed text and its place in the double-byte dictionaries: it is stored at dbl[dict][index].
struct FixedDouble {
  // Must stay below kDoubleByteDicts, since builtIn and validate index with it unchecked.
  uint8_t dict;
  // The type's range of 0 to 255 matches kDoubleByteSize exactly.
  uint8_t index;
  std::string_view text;
};
// The count must equal the number of rows. A larger one would add a zeroed row, and builtIn would
// then overwrite entry 0/0 with an empty text.
inline constexpr std::array<FixedDouble, 6> kFixedDouble = {{
    {0, 0, "read-self"}, {1, 0, "reject"}, {2, 0, "64"}, {3, 0, "1724"}, {0, 15, "false"},
    {0, 121, "5"},
}};

// The bot user comes first and its phone-number user second.
inline constexpr std::array<std::pair<std::string_view, std::string_view>, 5> kFixedBots = {{
    {"867051314767696", "13135550002"},
    {"1061492271844689", "13135550005"},
    {"245886058483988", "13135550009"},
    {"1175736513679463", "13135559120"},
    {"491811473512352", "13165550064"},
}};

}  // namespace wa::protocol
