// Letters and digits of any script, for names made safe to store.
#pragma once

namespace nivora::conversations {

[[nodiscard]] bool is_letter_or_digit(char32_t c);

}  // namespace nivora::conversations
