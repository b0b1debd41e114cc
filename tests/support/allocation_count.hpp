#pragma once

// The count of heap allocations made on the current thread, and the bytes they asked for, kept
// by the replacement operator new of counting_new.hpp (which one source of the test program
// includes). Other sources of the same program include this header to read them.

#include <cstddef>

inline thread_local std::size_t t_allocations = 0;
inline thread_local std::size_t t_allocated_bytes = 0;
