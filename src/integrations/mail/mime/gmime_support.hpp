// GMime set-up and the owning pointers the mail MIME code uses.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <gmime/gmime.h>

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

// The message parsed from bytes, or null when GMime makes none of them.
[[nodiscard]] Ref<GMimeMessage> parse_message(std::string_view bytes);
// A part's decoded content (transfer encoding undone).
[[nodiscard]] std::string decoded_content(GMimePart* part);
// Takes and frees a g_malloc'ed string.
[[nodiscard]] std::string take_string(char* text);

}  // namespace nivora::mail::gmime
