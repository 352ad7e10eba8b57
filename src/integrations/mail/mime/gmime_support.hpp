// GMime set-up and the owning pointers the mail MIME code uses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

#include "src/integrations/mail/arriving_bytes.hpp"

namespace nivora::mail::gmime {

// GMime's one-time initialisation; every entry point calls it first.
void ensure_initialised();

struct ObjectUnref {
  void operator()(void* object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using Ref = std::unique_ptr<T, ObjectUnref>;

// A message parsed in place from bytes the caller keeps: GMime reads them through a memory stream
// that borrows them instead of copying (a whole fetched message is megabytes), and the parts refer
// into them. It must not outlive the bytes. Null when GMime makes no message of them.
class BorrowedMessage {
 public:
  explicit BorrowedMessage(std::string_view bytes);
  // Parsed from bytes that are still arriving: the parser waits for each piece it reaches. The parts
  // refer into the bytes' final place, like above.
  explicit BorrowedMessage(ArrivingBytes& bytes);
  ~BorrowedMessage();
  BorrowedMessage(const BorrowedMessage&) = delete;
  BorrowedMessage& operator=(const BorrowedMessage&) = delete;

  [[nodiscard]] GMimeMessage* get() const { return message_.get(); }
  explicit operator bool() const { return message_ != nullptr; }

 private:
  GByteArray* borrowed_ = nullptr;  // wraps the caller's bytes; never owns or frees them
  Ref<GMimeMessage> message_;
};

[[nodiscard]] BorrowedMessage parse_message(std::string_view bytes);
// A part's content as it lies in the parsed bytes, when it needs no decoding (no base64, quoted-printable
// or uuencode) and the parser keeps it in memory; it stays valid while the message does.
[[nodiscard]] std::optional<std::string_view> undecoded_content(GMimePart* part);
// The size of a part's decoded content (transfer encoding undone), without keeping the content.
[[nodiscard]] std::size_t decoded_size(GMimePart* part);
// A part's decoded content (transfer encoding undone).
[[nodiscard]] std::string decoded_content(GMimePart* part);
// Takes and frees a g_malloc'ed string.
[[nodiscard]] std::string take_string(char* text);

}  // namespace nivora::mail::gmime
