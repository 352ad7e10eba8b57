// IMAP server responses: the reader and parser under their caps, body structures, mailbox names in
// modified UTF-7 and internal dates.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "src/integrations/mail/engine/imap_commands.hpp"
#include "src/integrations/mail/net/imap_response.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

std::size_t count_values(const nivora::mail::ImapValue& value) {
  std::size_t count = 1;
  for (const auto& item : value.items) count += count_values(item);
  return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mail = nivora::mail;
  const auto input = nivora::fuzz::as_text(data, size);
  mail::ResponseLimits limits;
  limits.max_line = 4096;
  limits.max_literal = 1 << 16;
  limits.max_total = 1 << 18;
  limits.max_depth = 16;
  limits.max_values = 5000;
  for (const auto& response : mail::parse_all_responses(input, limits)) {
    if (!response) continue;
    std::size_t values = 0;
    for (const auto& value : response->values) {
      values += count_values(value);
      // A value past its cap means the reader let the server make it hold more than it may.
      if (value.text.size() > limits.max_literal + limits.max_line) std::abort();
      (void)mail::parse_body_structure(value);
    }
    if (values > limits.max_values) std::abort();
  }
  (void)mail::decode_modified_utf7(input.substr(0, 256));
  (void)mail::internal_date_rfc3339(input.substr(0, 64));
  return 0;
}
