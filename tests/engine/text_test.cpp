/*
 * Runs the text helpers over a table of Turkish, Greek, Cyrillic and accented Latin strings, then
 * over single trimming and rune-counting cases.
 */
#include <gtest/gtest.h>

#include "text.h"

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
  // Both functions get the same input, so rows show where they part: "Istanbul" folds to a dotted
  // i but lowercases to a dotless one.
  for (const auto& c : cases) {
    EXPECT_EQ(trFold(c.in), c.fold) << c.in;
    EXPECT_EQ(trLower(c.in), c.lower) << c.in;
  }
  EXPECT_EQ(trimSpace("\u00a0 a b \n"), "a b");
  // The limit counts runes: "çok" is 3 runes but 4 bytes in UTF-8.
  EXPECT_EQ(cutRunesTo("çok güzel", 3), "çok");
  EXPECT_EQ(runeLen("çok"), 3u);
}

}  // namespace
}  // namespace kvt
