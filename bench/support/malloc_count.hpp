#pragma once

// Heap allocations of a program that a bench runs, counted per thread. The library of
// malloc_count.cpp, preloaded into the program (LD_PRELOAD), counts every call that may
// allocate (malloc, calloc, realloc and the aligned forms; operator new goes through malloc)
// into a page of the file that OVIX_MALLOC_COUNT_FILE names; the bench reads that page while the
// program runs. Each thread adds to a slot of its own, so the counting shares no cache line.

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>

namespace ovix::bench {

inline constexpr const char* kMallocCountFileVariable = "OVIX_MALLOC_COUNT_FILE";

/// One thread's count: the process and thread it belongs to (0 until claimed) and its calls.
struct alignas(64) MallocCountSlot {
  std::int32_t pid;
  std::int32_t tid;
  std::uint64_t count;
};

/// The file's layout. A zero-filled file is an empty page.
struct MallocCountPage {
  static constexpr std::size_t kSlots = 1024;
  std::uint32_t claimed;  ///< slots handed out, also past the last (those threads count nowhere)
  alignas(64) MallocCountSlot slots[kSlots];
};

/// What a page says of process `pid`: its threads' counts by thread id, and whether some thread
/// found no slot left (its calls were not counted).
struct MallocCounts {
  std::map<std::int32_t, std::uint64_t> by_thread;
  bool overflowed = false;
};

/// The counts that `file` holds now for `pid`; nothing when it cannot be read as a page.
inline std::optional<MallocCounts> read_malloc_counts(const std::filesystem::path& file,
                                                      std::int32_t pid) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  void* mapped = ::mmap(nullptr, sizeof(MallocCountPage), PROT_READ, MAP_SHARED, fd, 0);
  ::close(fd);
  if (mapped == MAP_FAILED) return std::nullopt;
  auto& page = *static_cast<MallocCountPage*>(mapped);
  MallocCounts out;
  const std::uint32_t claimed =
      std::atomic_ref<std::uint32_t>(page.claimed).load(std::memory_order_acquire);
  out.overflowed = claimed > MallocCountPage::kSlots;
  const std::size_t slots = std::min<std::size_t>(claimed, MallocCountPage::kSlots);
  for (std::size_t i = 0; i < slots; ++i) {
    MallocCountSlot& slot = page.slots[i];
    if (std::atomic_ref<std::int32_t>(slot.pid).load(std::memory_order_acquire) != pid) continue;
    const std::int32_t tid =
        std::atomic_ref<std::int32_t>(slot.tid).load(std::memory_order_relaxed);
    out.by_thread[tid] +=
        std::atomic_ref<std::uint64_t>(slot.count).load(std::memory_order_relaxed);
  }
  ::munmap(mapped, sizeof(MallocCountPage));
  return out;
}

}  // namespace ovix::bench
