/*
 * Pins the interface language choice, text lookup and customer-facing dates by exact output. The
 * first test writes settings through an EngineDb environment and checks that later lookups follow
 * them. The second passes the language explicitly, so it needs no settings.
 */
#include <gtest/gtest.h>

#include "base/i18n.h"
#include "base/settings.h"
#include "test_env.h"

namespace kvt {
namespace {

std::tm sunday5March2023() {
  std::tm t{};
  // std::tm counts years from 1900 and months from 0, so 123 and 2 mean March 2023; weekday 0 is
  // Sunday.
  t.tm_year = 123;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_wday = 0;
  return t;
}

TEST(I18n, LanguageChoiceAndLookup) {
  testing::EngineDb env;
  EXPECT_EQ(uiLang(), "tr");
  EXPECT_EQ(L("Evet"), "Evet");
  // "xx" is not accepted as a language, so the locale decides and the result is "es".
  setSettings(json{{"ui_lang", "xx"}, {"locale", "es"}});
  EXPECT_EQ(uiLang(), "es");
  EXPECT_EQ(L("Evet"), "Sí");
  setSettings(json{{"ui_lang", "pt"}});
  EXPECT_EQ(L("Evet"), "Sim");
  // A text with no translation comes back unchanged.
  EXPECT_EQ(L("kendi metnim"), "kendi metnim");
  struct Case {
    const char* lang;
    const char* yes;
  } cases[] = {{"en", "Yes"}, {"es", "Sí"}, {"pt", "Sim"}, {"id", "Ya"}, {"ar", "نعم"}, {"tr", "Evet"}};
  for (const auto& c : cases) EXPECT_EQ(translate("Evet", c.lang), c.yes) << c.lang;

  setSettings(json{{"ui_lang", "en"}});
  std::string order = Lf("🛒 Yeni sipariş #%d\n%s\nAd: %s\nTel: %s\nAdres: %s\nÖdeme: %s", 12, "2 x Elbise", "Ayşe",
                         "0555", "Kadıköy", "Kapıda");
  EXPECT_EQ(order, "🛒 New order #12\n2 x Elbise\nName: Ayşe\nPhone: 0555\nAddress: Kadıköy\nPayment: Kapıda");
  EXPECT_EQ(L("(Bu tür hatırlatmaları istemiyorsanız \"dur\" yazmanız yeterli.)"),
            "(Don't want reminders like this? Just reply \"stop\".)");
  EXPECT_EQ(custDay(sunday5March2023()), "Sunday Mar 5, 2023");
}

TEST(I18n, DayStyles) {
  std::tm t = sunday5March2023();
  EXPECT_EQ(custDayIn("en", t), "Sunday Mar 5, 2023");
  EXPECT_EQ(custDayIn("tr", t), "Pazar 05.03.2023");
  EXPECT_EQ(custDayIn("id", t), "Minggu 05/03/2023");
  EXPECT_EQ(custDayIn("ar", t), "الأحد 05/03/2023");
  EXPECT_EQ(languageName("pt"), "Portekizce (Brezilya)");
}

}  // namespace
}  // namespace kvt
