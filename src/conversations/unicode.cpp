// Letters and digits through the C library's UTF-8 character classes (full Unicode tables).
#include "src/conversations/unicode.hpp"

#include <locale.h>
#include <wctype.h>

namespace nivora::conversations {
namespace {

locale_t utf8_locale() {
  static const locale_t locale = [] {
    locale_t made = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return made != static_cast<locale_t>(nullptr) ? made
                                                  : newlocale(LC_CTYPE_MASK, "C", static_cast<locale_t>(nullptr));
  }();
  return locale;
}

}  // namespace

bool is_letter_or_digit(char32_t c) {
  return iswalnum_l(static_cast<wint_t>(c), utf8_locale()) != 0;
}

}  // namespace nivora::conversations
