#include "base/free_memory.hpp"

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

}  // namespace ovix::base
