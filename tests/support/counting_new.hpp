#pragma once

// Replaces the global operator new and delete of a test program so that `t_allocations` counts
// every allocation made on the current thread and `t_allocated_bytes` the bytes they asked for.
// Include it in exactly one source of a test program: the replacement functions are defined
// here, once per program (the program's other sources read the counts through
// allocation_count.hpp).

#include <cstddef>
#include <cstdlib>
#include <new>

#include "support/allocation_count.hpp"

// The replacements pair malloc with free. Once they are inlined, GCC 12 at -O1 takes the
// sized delete's free for the release of memory from operator new and warns
// (-Wmismatched-new-delete); the pairing is the replacements' own and correct.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t size) {
  ++t_allocations;
  t_allocated_bytes += size;
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  ++t_allocations;
  t_allocated_bytes += size;
  return std::malloc(size == 0 ? 1 : size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }

#pragma GCC diagnostic pop
