// Preloaded into a program that a bench runs (LD_PRELOAD, with OVIX_MALLOC_COUNT_FILE naming
// the count file): counts each call that may allocate on the calling thread's slot of the file's
// page (support/malloc_count.hpp) and hands the call to glibc's own allocator, which `free`
// (not replaced) then releases as usual. Without the variable, or with a file it cannot map, it
// only hands calls on.

#include "support/malloc_count.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>

extern "C" {
void* __libc_malloc(std::size_t size);
void* __libc_calloc(std::size_t count, std::size_t size);
void* __libc_realloc(void* p, std::size_t size);
void* __libc_memalign(std::size_t alignment, std::size_t size);
}

namespace {

using ovix::bench::MallocCountPage;

MallocCountPage* g_page = nullptr;
// Initial-exec: the preloaded library's thread-locals live in the static TLS block, so reading
// them never allocates (which would recurse into malloc).
[[gnu::tls_model("initial-exec")]] thread_local std::uint64_t* t_count = nullptr;
[[gnu::tls_model("initial-exec")]] thread_local bool t_claimed = false;

// A forked child is another process: its threads claim slots of their own.
void forget_slot_in_child() {
  t_claimed = false;
  t_count = nullptr;
}

[[gnu::constructor]] void map_page() {
  const char* path = std::getenv(ovix::bench::kMallocCountFileVariable);
  if (path == nullptr || *path == '\0') return;
  const int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return;
  struct stat st {};
  const bool sized =
      ::fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(MallocCountPage)) ||
                                ::ftruncate(fd, sizeof(MallocCountPage)) == 0);
  void* mapped =
      sized ? ::mmap(nullptr, sizeof(MallocCountPage), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0)
            : MAP_FAILED;
  ::close(fd);
  if (mapped == MAP_FAILED) return;
  ::pthread_atfork(nullptr, nullptr, forget_slot_in_child);
  g_page = static_cast<MallocCountPage*>(mapped);
}

void count() {
  if (g_page == nullptr) return;
  if (!t_claimed) {
    t_claimed = true;
    const std::uint32_t at =
        std::atomic_ref<std::uint32_t>(g_page->claimed).fetch_add(1, std::memory_order_relaxed);
    if (at < MallocCountPage::kSlots) {
      auto& slot = g_page->slots[at];
      std::atomic_ref<std::int32_t>(slot.tid).store(
          static_cast<std::int32_t>(::syscall(SYS_gettid)), std::memory_order_relaxed);
      std::atomic_ref<std::int32_t>(slot.pid).store(::getpid(), std::memory_order_release);
      t_count = &slot.count;
    }
  }
  // Only this thread writes its slot: a relaxed load and store make a whole 64-bit count that
  // the reader never sees torn.
  if (t_count != nullptr) {
    std::atomic_ref<std::uint64_t> c(*t_count);
    c.store(c.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
}

bool valid_alignment(std::size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0 && alignment % sizeof(void*) == 0;
}

}  // namespace

// glibc declares these `noexcept` in C++; the replacements match.
extern "C" {

void* malloc(std::size_t size) noexcept {
  count();
  return __libc_malloc(size);
}

void* calloc(std::size_t n, std::size_t size) noexcept {
  count();
  return __libc_calloc(n, size);
}

void* realloc(void* p, std::size_t size) noexcept {
  count();
  return __libc_realloc(p, size);
}

void* memalign(std::size_t alignment, std::size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}

void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  count();
  return __libc_memalign(alignment, size);
}

int posix_memalign(void** out, std::size_t alignment, std::size_t size) noexcept {
  if (!valid_alignment(alignment)) return EINVAL;
  count();
  void* p = __libc_memalign(alignment, size);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(std::size_t size) noexcept {
  count();
  return __libc_memalign(static_cast<std::size_t>(::getpagesize()), size);
}

}  // extern "C"
