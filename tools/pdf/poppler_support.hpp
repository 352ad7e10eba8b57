// What poppler tells while a document is loaded on this thread, for the messages of a failed load.
#pragma once

#include <string>

namespace nivora::tools::pdf {

// Collects poppler's error messages on the current thread for its lifetime.
class PopplerErrors {
 public:
  PopplerErrors();
  ~PopplerErrors();
  PopplerErrors(const PopplerErrors&) = delete;
  PopplerErrors& operator=(const PopplerErrors&) = delete;

  // The messages joined with "; ", or `fallback` when there were none.
  [[nodiscard]] std::string text(const std::string& fallback) const;

 private:
  std::string collected_;
  std::string* previous_;
};

}  // namespace nivora::tools::pdf
