// MIME parsing of arbitrary messages (headers quick and full, the whole message with its text and
// attachments, snippets), and a message built from parts of the input and parsed back.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "src/integrations/mail/mime/mime.hpp"
#include "tests/fuzz/fuzz_support.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace mail = nivora::mail;
  const auto bytes = nivora::fuzz::as_text(data, size);
  (void)mail::parse_message_headers(bytes);
  (void)mail::quick_message_headers(bytes);
  auto parsed = mail::parse_full_message(bytes, 1 << 16);
  for (std::size_t i = 0; i < parsed.attachments.size() && i < 4; ++i) (void)mail::extract_attachment(bytes, i);
  (void)mail::mime_snippet(bytes, std::string("utf-8"), std::string("quoted-printable"), 200);
  (void)mail::html_to_text(bytes);
  (void)mail::split_address_list(bytes.substr(0, 200));
  (void)mail::check_mail_address(bytes.substr(0, 100));
  (void)mail::safe_file_name(bytes.substr(0, 100));

  // Building: the input split at its first two line feeds into a subject, a recipient and a body.
  const auto first = bytes.find('\n');
  const auto second = first == bytes.npos ? bytes.npos : bytes.find('\n', first + 1);
  mail::ComposeArgs args;
  args.sender = "Отправитель <sender@example.org>";
  args.subject = std::string(bytes.substr(0, first));
  args.recipients = {first == bytes.npos ? std::string("to@example.org")
                                         : std::string(bytes.substr(first + 1, second - first - 1))};
  args.body = second == bytes.npos ? std::string() : std::string(bytes.substr(second + 1));
  auto built = mail::build_mime_message(args);
  if (!built) return 0;
  (void)mail::parse_full_message(built->bytes, 1 << 20);
  (void)mail::draft_envelope(mail::draft_storage_bytes(built->bytes, {"hidden@example.org"}), "sender@example.org");
  return 0;
}
