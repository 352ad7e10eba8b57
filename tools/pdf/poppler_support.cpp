// poppler reports errors through one process-wide callback; each thread collects its own.
#include "tools/pdf/poppler_support.hpp"

#include <poppler/cpp/poppler-global.h>

#include <mutex>

namespace nivora::tools::pdf {
namespace {

// Routes poppler's messages to the innermost collector of the current thread: the constructor
// points this at its own string and the destructor restores the previous one, so nested collectors
// must end in reverse order.
thread_local std::string* current_sink = nullptr;

void on_poppler_error(const std::string& message, void*) {
  if (current_sink == nullptr) return;
  std::string text = message;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  // Tested before appending, so one message may carry the sink past 2000 bytes; later ones are
  // dropped.
  if (text.empty() || current_sink->size() > 2000) return;
  if (!current_sink->empty()) *current_sink += "; ";
  *current_sink += text;
}

}  // namespace

PopplerErrors::PopplerErrors() : previous_(current_sink) {
  static std::once_flag installed;
  std::call_once(installed, [] { poppler::set_debug_error_function(&on_poppler_error, nullptr); });
  current_sink = &collected_;
}

PopplerErrors::~PopplerErrors() {
  current_sink = previous_;
}

std::string PopplerErrors::text(const std::string& fallback) const {
  return collected_.empty() ? fallback : collected_;
}

}  // namespace nivora::tools::pdf
