#include "base/allocator.hpp"

#include <cstdlib>
#include <cstring>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace ovix::base {

void give_back_free_memory() noexcept {
#if defined(__GLIBC__)
  // Every arena's free pages, not just the top of the main heap's.
  (void)::malloc_trim(0);
#endif
}

void limit_allocator_arenas(int most) noexcept {
#if defined(__GLIBC__)
  if (std::getenv("MALLOC_ARENA_MAX") != nullptr) return;
  if (const char* tunables = std::getenv("GLIBC_TUNABLES");
      tunables != nullptr && std::strstr(tunables, "glibc.malloc.arena_max") != nullptr) {
    return;
  }
  (void)::mallopt(M_ARENA_MAX, most);
#else
  (void)most;
#endif
}

}  // namespace ovix::base
