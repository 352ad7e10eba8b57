// GMime set-up and the owning pointers the mail MIME code uses.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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
// Base64 counts of a message's bytes made block by block while they arrive (the receiving side waits
// for the server most of the time): a part's decoded size is then summed from them instead of counted
// after the last byte.
class ArrivalCensus {
 public:
  struct Counts {
    std::size_t symbols = 0, equals = 0, breaks = 0;
    Counts& operator+=(const Counts& other) {
      symbols += other.symbols;
      equals += other.equals;
      breaks += other.breaks;
      return *this;
    }
  };
  static constexpr std::size_t kBlock = 16 * 1024;
  explicit ArrivalCensus(const char* base) : base_(base) {}
  // Counts every whole block that lies within the first `received` bytes and is not counted yet.
  void advance(std::size_t received);
  // The counts of `window`, which lies within the bytes: the blocks counted so far, the rest directly.
  [[nodiscard]] Counts over(std::string_view window) const;

 private:
  const char* base_;
  std::vector<Counts> blocks_;
};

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
  // The counts made while the bytes arrived; none for bytes that were there whole.
  [[nodiscard]] const ArrivalCensus* census() const { return census_.get(); }
  explicit operator bool() const { return message_ != nullptr; }

 private:
  GByteArray* borrowed_ = nullptr;  // wraps the caller's bytes; never owns or frees them
  Ref<GMimeMessage> message_;
  std::unique_ptr<ArrivalCensus> census_;
};

// How many bytes the lines at the start of a message take that begin with a blank: they continue no
// field, and the parser is given the bytes after them.
[[nodiscard]] std::size_t leading_continuation_lines(std::string_view bytes);
[[nodiscard]] BorrowedMessage parse_message(std::string_view bytes);
// A part's content as it lies in the parsed bytes, when it needs no decoding (no base64, quoted-printable
// or uuencode) and the parser keeps it in memory; it stays valid while the message does.
[[nodiscard]] std::optional<std::string_view> undecoded_content(GMimePart* part);
// The size of a part's decoded content (transfer encoding undone), without keeping the content; with the
// counts made while the message arrived, when there are.
[[nodiscard]] std::size_t decoded_size(GMimePart* part, const ArrivalCensus* census = nullptr);
// Mends the content of a part whose transfer encoding GMime would decode short (unpadded base64 at its
// end, uuencoded lines that lost their trailing blanks); the part then holds the mended copy.
void mend_transfer_encoding(GMimePart* part, const ArrivalCensus* census = nullptr);
// A part's decoded content (transfer encoding undone).
[[nodiscard]] std::string decoded_content(GMimePart* part);
// Takes and frees a g_malloc'ed string.
[[nodiscard]] std::string take_string(char* text);

}  // namespace nivora::mail::gmime
