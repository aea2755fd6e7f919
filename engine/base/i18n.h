// The engine's own texts in the interface language. Sources are Turkish; the table holds the
// five other languages.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

#include "util/format.h"

namespace kvt {

// The six language codes, in order, and their Turkish names.
struct Language {
  const char* code;
  const char* name;
};
const Language* languages(size_t& n);
// The Turkish name of a code ("" for an unknown code).
std::string languageName(std::string_view code);

// The language of engine-written texts: ui_lang, else locale, else "tr".
std::string uiLang();
// The translation of a Turkish source text into lang (English when lang has none).
std::string translate(std::string_view text, std::string_view lang);
std::string L(std::string_view text);
template <class... A>
std::string Lf(std::string_view tmpl, const A&... a) {
  return format(L(tmpl), a...);
}

// Weekday name (Sunday = 0) in a language.
std::string weekdayName(std::string_view lang, int wday);
// Weekday and date in the interface language's style, of a local broken-down time.
std::string custDay(const std::tm& t);
std::string custDayIn(std::string_view lang, const std::tm& t);

}  // namespace kvt
