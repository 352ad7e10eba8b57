// Stand-ins for the PDF module that the loader must refuse: one without the table of entries, one
// whose table has another form.
#include "src/pdf_module/pdf_module.hpp"

#ifndef NIVORA_FIXTURE_WITHOUT_TABLE
extern "C" __attribute__((visibility("default"))) const nivora::pdf_module::Entries* nivora_pdf_module_entries() {
  static const nivora::pdf_module::Entries entries{
      nivora::pdf_module::kEntriesVersion + 1, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &entries;
}
#else
extern "C" __attribute__((visibility("default"))) int nivora_pdf_module_fixture_marker() {
  return 1;
}
#endif
