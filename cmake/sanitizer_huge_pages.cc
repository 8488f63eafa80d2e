// Linked into every program of the sanitizer build, and nowhere else.
//
// At each exit, LeakSanitizer reads every writable global of the program for
// pointers into the heap. The sanitizer runtime is linked into the program,
// so that includes the runtime's own zero-initialised tables: above all the
// table of allocation stacks, 8 MB of which a short run touches a few pages.
// Reading the rest costs one page fault per 4 KB page, about 2,000 faults at
// every exit, and on a virtual machine each fault is dear: about half the
// CPU time of a short instrumented process went there.
//
// So as it starts, before any library's initialisers, the program asks the
// kernel to back those globals with 2 MB pages: an untouched stretch then
// reads as one shared zero page, one fault per 2 MB, and a stretch already
// written is gathered into one page. Nothing the program or the sanitizers
// do changes; a kernel without transparent huge pages just refuses, and the
// program runs as before, only slower.

#include <sys/mman.h>

#include <cstdint>

#ifndef MADV_POPULATE_READ
#define MADV_POPULATE_READ 22  // Linux 5.14
#endif
#ifndef MADV_COLLAPSE
#define MADV_COLLAPSE 25  // Linux 6.1; older headers lack the name
#endif

// The linker's marks for the start and end of the program's zero-initialised
// data.
extern "C" char __bss_start[];
extern "C" char _end[];

namespace {

void adviseHugePages(int, char**, char**) {
  constexpr std::uintptr_t page = 4096;
  constexpr std::uintptr_t hugePage = std::uintptr_t{2} << 20;
  std::uintptr_t from = (reinterpret_cast<std::uintptr_t>(__bss_start) + page - 1) & ~(page - 1);
  std::uintptr_t to = (reinterpret_cast<std::uintptr_t>(_end) + page - 1) & ~(page - 1);
  if (to <= from) return;
  if (madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE) != 0) return;
  // Stretches something has already written to (the runtime starts before
  // this) keep their small pages unless gathered now. One at a time: an
  // untouched stretch refuses, and needs nothing.
  const std::uintptr_t first = (from + hugePage - 1) & ~(hugePage - 1);
  const std::uintptr_t last = to & ~(hugePage - 1);
  for (std::uintptr_t at = first; at < last; at += hugePage)
    madvise(reinterpret_cast<void*>(at), hugePage, MADV_COLLAPSE);
  // The ends that do not fill a huge page: mapped to the zero page in one
  // call rather than a fault per page.
  if (first < last) {
    madvise(reinterpret_cast<void*>(from), first - from, MADV_POPULATE_READ);
    madvise(reinterpret_cast<void*>(last), to - last, MADV_POPULATE_READ);
  }
}

// Runs before every library's initialisers, just after the sanitizer
// runtime's own.
[[gnu::section(".preinit_array"), gnu::used]] void (*adviseAtStart)(int, char**, char**) =
    adviseHugePages;

}  // namespace
