// Large buffers that are filled once and soon freed: the request body of a
// large note, its copy in the store, a large answer. Each fresh 4 KiB page
// costs a page fault on first touch, and on a virtual machine thousands of
// them cost more than the copy that fills the buffer; asking the kernel for
// huge pages turns them into a handful. The memory is still freed as usual.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace quirelle {

// Below this a buffer keeps the kernel's default pages.
inline constexpr size_t kLargeBuffer = 4 << 20;

// Asks for huge pages for the whole 2 MiB blocks inside [p, p + n). Only a
// hint: where the kernel has none to give, nothing changes.
inline void AdviseLargeBuffer(void* p, size_t n) {
  constexpr uintptr_t kHuge = 2 << 20;
  if (n < kLargeBuffer) return;
  auto at = reinterpret_cast<uintptr_t>(p);
  uintptr_t begin = (at + kHuge - 1) & ~(kHuge - 1);
  uintptr_t end = (at + n) & ~(kHuge - 1);
  if (end > begin) {
    madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
  }
}

// Reserves room for `n` bytes in `s`, large room with the hint above.
inline void ReserveLarge(std::string& s, size_t n) {
  s.reserve(n);
  AdviseLargeBuffer(s.data(), s.capacity());
}

}  // namespace quirelle
