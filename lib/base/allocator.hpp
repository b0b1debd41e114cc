#pragma once

// How this program's memory allocator keeps what it is given back. The C library keeps an
// arena for each thread that allocates (up to eight per core), and what is freed in an arena
// stays with it for its next user. Threads that start and end with each link (its connect
// thread, its workers) take arenas in turn, so a process that replaces its links spreads its
// live blocks over ever more arenas, each keeping its freed pages resident.

namespace ovix::base {

/// Gives the pages of freed memory, of every arena, back to the system. Called once a link's
/// threads have been joined, so that a process that replaces its links keeps a level
/// footprint.
void give_back_free_memory() noexcept;

/// Lets the allocator keep at most `most` arenas, unless the user has chosen a number
/// (MALLOC_ARENA_MAX, or the allocator's own tunable). Called before any thread starts.
void limit_allocator_arenas(int most) noexcept;

}  // namespace ovix::base
