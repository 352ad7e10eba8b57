// Page hints for large buffers about to be filled: huge pages, and pages mapped in one go.
#pragma once

#include <cstddef>

namespace nivora::base {

// Asks the kernel to back a large buffer that is about to be filled with huge pages, so that first touching it
// costs one fault per 2 MB instead of one per 4 KB page (faults dominate filling fresh memory on virtual machines).
// Small buffers and systems without transparent huge pages are left as they are.
void prefer_huge_pages(void* data, std::size_t bytes);
// The same for a buffer that is about to be written whole: its pages are also mapped in one go, far cheaper than a
// fault on the first write to each of them.
void prepare_for_filling(void* data, std::size_t bytes);

}  // namespace nivora::base
