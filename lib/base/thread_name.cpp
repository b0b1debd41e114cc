/*
 * Names the calling thread through pthreads.
 */
#include "base/thread_name.hpp"

#include <pthread.h>

#include <algorithm>

namespace ovix::base {

void name_this_thread(std::string_view name) noexcept {
  // The extra zeroed byte terminates even a full-length name.
  char cut[kThreadNameMax + 1] = {};
  std::copy_n(name.data(), std::min(name.size(), kThreadNameMax), cut);
  ::pthread_setname_np(::pthread_self(), cut);
}

}  // namespace ovix::base
