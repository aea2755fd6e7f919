/*
 * Checks the text helpers and the JSON writer with tables of inputs and exact expected outputs;
 * the tests share no state. Folding and lower-casing run over the same rows, so their differences
 * show side by side. String escaping is compared with the library's own dump, while numbers are
 * held to fixed texts because the two writers differ there. Names from outside are cleaned first
 * and then cut by code points.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "base/json.h"
#include "base/text.h"

namespace kvt {
namespace {

TEST(Text, TurkishFolding) {
  struct Case {
    const char* in;
    const char* fold;
    const char* lower;
  } cases[] = {
      {"İSTANBUL", "istanbul", "istanbul"},
      {"Istanbul", "istanbul", "ıstanbul"},
      {"Saç Kesimi", "sac kesimi", "saç kesimi"},
      {"ŞİŞE, Çay & Ğ!", "sise, cay & g!", "şişe, çay & ğ!"},
      {"ÂLİ Îmar Ûmit", "ali imar umit", "âli îmar ûmit"},
      {"ÉCOLE Ωμέγα ПРИВЕТ", "école ωμέγα привет", "école ωμέγα привет"},
      {"LÜTFEN DURDUR!!!", "lutfen durdur!!!", "lütfen durdur!!!"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trFold(c.in), c.fold) << c.in;
    EXPECT_EQ(trLower(c.in), c.lower) << c.in;
  }
  EXPECT_EQ(trimSpace("\u00a0 a b \n"), "a b");
  // The limit counts code points: ç takes two bytes, so a cut at three bytes would give "ço".
  EXPECT_EQ(cutRunesTo("çok güzel", 3), "çok");
  EXPECT_EQ(runeLen("çok"), 3u);
}

// The engine's writer gives the library's compact text, whole reals written as integers.
TEST(JsonEncoding, SameTextAsTheLibraryWriter) {
  // The literal "a\x80" "b" is split because b is a hex digit and would otherwise join the escape.
  const std::string strings[] = {
      "", "düz metin", "tırnak \" ve \\ ters", "satır\nsekme\tgeri\r\b\f", std::string("sıfır\0bayt", 11),
      "\x01\x1f\x7f", "€ 𝄞 ş", "/ < > &",
      // ill-formed: a lone continuation, a cut sequence, an overlong form, a surrogate, above U+10FFFF
      "a\x80" "b", "kesik \xe2\x82", "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "son \xf0\x9d",
  };
  for (const auto& s : strings) {
    // The string is both key and value, so escaping is checked in both places.
    json v = {{"k", s}, {s, json::array({s, 1})}};
    // The replace handler is needed because the library's default throws on ill-formed UTF-8.
    SCOPED_TRACE(v.dump(-1, ' ', true, json::error_handler_t::replace));
    EXPECT_EQ(encodeJson(json(s)).value, json(s).dump(-1, ' ', false, json::error_handler_t::replace));
    EXPECT_EQ(encodeJson(v).value, v.dump(-1, ' ', false, json::error_handler_t::replace));
  }
  // Whole reals lose their fraction up to 2^53 (9007199254740992); the next double, ending in 994,
  // already gets an exponent.
  struct Case {
    json in;
    const char* out;
  } cases[] = {
      {json(nullptr), "null"},
      {json(true), "true"},
      {json::array(), "[]"},
      {json::object(), "{}"},
      {json(-9223372036854775807LL - 1), "-9223372036854775808"},
      {json(18446744073709551615ULL), "18446744073709551615"},
      {json(2.0), "2"},
      {json(-0.0), "0"},
      {json(9007199254740992.0), "9007199254740992"},
      {json(9007199254740994.0), "9.007199254740994e+15"},
      {json(0.1), "0.1"},
      {json(-1.5e-7), "-1.5e-07"},
      {json{{"b", {1.0, 2.5, json::object({{"c", nullptr}})}}, {"a", false}}, R"({"a":false,"b":[1,2.5,{"c":null}]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(encodeJson(c.in).value, c.out) << c.in.dump();
  // The library would write null for these; here one such number, even nested, fails the whole
  // encoding.
  for (double bad : {std::nan(""), HUGE_VAL, -HUGE_VAL})
    EXPECT_FALSE(encodeJson(json{{"x", {1, bad}}}).ok()) << bad;
}

TEST(Text, CleanOutsideName) {
  struct Case {
    // A std::string keeps the row with an embedded zero byte whole.
    std::string in;
    std::string out;
  } cases[] = {
      {"Ayşe Yılmaz", "Ayşe Yılmaz"},
      {"  Ali \t\n  Veli  ", "Ali Veli"},
      {"\u202Eredro\u202C Ali", "redro Ali"},                      // right-to-left override
      {"A\u200Eb\u200Fc\u2066d\u2069e\u061Cf\u202Ag", "Abcdefg"},  // bidi marks and isolates
      {"Z\u200Bero\u200C\u200D\u2060\u2064\uFEFFx\u00ADy", "Zeroxy"},  // format characters
      {std::string("a\0b\x01\x1b[31mc\x7f", 12) + "\u0085d\u009Be", "ab[31mc de"},  // C0/C1
      {"\xC3(ok\xFF", "\uFFFD(ok\uFFFD"},                         // invalid UTF-8
      {"\xE2\x82", "\uFFFD\uFFFD"},                                // cut off at the end
      {"\uFFFD\U0001F600", "\uFFFD\U0001F600"},
      {"\u202E\u200B \t", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanOutsideName(c.in), c.out) << c.in;

  // Cut to 100 code points, never inside a character, after the cleaning.
  std::string longName;
  // Each round adds one removed mark and one kept letter, so cutting before cleaning would leave
  // 50 letters, not 100.
  for (int i = 0; i < 50000; ++i) longName += "\u202Eş";
  std::string cut = cleanOutsideName(longName);
  EXPECT_EQ(runeLen(cut), kOutsideNameMax);
  std::string hundred;
  for (size_t i = 0; i < kOutsideNameMax; ++i) hundred += "ş";
  EXPECT_EQ(cut, hundred);
  // A cut that falls on a space leaves no trailing space.
  EXPECT_EQ(cleanOutsideName(std::string(99, 'a') + "  b"), std::string(99, 'a'));
}

}  // namespace
}  // namespace kvt
